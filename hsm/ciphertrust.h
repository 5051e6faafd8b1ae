// ThalesCipherTrustManager: a sealing backend on an AES key of a Thales
// CipherTrust Manager, reachable at several endpoints that are raced. It
// signs in with a user name and password, or with a client ID and a TLS
// client certificate. Seal has the manager encrypt a fresh data key
// (AES-GCM) and records the key version it used; Unseal decrypts at that
// version; the private keys come from its ECB encryption of a fixed block.
#ifndef QUARN_HSM_CIPHERTRUST_H_
#define QUARN_HSM_CIPHERTRUST_H_

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hsm/dialer.h"
#include "hsm/hsm.h"
#include "hsm/http_client.h"
#include "hsm/remote.h"
#include "hsm/tls_conn.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"

namespace quarn::hsm {

class ThalesCipherTrustManager final : public HSM {
 public:
  std::vector<std::string> Endpoints;
  std::string KeyName;
  std::string Username;
  std::string Password;
  std::string Domain;
  std::string ClientID;
  std::string TLSClientCertificate;
  std::string TLSClientKey;
  std::optional<TLSConfig> TLS;

  std::string Name() const override { return std::string(kNameThalesCipherTrust); }
  Error Close() override { return Error(); }
  Result<std::string> Seal(const Context& ctx, std::span<const uint8_t> plaintext) override;
  Result<SecretBuffer> Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) override;
  Result<mtls::PrivateKey> PrivateKey(const Context& ctx, std::span<const uint8_t> context) override;
  // The 32-byte seed from which PrivateKey makes the key.
  Result<SecretBytes<32>> PrivateKeySeed(const Context& ctx, std::span<const uint8_t> context) const;

  Error checkAuth() const;
  Result<DialResult> dialClient(const Context& ctx) const;
  Result<std::string> login(const Context& ctx, HttpClient* client, const URL& base) const;
  Result<Json> do_(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                   const char* op, const Json& body) const;

  struct Wrapped {
    uint32_t version = 0;
    SecretBuffer ciphertext, iv, tag;
  };
  Result<Wrapped> encrypt(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                          std::span<const uint8_t> plaintext, std::span<const uint8_t> associated_data) const;
  Result<SecretBuffer> decrypt(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                               const Wrapped& wrapped, std::span<const uint8_t> associated_data) const;
};

// Makes a text from a reply safe to show: control characters become
// blanks, bytes that are not UTF-8 become U+FFFD, and more than 1024 bytes
// are cut at a character boundary and marked with "...".
std::string thalesSanitize(std::string_view text);

// The error that a reply with a status other than 200 describes.
Error thalesReadErrorResponse(const HttpResponse& resp);

}  // namespace quarn::hsm

#endif  // QUARN_HSM_CIPHERTRUST_H_
