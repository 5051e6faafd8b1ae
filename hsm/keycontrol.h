// EntrustKeyControl: a sealing backend on an AES key in a vault of an
// Entrust KeyControl server. Seal has KeyControl wrap a fresh data key
// (AES-GCM) and encrypts the root key locally under it; Unseal has it
// unwrap the data key by the key's stored GUID; the private keys come from
// KeyControl's AES-ECB encryption of a zero block.
#ifndef QUARN_HSM_KEYCONTROL_H_
#define QUARN_HSM_KEYCONTROL_H_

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

class EntrustKeyControl final : public HSM {
 public:
  std::string Endpoint;
  std::string VaultID;
  std::string KeyName;
  std::string Username;
  std::string Password;
  std::optional<TLSConfig> TLS;

  std::string Name() const override { return std::string(kNameEntrustKeyControl); }
  Error Close() override { return Error(); }
  Result<std::string> Seal(const Context& ctx, std::span<const uint8_t> plaintext) override;
  Result<SecretBuffer> Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) override;
  Result<mtls::PrivateKey> PrivateKey(const Context& ctx, std::span<const uint8_t> context) override;
  // The 32-byte seed from which PrivateKey makes the key.
  Result<SecretBytes<32>> PrivateKeySeed(const Context& ctx, std::span<const uint8_t> context) const;

  // The exchanges, each on the operation's client and base URL.
  Result<std::string> login(const Context& ctx, HttpClient* client, const URL& base) const;
  Result<std::string> findKeyID(const Context& ctx, HttpClient* client, const URL& base,
                                const std::string& token) const;
  // The wrapped bytes and the IV.
  Result<std::pair<SecretBuffer, SecretBuffer>> encrypt(const Context& ctx, HttpClient* client, const URL& base,
                                                        const std::string& token, const std::string& key_id,
                                                        std::span<const uint8_t> plaintext,
                                                        std::span<const uint8_t> associated_data) const;
  Result<SecretBuffer> decrypt(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                               const std::string& key_id, std::span<const uint8_t> iv,
                               std::span<const uint8_t> wrapped, std::span<const uint8_t> associated_data) const;
};

// The error that a reply with a status other than 200 describes.
Error entrustReadErrorResponse(const HttpResponse& resp);

}  // namespace quarn::hsm

#endif  // QUARN_HSM_KEYCONTROL_H_
