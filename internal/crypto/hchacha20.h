// HChaCha20: the ChaCha20 permutation of a 256-bit key and a 128-bit input,
// keeping the first and last rows of the final state. It turns a key and a
// random seed into an independent subkey (as XChaCha20 does). OpenSSL does
// not expose it, so it lives here.
#ifndef QUARN_INTERNAL_CRYPTO_HCHACHA20_H_
#define QUARN_INTERNAL_CRYPTO_HCHACHA20_H_

#include <cstdint>
#include <span>

namespace quarn::crypto {

// Writes HChaCha20(key, input) to out. The working state is wiped.
void HChaCha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> input,
               std::span<uint8_t, 32> out);

}  // namespace quarn::crypto

#endif  // QUARN_INTERNAL_CRYPTO_HCHACHA20_H_
