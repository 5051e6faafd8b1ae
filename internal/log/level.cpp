#include "internal/log/level.h"

#include <cstdio>

namespace quarn::log {

std::string LevelText(Level level) {
  const char* name;
  Level base;
  if (level < kLevelInfo) {
    name = "DEBUG";
    base = kLevelDebug;
  } else if (level < kLevelWarn) {
    name = "INFO";
    base = kLevelInfo;
  } else if (level < kLevelError) {
    name = "WARN";
    base = kLevelWarn;
  } else {
    name = "ERROR";
    base = kLevelError;
  }
  // In 64 bits so that levels near the int range cannot overflow.
  int64_t delta = static_cast<int64_t>(level) - base;
  if (delta == 0) return name;
  char buf[32];
  snprintf(buf, sizeof buf, "%s%+lld", name, static_cast<long long>(delta));
  return buf;
}

}  // namespace quarn::log
