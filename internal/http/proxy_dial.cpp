/*
 * Opens a connection to a proxy and runs the tunnel exchange that its scheme selects, handing back
 * a connection that reaches the target. DialThroughProxy settles the scheme before dialling, so an
 * unsupported one opens nothing, then calls DialProxyConn and runs the exchange under a
 * time-limited context. The tunnel time-out starts after the dial and TLS handshake, which run
 * under the caller's context.
 */
#include "internal/http/proxy_dial.h"

#include <atomic>

#include "internal/base/format.h"

namespace quarn::http {

ProxyHop ProxyHopOf(const Url& proxy) {
  ProxyHop hop;
  hop.scheme = proxy.scheme;
  hop.address = proxy.host_port();
  hop.name = proxy.host_port();
  hop.server_name = proxy.host;
  hop.auth.has_user = proxy.has_user;
  hop.auth.user = proxy.user;
  hop.auth.password = proxy.password;
  return hop;
}

Result<std::unique_ptr<Conn>> DialProxyConn(const Context& ctx, const ProxyHop& hop, const ProxyDialOptions& options) {
  Result<std::unique_ptr<Conn>> c = DialConn(ctx, hop.address, options.tcp);
  if (!c.ok()) return Errorf("proxy %s: %w", hop.name, c.error());
  if (hop.scheme != "https") return c;
  // A copy, so setting the name and clearing ALPN leaves the caller's config unchanged.
  ConnTlsConfig cfg = options.tls != nullptr ? *options.tls : ConnTlsConfig();
  cfg.server_name = hop.server_name;
  cfg.alpn.clear();
  Result<std::unique_ptr<Conn>> t = HandshakeConn(ctx, std::move(c).value(), cfg);
  if (!t.ok()) return Errorf("proxy %s: %w", hop.name, t.error());
  return t;
}

Result<std::unique_ptr<Conn>> DialThroughProxy(const Context& ctx, const ProxyHop& hop, std::string_view target,
                                               const ProxyDialOptions& options) {
  Error (*exchange)(Conn*, const ProxyAuth&, std::string_view);
  if (hop.scheme == "http" || hop.scheme == "https") {
    exchange = ConnectTunnel;
  } else if (hop.scheme == "socks5" || hop.scheme == "socks5h") {
    exchange = SocksTunnel;
  } else {
    return Errorf("unsupported proxy scheme %q", hop.scheme);
  }
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, DialProxyConn(ctx, hop, options));

  // The exchange blocks on the connection; the context's end (time-out,
  // the caller, a finished race) cuts it short through the deadline.
  auto [tctx, cancel] = Context::WithTimeout(ctx, options.tunnel_timeout);
  std::atomic<bool> fired{false};
  Error err;
  {
    Conn* raw = conn.get();
    Context::Registration reg = tctx.OnDone([raw, &fired] {
      fired.store(true);
      raw->SetDeadline(Conn::Clock::now());
    });
    err = exchange(conn.get(), hop.auth, target);
  }  // unregistered here; a running callback has finished
  // An exchange that succeeded just as the context ended is failed too, since the callback has
  // already set the deadline; an unrelated error, such as a refusal, is kept.
  if (fired.load() && (!err || Is(err, kErrIOTimeout))) err = tctx.Err();
  // Cancelled after Err is read and the callback is gone, so cancelling changes neither the
  // reported cause nor the deadline.
  cancel();
  if (err) {
    conn->Close();
    return Errorf("proxy %s: %w", hop.name, err);
  }
  conn->SetDeadline(Conn::Clock::time_point());
  return conn;
}

}  // namespace quarn::http
