/*
 * Turns key type and hash codes into names for texts; the unset code counts as unknown too, so 0
 * gives "!INVALID:0".
 */
#include "key/key_type.h"

namespace quarn::key {

std::string String(SecretKeyType type) {
  switch (type) {
    case SecretKeyType::kAES256:
      return "AES256";
    case SecretKeyType::kChaCha20:
      return "ChaCha20";
    default:
      return "!INVALID:" + std::to_string(static_cast<uint32_t>(type));
  }
}

std::string String(Hash hash) {
  if (hash == Hash::kSHA256) return "SHA256";
  return "!INVALID:" + std::to_string(static_cast<uint32_t>(hash));
}

}  // namespace quarn::key
