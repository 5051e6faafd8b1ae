/*
 * Turns each dial request into a file descriptor. Dial first asks the proxy function, if set,
 * which proxy serves the target; with no proxy it connects directly, otherwise it tunnels, and
 * connections it opens itself pass through bridges_ to become descriptors.
 */
#include "internal/http/tunnel_dialer.h"

#include <optional>

namespace quarn::http {

std::shared_ptr<TunnelDialer> TunnelDialer::New(Options options) {
  // The constructor is private, so make_shared cannot reach it; shared ownership is what lets Func
  // call shared_from_this.
  return std::shared_ptr<TunnelDialer>(new TunnelDialer(std::move(options)));
}

DialFunc TunnelDialer::Func() {
  return [self = shared_from_this()](const Context& ctx, const std::string& host, uint16_t port) {
    return self->Dial(ctx, host, port);
  };
}

Result<OwnedFd> TunnelDialer::Dial(const Context& ctx, const std::string& host, uint16_t port) {
  std::optional<Url> proxy;
  if (options_.proxy) {
    Url target;
    target.scheme = "https";
    target.host = host;
    target.port = port;
    target.has_port = true;
    QUARN_ASSIGN_OR_RETURN(proxy, options_.proxy(target));
  }
  if (!proxy) {
    if (options_.direct) return options_.direct(ctx, host, port);
    QUARN_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn,
                           DialConn(ctx, JoinHostPort(host, port), options_.proxy_options.tcp));
    return bridges_.ToFd(std::move(conn));
  }
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn,
                         DialThroughProxy(ctx, ProxyHopOf(*proxy), JoinHostPort(host, port), options_.proxy_options));
  return bridges_.ToFd(std::move(conn));
}

}  // namespace quarn::http
