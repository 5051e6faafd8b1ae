/*
 * Turns an API name into a secret key type by exact comparison, and puts a refused name in the
 * error.
 */
#include "kms/key_type.h"

#include "internal/base/format.h"

namespace quarn::kms {

Result<SecretKeyType> ParseSecretKeyType(std::string_view name) {
  if (name == "AES256") return SecretKeyType::kAES256;
  if (name == "ChaCha20") return SecretKeyType::kChaCha20;
  return Errorf("kms: key type '%s' is not supported", name);
}

}  // namespace quarn::kms
