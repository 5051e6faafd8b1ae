/*
 * Decides from TARROW_VERIFY whether checks run: unset or empty means off, and only the variable
 * is lower-cased, so level must be lower case.
 */
#include "tarrow/internal/common/verify.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace quarn::tarrow::common {

bool IsVerificationEnabled(std::string_view level) {
  const char* v = std::getenv("TARROW_VERIFY");
  if (v == nullptr || *v == '\0') return false;
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "all" || lower == level;
}

}  // namespace quarn::tarrow::common
