// The privilege of an identity within an enclave, and its API names.
#ifndef QUARN_KMS_PRIVILEGE_H_
#define QUARN_KMS_PRIVILEGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quarn::kms {

enum class Privilege : uint32_t {
  kNone = 0,  // none given; travels as the empty text
  kSysAdmin = 1,
  kAdmin = 2,
  kUser = 3,
};

// "SysAdmin", "Admin", "User", else "!INVALID:<n>" (0 included).
std::string String(Privilege p);

// The exact, case-sensitive names; the empty text gives kNone. Fails with
// "kms: invalid privilege '<text>'".
Result<Privilege> ParsePrivilege(std::string_view text);

}  // namespace quarn::kms

#endif  // QUARN_KMS_PRIVILEGE_H_
