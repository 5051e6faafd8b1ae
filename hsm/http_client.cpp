/*
 * Looks up response headers and builds the status text of HTTP responses, with a generic phrase
 * for codes that have no known reason.
 */
#include "hsm/http_client.h"

#include <strings.h>

#include "internal/base/format.h"

namespace quarn::hsm {

// Returns the first match, ignoring case. A missing header and an empty one look the same to the
// caller.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

std::string_view StatusReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Empty marks an unknown code; StatusText relies on it to choose its fallback.
    default: return "";
  }
}

// The text starts with the code itself: 404 gives "404 Not Found", while 418, absent from the
// table, gives "418 status code 418".
std::string StatusText(int status) {
  std::string_view reason = StatusReason(status);
  return reason.empty() ? Format("%d status code %d", status, status) : Format("%d %s", status, reason);
}

}  // namespace quarn::hsm
