// Error is the value every fallible operation returns beside its result.
//
// An Error is either empty (success) or holds an immutable description: a
// message, an optional cause that it wraps, an optional list of joined
// errors, an optional HTTP status (the API errors of the protocol) and an
// optional errno of a failed system call. Errors are cheap to copy (shared
// ownership of the immutable description).
//
// Shared error values are compared by identity, through any depth of
// wrapping, with Is():
//
//   const Error kErrTimeout = Error::New("timeout");
//   ...
//   if (Is(err, kErrTimeout)) ...
#ifndef QUARN_INTERNAL_BASE_ERROR_H_
#define QUARN_INTERNAL_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string message);
  // A new error whose text is `message` and which wraps `cause`; Is() finds
  // `cause` (and whatever it wraps) through the new error.
  static Error Wrap(std::string message, Error cause);
  // An API error: an HTTP status and a message.
  static Error WithStatus(int status, std::string message);
  // An error of a failed system call: "op path: strerror(errnum)" (or
  // "op: strerror(errnum)" when path is empty), carrying errnum.
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);
  // A joined error: its text is the texts of the non-empty errors joined by
  // "\n"; Is() finds each of them. Gives the empty error when all are empty.
  static Error Join(std::vector<Error> errors);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text of the error ("" for the empty error).
  const std::string& message() const;
  // The wrapped cause, or the empty error.
  Error cause() const;
  // The joined errors, empty unless made by Join.
  const std::vector<Error>& joined() const;
  // The HTTP status of this error itself (0 when it is not an API error).
  int status() const;
  // The errno of this error itself (0 when it has none).
  int sys_errno() const;

  // Identity of the shared description: two copies of one error are equal.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::vector<Error> joined;
    int status = 0;
    int sys_errno = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// Reports whether `err` is `target` or wraps or joins it, at any depth.
bool Is(const Error& err, const Error& target);

// The first error in the chain of `err` (itself, its causes, joined errors,
// depth first) that carries an HTTP status; the empty error when none does.
Error FindStatus(const Error& err);

// The first errno found in the chain of `err`; 0 when none.
int FindErrno(const Error& err);

}  // namespace quarn

#endif  // QUARN_INTERNAL_BASE_ERROR_H_
