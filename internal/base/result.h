// Result<T> holds either a value of type T or a non-empty Error.
//
//   Result<int> ParsePort(std::string_view s);
//   QUARN_ASSIGN_OR_RETURN(int port, ParsePort(text));
//
// Functions that produce no value return a plain Error (empty on success).
#ifndef QUARN_INTERNAL_BASE_RESULT_H_
#define QUARN_INTERNAL_BASE_RESULT_H_

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"

namespace quarn {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    assert(error_ && "Result made from an empty Error");
    if (!error_) error_ = Error::New("internal error: empty error in result");
  }
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : value_(T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quarn

#define QUARN_CONCAT_INNER_(a, b) a##b
#define QUARN_CONCAT_(a, b) QUARN_CONCAT_INNER_(a, b)

// Returns the error of `expr` (an Error) from the enclosing function.
#define QUARN_RETURN_IF_ERROR(expr)                    \
  do {                                                 \
    ::quarn::Error quarn_err_ = (expr);                \
    if (quarn_err_) return quarn_err_;                 \
  } while (0)

// Evaluates `expr` (a Result<T>); on error returns it, else binds the value.
#define QUARN_ASSIGN_OR_RETURN(lhs, expr) \
  QUARN_ASSIGN_OR_RETURN_IMPL_(QUARN_CONCAT_(quarn_result_, __LINE__), lhs, expr)
#define QUARN_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return tmp.error();                 \
  lhs = std::move(tmp).value()

#endif  // QUARN_INTERNAL_BASE_RESULT_H_
