// TunnelDialer supplies the connections of an http::Client through its
// dial hook: direct, or through the proxy that a ProxyFunc names for the
// target (HTTP CONNECT over a plain or TLS connection to the proxy, or
// SOCKS5 with optional user and password). Tunnels that are no plain
// socket reach the client through bridges the dialer owns, so Close (or
// the last reference going away) ends them.
//
//   auto d = TunnelDialer::New({ProxyFromEnvironment()});
//   cfg.dial = d->Func();
//   ... d->Close() when the client is gone.
#ifndef QUARN_INTERNAL_HTTP_TUNNEL_DIALER_H_
#define QUARN_INTERNAL_HTTP_TUNNEL_DIALER_H_

#include <memory>

#include "internal/http/conn_bridge.h"
#include "internal/http/dial.h"
#include "internal/http/proxy.h"
#include "internal/http/proxy_dial.h"

namespace quarn::http {

class TunnelDialer : public std::enable_shared_from_this<TunnelDialer> {
 public:
  struct Options {
    ProxyFunc proxy;                 // null: always direct
    ProxyDialOptions proxy_options;  // towards proxies
    // Direct connections (null: a TCP connection with the TCP options of
    // `proxy_options`).
    DialFunc direct;
  };
  static std::shared_ptr<TunnelDialer> New(Options options);

  // The dial hook; it keeps the dialer alive. Targets are asked of the
  // ProxyFunc as https URLs; its error fails the dial unchanged.
  DialFunc Func();
  // Ends every bridged tunnel; later tunnels fail.
  void Close() { bridges_.Close(); }

 private:
  explicit TunnelDialer(Options options) : options_(std::move(options)) {}
  Result<OwnedFd> Dial(const Context& ctx, const std::string& host, uint16_t port);

  const Options options_;
  ConnBridges bridges_;
};

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_TUNNEL_DIALER_H_
