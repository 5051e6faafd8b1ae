/*
 * Maps privileges to their API names and back by exact comparison.
 */
#include "kms/privilege.h"

namespace quarn::kms {

std::string String(Privilege p) {
  switch (p) {
    case Privilege::kSysAdmin:
      return "SysAdmin";
    case Privilege::kAdmin:
      return "Admin";
    case Privilege::kUser:
      return "User";
    default:
      // Also reached for kNone, which gives "!INVALID:0". ParsePrivilege refuses that text, so
      // kNone must be sent as the empty text instead.
      return "!INVALID:" + std::to_string(static_cast<uint32_t>(p));
  }
}

Result<Privilege> ParsePrivilege(std::string_view text) {
  if (text.empty()) return Privilege::kNone;
  if (text == "SysAdmin") return Privilege::kSysAdmin;
  if (text == "Admin") return Privilege::kAdmin;
  if (text == "User") return Privilege::kUser;
  return Error::New("kms: invalid privilege '" + std::string(text) + "'");
}

}  // namespace quarn::kms
