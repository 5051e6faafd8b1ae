/*
 * Turns a seed into an ML-DSA-44 private key and puts failures under one common error prefix.
 */
#include "hsm/hsm.h"

#include "internal/base/format.h"
#include "mtls/private_key.h"

namespace quarn::hsm {

Result<mtls::PrivateKey> newPrivateKey(std::span<const uint8_t> seed) {
  if (seed.size() != 32) {
    return Errorf("hsm: failed to generate private key: %v",
                  Errorf("invalid seed length %d", seed.size()));
  }
  // The fixed-size span requires exactly 32 bytes, so the length check has to come first.
  auto key = mtls::NewMLDSA44Key(std::span<const uint8_t, 32>(seed.data(), 32));
  if (!key.ok()) return Errorf("hsm: failed to generate private key: %v", key.error());
  return key;
}

}  // namespace quarn::hsm
