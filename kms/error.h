// API errors: an HTTP status with a message. The server answers a failed
// request with the status and an ErrResponse carrying the message; the
// client turns the reply back into an error with the same status and text
// and tags every failure of one server with its host (HostError).
//
// The shared errors are quarn::Error values made with Error::WithStatus, so
// FindStatus finds them through wrapping. An error read back from a reply is
// a different value with the same status and text; IsAPIError compares by
// status and text as well as by identity.
#ifndef QUARN_KMS_ERROR_H_
#define QUARN_KMS_ERROR_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "kms/http_reply.h"

namespace quarn::kms {

extern const Error kErrAccessDenied;         // 403 "access denied: insufficient permissions"
extern const Error kErrEnclaveAlreadyExists;  // 409 "enclave already exists"
extern const Error kErrEnclaveMissing;        // 404 "enclave does not exist"
extern const Error kErrKeyAlreadyExists;      // 409 "key already exists"
extern const Error kErrKeyMissing;            // 404 "key does not exist"
extern const Error kErrPolicyMissing;         // 404 "policy does not exist"
extern const Error kErrIdentityMissing;       // 404 "identity does not exist"
extern const Error kErrCiphertextInvalid;     // 400 "invalid ciphertext"
// 411 "request content length is negative": a successful reply of unknown
// length where the reader needs the length.
extern const Error kErrContentLengthNegative;
// A reply that announces more than kMaxResponseBody bytes; refused before
// anything is allocated for it.
extern const Error kErrResponseTooLarge;  // "kms: response body too large"

// The largest reply body a client reads whole (the server's batch limit).
inline constexpr int64_t kMaxResponseBody = 16777216;
// The most a client reads of an error reply.
inline constexpr int64_t kMaxErrorBody = 5000;

// An API error as a plain value.
struct APIError {
  int code = 0;
  std::string message;

  int Status() const { return code; }
  Error ToError() const { return Error::WithStatus(code, message); }
  friend bool operator==(const APIError&, const APIError&) = default;
};

// The first error in the chain of `err` that carries a status.
std::optional<APIError> AsAPIError(const Error& err);

// Whether `err`, or an error it wraps or joins, is `target` or has its
// status and text.
bool IsAPIError(const Error& err, const Error& target);

// The failure of a request to one server.
struct HostError {
  std::string host;  // as addressed, usually "https://host:port"; may be empty
  Error err;         // never empty

  // `err` alone without a host, else "%q: %s" with the host shorn of a
  // leading "https://".
  std::string Text() const;
  // An error with that text wrapping `err`, so Is, FindStatus and
  // IsAPIError reach the cause.
  Error ToError() const { return Error::Wrap(Text(), err); }
};

inline Error WrapHost(std::string host, Error err) {
  return HostError{std::move(host), std::move(err)}.ToError();
}

// Reads a reply whose status is not the expected success: the status, and
// the message from the body (an ErrResponse in binary or JSON, or plain
// text). Never fails: problems with the body become the message. Leaves
// the body open.
APIError ReadError(HttpReply& reply);

}  // namespace quarn::kms

#endif  // QUARN_KMS_ERROR_H_
