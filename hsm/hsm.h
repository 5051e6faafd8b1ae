// HSM is the interface of a sealing backend. A backend seals the root key of
// the state database, so that the key exists on disk only in a form that the
// backend alone can open again, and derives the server's deterministic
// private keys (the administrator key and the node-to-node key) from key
// material only it holds.
//
// Name() is the key under which the backend's sealed copy of the root key is
// stored, so the names below are a stored format and never change.
//
// Every backend of this system keeps no state between calls; any number of
// tasks may use one at the same time.
#ifndef QUARN_HSM_HSM_H_
#define QUARN_HSM_HSM_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"

namespace quarn::mtls {
class PrivateKey;
}  // namespace quarn::mtls

namespace quarn::hsm {

// Names of the backend kinds.
inline constexpr std::string_view kNameSoft = "hsm:zorva:soft";
inline constexpr std::string_view kNameQuarn = "hsm:zorva:quarn";
inline constexpr std::string_view kNameHashicorpVault = "hsm:hashicorp:vault";
inline constexpr std::string_view kNameOpenBao = "hsm:openssf:openbao";
inline constexpr std::string_view kNameEntrustKeyControl = "hsm:entrust:keycontrol";
inline constexpr std::string_view kNameFortanixDSM = "hsm:fortanix:dsm";
inline constexpr std::string_view kNameThalesCipherTrust = "hsm:thales:ciphertrust";

// The derivation context of the node-to-node key; the administrator key
// uses the empty context.
inline constexpr std::string_view kInternodeContext = "quarn:internode";

class HSM {
 public:
  virtual ~HSM() = default;

  // Releases what the backend holds.
  virtual Error Close() = 0;

  // The constant name of the backend's kind.
  virtual std::string Name() const = 0;

  // The private key derived from `context`: the same key material and context
  // give the same key on every call and on every node.
  virtual Result<mtls::PrivateKey> PrivateKey(const Context& ctx,
                                              std::span<const uint8_t> context) = 0;

  // Seals `plaintext`; every call gives different bytes, which only this
  // backend with the same key material can unseal.
  virtual Result<std::string> Seal(const Context& ctx, std::span<const uint8_t> plaintext) = 0;

  // Returns exactly what Seal was given; fails, never returns wrong bytes,
  // for a ciphertext of other key material or one that was altered.
  virtual Result<SecretBuffer> Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) = 0;
};

// The private key of a backend from its 32-byte seed: the deterministic
// ML-DSA-44 key pair of that key-generation seed.
Result<mtls::PrivateKey> newPrivateKey(std::span<const uint8_t> seed);

}  // namespace quarn::hsm

#endif  // QUARN_HSM_HSM_H_
