// The codes of the symmetric key kinds, as stored (32-bit unsigned) and as
// named in texts. Any value may reach these types from outside; String names
// the unknown ones "!INVALID:<n>" instead of failing.
#ifndef QUARN_KEY_KEY_TYPE_H_
#define QUARN_KEY_KEY_TYPE_H_

#include <cstdint>
#include <string>

namespace quarn::key {

// The AEAD of a secret key.
enum class SecretKeyType : uint32_t {
  kUnset = 0,
  kAES256 = 1,    // AES-256-GCM
  kChaCha20 = 2,  // ChaCha20-Poly1305
};

// The hash of an HMAC key.
enum class Hash : uint32_t {
  kUnset = 0,
  kSHA256 = 1,  // HMAC-SHA256
};

// "AES256", "ChaCha20", else "!INVALID:<n>".
std::string String(SecretKeyType type);
// "SHA256", else "!INVALID:<n>".
std::string String(Hash hash);

// Key bytes of both key kinds.
inline constexpr size_t kKeySize = 32;
// Bytes that Encrypt adds: 16 tag, 16 subkey seed, 12 nonce.
inline constexpr size_t kOverhead = 44;
// Bytes of an HMAC-SHA256 sum.
inline constexpr size_t kSumSize = 32;

}  // namespace quarn::key

#endif  // QUARN_KEY_KEY_TYPE_H_
