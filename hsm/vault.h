// HashicorpVault and OpenBao: sealing backends on a key of the Transit
// secrets engine. Seal has Transit encrypt a fresh data key and encrypts
// the root key locally under it; Unseal has Transit decrypt the data key;
// the private keys come from Transit's HMAC-SHA256 of a derivation message.
// Every operation logs in anew (AppRole or Kubernetes) and dials afresh.
#ifndef QUARN_HSM_VAULT_H_
#define QUARN_HSM_VAULT_H_

#include <optional>
#include <span>
#include <string>

#include "hsm/dialer.h"
#include "hsm/hsm.h"
#include "hsm/http_client.h"
#include "hsm/tls_conn.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"

namespace quarn::hsm {

// The settings of a Vault or OpenBao backend (the two share them).
struct VaultSettings {
  std::string Endpoint;
  std::string TransitNamespace;
  std::string TransitPath;  // "transit" when empty; may hold slashes
  std::string TransitKey;
  std::string AppRoleNamespace;
  std::string AppRolePath;  // "approle" when empty
  std::string AppRoleID;
  std::string AppRoleSecret;
  std::string KubernetesNamespace;
  std::string KubernetesPath;  // "kubernetes" when empty
  std::string KubernetesRole;
  std::string KubernetesJWT;  // the token, or the file holding it
  std::string TLSClientKey;
  std::string TLSClientCertificate;
  std::optional<TLSConfig> TLS;
};

// The client of one operation.
class vaultClient {
 public:
  std::string Product;
  VaultSettings settings;  // TLS is the operation's own copy

  Result<std::string> login(const Context& ctx, HttpClient* client, const URL& base) const;
  Result<std::string> loginWithAppRole(const Context& ctx, HttpClient* client, const URL& base) const;
  Result<std::string> loginWithKubernetes(const Context& ctx, HttpClient* client, const URL& base) const;
  // Returns the Transit ciphertext text.
  Result<std::string> encrypt(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                              std::span<const uint8_t> plaintext, std::span<const uint8_t> associated_data) const;
  Result<SecretBuffer> decrypt(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                               std::string_view ciphertext, std::span<const uint8_t> associated_data) const;
  Result<SecretBytes<32>> computeHMAC(const Context& ctx, HttpClient* client, const URL& base,
                                      const std::string& token, std::span<const uint8_t> message) const;
};

// The error that a reply with a status other than 200 describes.
Error vaultReadErrorResponse(const HttpResponse& resp);

// The logic both backends run; `product` is "hashicorp" or "openbao".
class vaultBackend : public HSM, public VaultSettings {
 public:
  Error Close() override { return Error(); }
  Result<std::string> Seal(const Context& ctx, std::span<const uint8_t> plaintext) override;
  Result<SecretBuffer> Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) override;
  Result<mtls::PrivateKey> PrivateKey(const Context& ctx, std::span<const uint8_t> context) override;
  // The 32-byte seed from which PrivateKey makes the key.
  Result<SecretBytes<32>> PrivateKeySeed(const Context& ctx, std::span<const uint8_t> context) const;

 protected:
  vaultBackend(const char* product, const char* label) : product_(product), label_(label) {}
  Result<vaultClient> newClient() const;

 private:
  const char* product_;
  const char* label_;  // names the backend in client-certificate errors
};

class HashicorpVault final : public vaultBackend {
 public:
  HashicorpVault() : vaultBackend("hashicorp", "Hashicorp Vault") {}
  std::string Name() const override { return std::string(kNameHashicorpVault); }
};

class OpenBao final : public vaultBackend {
 public:
  OpenBao() : vaultBackend("openbao", "OpenBao") {}
  std::string Name() const override { return std::string(kNameOpenBao); }
};

}  // namespace quarn::hsm

#endif  // QUARN_HSM_VAULT_H_
