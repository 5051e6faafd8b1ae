// The names by which the API spells secret key types. The codes are those
// of the key package; this adds the strict reading of a name.
#ifndef QUARN_KMS_KEY_TYPE_H_
#define QUARN_KMS_KEY_TYPE_H_

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "key/key_type.h"

namespace quarn::kms {

using SecretKeyType = key::SecretKeyType;

// key::String gives the names: "AES256", "ChaCha20", else "!INVALID:<n>".

// "AES256" and "ChaCha20", exactly and case-sensitively; anything else, the
// empty text included, fails with "kms: key type '<text>' is not supported".
Result<SecretKeyType> ParseSecretKeyType(std::string_view name);

}  // namespace quarn::kms

#endif  // QUARN_KMS_KEY_TYPE_H_
