// The path to a target through one proxy: the connection to the proxy
// (with a TLS handshake for an https proxy) and the tunnel exchange its
// scheme calls for (HTTP CONNECT for http and https, SOCKS5 for socks5 and
// socks5h), bounded by a time-out and the caller's context.
#ifndef QUARN_INTERNAL_HTTP_PROXY_DIAL_H_
#define QUARN_INTERNAL_HTTP_PROXY_DIAL_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/http/conn.h"
#include "internal/http/conn_tls.h"
#include "internal/http/tunnel.h"
#include "internal/http/url.h"

namespace quarn::http {

// One proxy as the dialer uses it.
struct ProxyHop {
  std::string scheme;       // "http", "https", "socks5" or "socks5h"
  std::string address;      // host:port to connect to
  std::string name;         // the proxy as errors name it: "proxy %s: ..."
  std::string server_name;  // https: the name the proxy's certificate carries
  ProxyAuth auth;
};

// The hop of a proxy URL of the engine's kind; errors name it host:port.
ProxyHop ProxyHopOf(const Url& proxy);

struct ProxyDialOptions {
  TCPDialOptions tcp;                                // to the proxy
  Duration tunnel_timeout = Duration::Seconds(10);  // the whole exchange
  // Trust and client certificate towards an https proxy (its server name
  // and an empty ALPN list are filled in); null: the system's roots.
  const ConnTlsConfig* tls = nullptr;
};

// Connects to the proxy itself; an https proxy gets a TLS handshake.
// Errors: "proxy %s: %w".
Result<std::unique_ptr<Conn>> DialProxyConn(const Context& ctx, const ProxyHop& hop, const ProxyDialOptions& options);

// The whole path to `target` (host:port): "unsupported proxy scheme %q"
// for a scheme of another kind, DialProxyConn's errors, and "proxy %s: %w"
// around a failed exchange, whose cause is the context's when the time-out
// or the caller's context ended it. A failed path closes what it opened.
Result<std::unique_ptr<Conn>> DialThroughProxy(const Context& ctx, const ProxyHop& hop, std::string_view target,
                                               const ProxyDialOptions& options);

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_PROXY_DIAL_H_
