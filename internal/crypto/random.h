// Random sources. Functions that make key material take a RandomSource so
// that tests can pass a failing or fixed one; an empty RandomSource means the
// system's secure random source.
#ifndef QUARN_INTERNAL_CRYPTO_RANDOM_H_
#define QUARN_INTERNAL_CRYPTO_RANDOM_H_

#include <cstdint>
#include <functional>
#include <span>

#include "internal/base/error.h"

namespace quarn::crypto {

// Fills the whole span or fails.
using RandomSource = std::function<Error(std::span<uint8_t>)>;

// The system's secure random source for public random values (nonces, seeds
// that travel in the clear, serial numbers).
Error RandomBytes(std::span<uint8_t> out);
// The system's secure random source for private values (keys).
Error PrivateRandomBytes(std::span<uint8_t> out);

// Reads from source, or from PrivateRandomBytes when source is empty.
Error ReadRandom(const RandomSource& source, std::span<uint8_t> out);

}  // namespace quarn::crypto

#endif  // QUARN_INTERNAL_CRYPTO_RANDOM_H_
