// The state database's log lines and logged errors. Every failure that the
// database makes itself is logged once at ERROR where it arises; record
// contents never appear in a log line, only names, numbers and types.
#ifndef QUARN_INTERNAL_DB_DBLOG_H_
#define QUARN_INTERNAL_DB_DBLOG_H_

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace quarn::db {

enum class LogLevel { kDebug = -4, kWarn = 4, kError = 8 };

void logLine(LogLevel level, const std::string& message);

// Replaces where the lines go; null restores the process-wide logger.
// Tests use it to see warnings.
void SetLogHookForTesting(std::function<void(LogLevel, const std::string&)> hook);

template <typename... Args>
void logDebug(std::string_view fmt, const Args&... args) {
  logLine(LogLevel::kDebug, Format(fmt, args...));
}

template <typename... Args>
void logWarn(std::string_view fmt, const Args&... args) {
  logLine(LogLevel::kWarn, Format(fmt, args...));
}

// Errorf that also logs the error at ERROR.
template <typename... Args>
Error newError(std::string_view fmt, const Args&... args) {
  Error err = Errorf(fmt, args...);
  logLine(LogLevel::kError, err.message());
  return err;
}

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_DBLOG_H_
