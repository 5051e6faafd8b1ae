// Errors that the outside-key-manager backends report upwards and also
// write to the log at level ERROR where they arise, so that a failed start
// names its cause even when the caller only reports the outermost text.
#ifndef QUARN_HSM_LOGGED_ERROR_H_
#define QUARN_HSM_LOGGED_ERROR_H_

#include <functional>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace quarn::hsm {

// Writes an error's text at ERROR; replaceable (tests count calls).
using ErrorLogger = std::function<void(const Error&)>;
void SetErrorLogger(ErrorLogger logger);
void LogError(const Error& err);

// Errorf that also logs the error.
template <typename... Args>
Error LoggedErrorf(std::string_view fmt, const Args&... args) {
  Error e = Errorf(fmt, args...);
  LogError(e);
  return e;
}

}  // namespace quarn::hsm

#endif  // QUARN_HSM_LOGGED_ERROR_H_
