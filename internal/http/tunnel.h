// The two tunnel exchanges that open a path to a target through a proxy,
// over a connection to the proxy: HTTP CONNECT (plain or inside TLS to the
// proxy) and SOCKS5 (RFC 1928, with the user name and password method of
// RFC 1929). Neither sets a deadline: the caller bounds them on `conn`.
#ifndef QUARN_INTERNAL_HTTP_TUNNEL_H_
#define QUARN_INTERNAL_HTTP_TUNNEL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/http/conn.h"

namespace quarn::http {

// The user information of a proxy URL.
struct ProxyAuth {
  bool has_user = false;
  std::string user;
  std::string password;  // absent counts as empty
};

// The User-Agent of the CONNECT request.
inline constexpr std::string_view kTunnelUserAgent = "quarn";

// Opens an HTTP CONNECT tunnel to `target` (host:port) over `conn`, with
// Proxy-Authorization (Basic) when `proxy` has a user. A status other than
// 200 fails with "CONNECT to %s failed: %s" (the status as the proxy sent
// it); bytes after the reply with "proxy sent data before the tunnel was
// used".
Error ConnectTunnel(Conn* conn, const ProxyAuth& proxy, std::string_view target);

// Opens a SOCKS5 tunnel to `target` (host:port) over `conn`; names go to
// the proxy unresolved. Offers user and password only when `proxy` has a
// user.
Error SocksTunnel(Conn* conn, const ProxyAuth& proxy, std::string_view target);

// The text of a SOCKS5 reply code ("unknown reply code %d" for others).
std::string SocksReplyText(uint8_t code);

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_TUNNEL_H_
