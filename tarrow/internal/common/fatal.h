// Fatal errors of the store: a broken invariant or a damaged page. They are
// raised as FatalError exceptions inside the store and caught at every
// public entry point, which turns them into error values (rolling back a
// write transaction), so no later step of the failed operation runs and the
// process goes on. They never cross the package boundary. A failed
// allocation (std::bad_alloc) is caught at the same points and becomes
// kErrOutOfMemory.
#ifndef QUARN_TARROW_INTERNAL_COMMON_FATAL_H_
#define QUARN_TARROW_INTERNAL_COMMON_FATAL_H_

#include <exception>
#include <string>
#include <utility>

#include "internal/base/format.h"

namespace quarn::tarrow::common {

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] inline void Panic(std::string message) { throw FatalError(std::move(message)); }

template <typename... Args>
[[noreturn]] void Panicf(std::string_view fmt, const Args&... args) {
  Panic(Format(fmt, args...));
}

// "assertion failed: " and the formatted condition message.
template <typename... Args>
[[noreturn]] void AssertFailed(std::string_view fmt, const Args&... args) {
  Panic("assertion failed: " + Format(fmt, args...));
}

}  // namespace quarn::tarrow::common

#endif  // QUARN_TARROW_INTERNAL_COMMON_FATAL_H_
