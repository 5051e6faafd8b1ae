// FortanixDSM: a sealing backend on an AES key in Fortanix DSM, reachable
// at several endpoints that are raced. Seal has DSM encrypt a fresh data
// key (AES-GCM, 128-bit tag) and encrypts the root key locally under it;
// Unseal has DSM decrypt the data key by the key ID it reported; the
// private keys come from DSM's AES-CBC encryption of a fixed block.
#ifndef QUARN_HSM_DSM_H_
#define QUARN_HSM_DSM_H_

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

class FortanixDSM final : public HSM {
 public:
  std::vector<std::string> Endpoints;
  std::string KeyName;
  std::string APIKey;  // sent after "Basic " exactly as configured
  std::optional<TLSConfig> TLS;

  std::string Name() const override { return std::string(kNameFortanixDSM); }
  Error Close() override { return Error(); }
  Result<std::string> Seal(const Context& ctx, std::span<const uint8_t> plaintext) override;
  Result<SecretBuffer> Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) override;
  Result<mtls::PrivateKey> PrivateKey(const Context& ctx, std::span<const uint8_t> context) override;
  // The 32-byte seed from which PrivateKey makes the key.
  Result<SecretBytes<32>> PrivateKeySeed(const Context& ctx, std::span<const uint8_t> context) const;

  // The wire exchanges, on the client of one operation.
  Result<DialResult> dialClient(const Context& ctx) const;
  Result<std::string> login(const Context& ctx, HttpClient* client, const URL& base) const;
  Result<Json> do_(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                   const char* op, const Json& body) const;

  struct Wrapped {
    std::string kid;
    SecretBuffer cipher, iv, tag;
  };
  Result<Wrapped> encrypt(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                          std::span<const uint8_t> plaintext, std::span<const uint8_t> associated_data) const;
  Result<SecretBuffer> decrypt(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                               const Wrapped& wrapped, std::span<const uint8_t> associated_data) const;
};

// The error that a reply with a status other than 200 describes.
Error fortanixReadErrorResponse(const HttpResponse& resp);

}  // namespace quarn::hsm

#endif  // QUARN_HSM_DSM_H_
