// SecretKey: a 32-byte AEAD key (AES-256-GCM or ChaCha20-Poly1305) and the
// system's one ciphertext format, used for every stored record, for sealing
// the root key and for client payloads.
//
// A ciphertext of an n-byte plaintext is n + 44 bytes:
//   AEAD output (n) || tag (16) || subkey seed (16) || nonce (12)
// Each message gets its own subkey: HMAC-SHA256(key, seed) for AES256,
// HChaCha20(key, seed) for ChaCha20, so the random 12-byte nonce never
// repeats under one AEAD key in practice. A ciphertext names no key version;
// whoever stores it keeps the version beside it.
//
// Keys are immutable values, safe to share between threads; every operation
// builds its own cipher state and caches nothing between messages.
#ifndef QUARN_KEY_SECRET_KEY_H_
#define QUARN_KEY_SECRET_KEY_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/crypto/random.h"
#include "key/key_type.h"

namespace zorvasrv::kms {
class SecretKey;
}

namespace quarn::key {

// 400 "invalid ciphertext": every decryption failure, whatever its cause.
extern const Error kErrCiphertextInvalid;
// The same value, safe to use during static initialisation of another
// package (for a shared API error of the same identity).
const Error& ErrCiphertextInvalid();
// "key: cipher not available in FIPS mode".
extern const Error kErrFIPSCipher;

class SecretKey {
 public:
  // The empty key; using it to encrypt or decrypt is a fatal error.
  SecretKey() = default;

  SecretKeyType Type() const { return cipher_; }
  static constexpr size_t Overhead() { return kOverhead; }

  // Seals plaintext with associated data (not stored in the output).
  Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plaintext,
                                       std::span<const uint8_t> associated_data = {}) const;
  Result<std::vector<uint8_t>> Encrypt(std::string_view plaintext, std::string_view associated_data) const;
  // As Encrypt, with the 28 random bytes (seed and nonce) from `random`.
  Result<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plaintext,
                                       std::span<const uint8_t> associated_data,
                                       const crypto::RandomSource& random) const;

  // Opens a ciphertext of Encrypt; any failure is kErrCiphertextInvalid.
  Result<SecretBuffer> Decrypt(std::span<const uint8_t> ciphertext,
                               std::span<const uint8_t> associated_data = {}) const;
  Result<SecretBuffer> Decrypt(std::span<const uint8_t> ciphertext, std::string_view associated_data) const;

  // Conversions to and from the stored message.
  Error MarshalPB(zorvasrv::kms::SecretKey* msg) const;
  // A null message counts as the empty message. FIPS mode is not consulted,
  // so that stored ChaCha20 keys still load (and fail on use).
  Error UnmarshalPB(const zorvasrv::kms::SecretKey* msg);
  Result<SecretBuffer> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);

  // Constant-time equality of type and key bytes.
  bool Equal(const SecretKey& other) const;

 private:
  friend Result<SecretKey> NewSecretKey(SecretKeyType type, std::span<const uint8_t> bytes);

  SecretKeyType cipher_ = SecretKeyType::kUnset;
  SecretBytes<kKeySize> key_;
};

// A key of the given type over a copy of bytes. In FIPS mode only AES256.
Result<SecretKey> NewSecretKey(SecretKeyType type, std::span<const uint8_t> bytes);
// A key of 32 bytes from `random` (the system's secure source when empty).
Result<SecretKey> GenerateSecretKey(SecretKeyType type, const crypto::RandomSource& random = {});

}  // namespace quarn::key

#endif  // QUARN_KEY_SECRET_KEY_H_
