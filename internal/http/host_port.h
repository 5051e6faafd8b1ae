// SplitHostPort takes an address "host:port" apart (an IPv6 host in
// brackets), for the dialer, its proxies and the endpoint lists that name
// their targets that way.
#ifndef QUARN_INTERNAL_HTTP_HOST_PORT_H_
#define QUARN_INTERNAL_HTTP_HOST_PORT_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarn::http {

// Errors read "address %s: missing port in address" and the like.
Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_HOST_PORT_H_
