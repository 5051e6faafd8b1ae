// Errors that carry an HTTP status. Every route answers a failed request
// with the status of the first such error it finds in the failure and that
// error's own message, so handlers may wrap API errors with context for the
// log without changing what the client sees.
//
// An API error is a quarn::Error made with Error::WithStatus: its
// message() is the text the client reads and its status() the HTTP status.
#ifndef QUARN_INTERNAL_API_ERROR_H_
#define QUARN_INTERNAL_API_ERROR_H_

#include "internal/base/error.h"

namespace quarn::api {

// The framework's own refusals.
extern const Error kErrNotTLS;            // 400 "client sent HTTP request to HTTPS server"
extern const Error kErrCertRequired;      // 400 "client certificate required: ..."
extern const Error kErrBodyExceedsLimit;  // 413 "request body exceeds request body limit"

// The first error that carries a status in `err`: `err` itself, else what
// it wraps, else each of the errors it joins in order, depth first. The
// empty error when there is none (also for an empty `err`).
Error IsError(const Error& err);

}  // namespace quarn::api

#endif  // QUARN_INTERNAL_API_ERROR_H_
