// Quarn: a sealing backend on a key held by another cluster of this system.
// The other cluster generates the data key and unwraps it again (KEY:GENERATE
// and KEY:DECRYPT with the cipher id as associated data); the root key is
// encrypted locally under the data key. The private keys come from the MAC
// that the other cluster computes over the derivation message with the
// key's latest version.
//
// Each operation makes its own API client; nothing outlives a call, so any
// number of calls may run at once.
#ifndef QUARN_HSM_QUARN_H_
#define QUARN_HSM_QUARN_H_

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hsm/hsm.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/http/tls.h"
#include "mtls/private_key.h"

namespace quarn::kms {
class Client;
}  // namespace quarn::kms

namespace quarn::hsm {

class Quarn final : public HSM {
 public:
  // Servers of the other cluster, as the API client accepts them.
  std::vector<std::string> Endpoints;
  // The enclave and the name of the key there.
  std::string Enclave;
  std::string Key;
  // Authenticates this server to the other cluster.
  mtls::PrivateKey APIKey;
  // TLS towards the other cluster; the server fills it at start-up.
  std::optional<http::ClientTlsConfig> TLS;

  Error Close() override { return Error(); }
  std::string Name() const override { return std::string(kNameQuarn); }
  Result<mtls::PrivateKey> PrivateKey(const Context& ctx, std::span<const uint8_t> context) override;
  Result<std::string> Seal(const Context& ctx, std::span<const uint8_t> plaintext) override;
  Result<SecretBuffer> Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) override;

 private:
  Result<std::unique_ptr<kms::Client>> NewClient() const;
};

}  // namespace quarn::hsm

#endif  // QUARN_HSM_QUARN_H_
