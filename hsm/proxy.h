// Proxies towards the outside key managers: selection from the environment
// (HTTPS_PROXY, HTTP_PROXY, NO_PROXY), the connection to the proxy itself
// and the two tunnel exchanges, HTTP CONNECT and SOCKS5 (RFC 1928, with the
// user name and password method of RFC 1929).
#ifndef QUARN_HSM_PROXY_H_
#define QUARN_HSM_PROXY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hsm/conn.h"
#include "hsm/endpoint.h"
#include "hsm/tls_conn.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/http/proxy_dial.h"
#include "internal/http/tunnel.h"

namespace quarn::hsm {

// Chooses the proxy for a request URL: a proxy URL, none (std::nullopt) or
// an error for a malformed setting.
using ProxySelector = std::function<Result<std::optional<URL>>(const URL& target)>;

// Proxy settings as the environment gives them.
struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
};

// A selector over fixed settings. "localhost" and loopback addresses are
// never proxied; a value without a scheme names an http proxy.
ProxySelector ProxySelectorFromConfig(ProxyConfig config);

// The environment's selector; the environment is read once per process.
// Tests may replace it with SetEnvironmentProxyForTesting (null restores).
ProxySelector EnvironmentProxy();
void SetEnvironmentProxyForTesting(ProxySelector selector);

// The User-Agent of the CONNECT request.
inline constexpr std::string_view kUserAgent = http::kTunnelUserAgent;

// Opens an HTTP CONNECT tunnel to `target` (host:port) over `conn`.
Error proxyConnect(Conn* conn, const URL& proxy, std::string_view target);

// Opens a SOCKS5 tunnel to `target` (host:port) over `conn`.
Error socksConnect(Conn* conn, const URL& proxy, std::string_view target);

// The text of a SOCKS5 reply code.
std::string socksReplyText(uint8_t code);

// The dialer's hop for a proxy URL; errors name it by its host field.
http::ProxyHop HopOf(const URL& proxy);

// Connects to the proxy itself, with a TLS handshake for an https proxy
// (server name the proxy's host, no ALPN). Errors: "proxy %s: %w".
Result<std::unique_ptr<Conn>> dialProxy(const Context& ctx, std::string_view network, const URL& proxy,
                                        const TLSConfig* tls, const TCPDialOptions& options = TCPDialOptions());

}  // namespace quarn::hsm

#endif  // QUARN_HSM_PROXY_H_
