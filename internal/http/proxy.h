// Proxy selection for the client: which proxy (if any) a request URL goes
// through, read from the environment the usual way, and the HTTP CONNECT
// exchange that opens a tunnel through an HTTP proxy.
#ifndef QUARN_INTERNAL_HTTP_PROXY_H_
#define QUARN_INTERNAL_HTTP_PROXY_H_

#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/http/url.h"

namespace quarn::http {

// The proxy for a request URL: nullopt means a direct connection.
using ProxyFunc = std::function<Result<std::optional<Url>>(const Url& target)>;

// Proxy settings as the environment gives them.
struct ProxyEnv {
  std::string https_proxy;  // HTTPS_PROXY or https_proxy
  std::string http_proxy;   // HTTP_PROXY or http_proxy
  std::string no_proxy;     // NO_PROXY or no_proxy

  // Reads the variables (upper case first, then lower case).
  static ProxyEnv FromEnvironment();
};

// A selector over fixed settings: https URLs use `https_proxy`, http URLs
// `http_proxy`; a value without a scheme is an http proxy; hosts matched by
// `no_proxy` (comma-separated names, ".suffix" or "suffix" domain matches,
// IP addresses, CIDR ranges, optional ":port", or "*") and loopback hosts
// ("localhost", 127.0.0.0/8, ::1) are reached directly. A malformed proxy
// value fails every selection with "invalid proxy configuration: ...".
ProxyFunc ProxyFromSettings(ProxyEnv env);
// The rule above on its own: whether `host` (a name or an IP address,
// without brackets) at `port` is reached directly under `no_proxy`.
bool ProxyBypassed(const std::string& no_proxy, const std::string& host, uint16_t port);
// ProxyFromSettings over the environment, read once per process.
ProxyFunc ProxyFromEnvironment();

// Runs the HTTP CONNECT exchange to `target` ("host:port") on `fd`, a
// connection to `proxy`, within `timeout` and the context. Sends
// Proxy-Authorization (Basic) when the proxy URL carries a user.
Error ProxyConnect(int fd, const Url& proxy, const std::string& target, const Context& ctx, Duration timeout);

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_PROXY_H_
