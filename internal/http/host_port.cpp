/*
 * Splits at the last colon, or, after an opening '[', at the colon that follows the first ']'.
 * Empty parts pass: ":80" gives host "" and port "80".
 */
#include "internal/http/host_port.h"

#include "internal/base/format.h"

namespace quarn::http {

Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) {
    return Errorf("address %s: %s", hostport, why);
  };
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= hostport.size()) return fail("missing port in address");
    if (hostport[close + 1] != ':') return fail("missing port in address");
    *host = std::string(hostport.substr(1, close - 1));
    *port = std::string(hostport.substr(close + 2));
    // Both outputs are already written when "[::1]:80:90" fails here, so they count only on
    // success.
    if (port->find(':') != std::string::npos) return fail("too many colons in address");
    return Error();
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  // A bare "::1" fails here, as its last colon leaves ":" in front.
  if (hostport.substr(0, colon).find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  *host = std::string(hostport.substr(0, colon));
  *port = std::string(hostport.substr(colon + 1));
  return Error();
}

}  // namespace quarn::http
