// Errors that the outside-key-manager backends report upwards and also
// write to the log at level ERROR where they arise, so that a failed start
// names its cause even when the caller only reports the outermost text.
#ifndef QUARN_HSM_LOGGED_ERROR_H_
#define QUARN_HSM_LOGGED_ERROR_H_

#include "internal/base/error.h"
#include "internal/log/logger.h"

namespace quarn::hsm {

// Always inlined, so the logged stack starts where the error arises.
template <typename... Args>
[[gnu::always_inline]] inline Error LoggedErrorf(std::string_view fmt, const Args&... args) {
  return log::NewError(fmt, args...);
}

}  // namespace quarn::hsm

#endif  // QUARN_HSM_LOGGED_ERROR_H_
