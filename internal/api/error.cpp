#include "internal/api/error.h"

namespace quarn::api {

const Error kErrNotTLS = Error::WithStatus(400, "client sent HTTP request to HTTPS server");
const Error kErrCertRequired = Error::WithStatus(
    400, "client certificate required: client has not sent any certificate during the TLS handshake");
const Error kErrBodyExceedsLimit = Error::WithStatus(413, "request body exceeds request body limit");

Error IsError(const Error& err) {
  if (!err) return Error();
  if (err.status() != 0) return err;
  if (Error cause = err.cause()) return IsError(cause);
  for (const Error& e : err.joined()) {
    if (Error found = IsError(e)) return found;
  }
  return Error();
}

}  // namespace quarn::api
