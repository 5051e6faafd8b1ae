// DeriveKey: the system's own counter-mode key derivation over HMAC.
//
// Block i (from 1) is HMAC(key, LE32(i) || label || 0x00 || context ||
// LE32(length)); the output is the first `length` bytes of the blocks. Both
// numbers are little-endian and the length counts bytes, so the bytes differ
// from a NIST SP 800-108 library KDF, which cannot stand in for it. Sealed
// root keys and the nodes' derived identities depend on these exact bytes.
#ifndef QUARN_INTERNAL_CRYPTO_KDF_H_
#define QUARN_INTERNAL_CRYPTO_KDF_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/openssl.h"
#include "internal/base/secret.h"

namespace quarn::crypto {

// HMAC-SHA256 derivation, the one the system uses.
SecretBuffer DeriveKey(std::span<const uint8_t> key, uint32_t length, std::span<const uint8_t> label,
                       std::span<const uint8_t> context);
SecretBuffer DeriveKey(std::span<const uint8_t> key, uint32_t length, std::string_view label,
                       std::span<const uint8_t> context = {});

// The same construction over another digest (its output size must be at
// least 1).
SecretBuffer DeriveKey(const EVP_MD* hash, std::span<const uint8_t> key, uint32_t length,
                       std::span<const uint8_t> label, std::span<const uint8_t> context);

}  // namespace quarn::crypto

#endif  // QUARN_INTERNAL_CRYPTO_KDF_H_
