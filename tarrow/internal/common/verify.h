// The TARROW_VERIFY switch: extra internal assertions of the free list and
// of buckets. Read afresh at every guarded check.
#ifndef QUARN_TARROW_INTERNAL_COMMON_VERIFY_H_
#define QUARN_TARROW_INTERNAL_COMMON_VERIFY_H_

#include <string_view>

namespace quarn::tarrow::common {

inline constexpr std::string_view kVerifyAssert = "assert";

// Whether checks of `level` run: TARROW_VERIFY is "all" or the level's
// name, in any letter case.
bool IsVerificationEnabled(std::string_view level);

}  // namespace quarn::tarrow::common

#endif  // QUARN_TARROW_INTERNAL_COMMON_VERIFY_H_
