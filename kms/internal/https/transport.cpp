#include "kms/internal/https/transport.h"

#include <optional>
#include <utility>

#include "internal/base/format.h"
#include "internal/http/conn_bridge.h"
#include "internal/http/dial.h"
#include "internal/http/dial_internal.h"
#include "internal/http/proxy.h"
#include "internal/http/proxy_dial.h"
#include "internal/http/url.h"

namespace quarn::kms::https {

namespace {

const Error kErrNotConnected = Error::New("https: no connection was made");

// The engine's texts for a request that a connection never took: a pooled
// connection that closed before the request was written, or an HTTP/2
// stream the server refused before processing it.
constexpr std::string_view kUnsentText = "http: connection closed before the request was sent";
// Every failure of the engine's TLS handshake begins with this.
constexpr std::string_view kHandshakePrefix = "tls: ";

class EngineTransport final : public Transport {
 public:
  EngineTransport(std::unique_ptr<http::Client> client, std::shared_ptr<http::ConnBridges> bridges)
      : client_(std::move(client)), bridges_(std::move(bridges)) {}
  // Tunnels inside TLS to a proxy end with the transport.
  ~EngineTransport() override {
    client_.reset();
    bridges_->Close();
  }

  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const Context& ctx,
                                                          const http::ClientRequest& req) override {
    // The engine wipes the body it is given; the caller's copy stays, so
    // the same request can be sent again.
    return client_->Do(ctx, req);
  }

 private:
  std::unique_ptr<http::Client> client_;
  std::shared_ptr<http::ConnBridges> bridges_;
};

Result<http::OwnedFd> Dial(const http::ProxyFunc& proxy_for, Duration connect_timeout, Duration keep_alive,
                           http::ConnBridges* bridges, const Context& ctx, const std::string& host, uint16_t port) {
  http::Url target;
  target.scheme = "https";
  target.host = host;
  target.port = port;
  target.has_port = true;
  std::optional<http::Url> proxy;
  if (proxy_for) {
    auto p = proxy_for(target);
    if (!p.ok()) return MarkNotConnected(p.error());
    proxy = *p;
  }
  if (proxy) {
    http::ProxyDialOptions options;
    options.tcp.connect_timeout = connect_timeout;
    options.tcp.keep_alive = keep_alive;
    auto conn = http::DialThroughProxy(ctx, http::ProxyHopOf(*proxy), http::JoinHostPort(host, port), options);
    if (!conn.ok()) return MarkNotConnected(conn.error());
    auto fd = bridges->ToFd(std::move(*conn));
    if (!fd.ok()) return MarkNotConnected(fd.error());
    return std::move(*fd);
  }
  auto fd = http::DialTCP(ctx, host, port, connect_timeout, keep_alive);
  if (!fd.ok()) {
    // The engine names the target itself ("dial host:port: ..."); keep
    // only the cause of the dialer's own "dial tcp host:port: ..." text.
    Error err = fd.error();
    if (err.cause() && !Is(err, kErrCanceled) && !Is(err, kErrDeadlineExceeded)) err = err.cause();
    return MarkNotConnected(err);
  }
  return std::move(*fd);
}

}  // namespace

Error MarkNotConnected(Error err) {
  if (!err) return err;
  std::string text = err.message();
  return Error::Wrap(std::move(text), Error::Join({std::move(err), kErrNotConnected}));
}

bool NeverSent(const Error& err) {
  if (!err) return false;
  if (Is(err, kErrNotConnected)) return true;
  for (Error e = err; e; e = e.cause()) {
    const std::string& text = e.message();
    if (text == kUnsentText) return true;
    if (text.starts_with(kHandshakePrefix)) return true;
  }
  return false;
}

Result<std::shared_ptr<Transport>> NewTransport(TransportConfig config) {
  http::ClientConfig cc;
  cc.tls = std::move(config.tls);
  cc.http2 = true;
  cc.connect_timeout = config.connect_timeout;
  cc.keep_alive = config.keep_alive;
  cc.tls_handshake_timeout = config.tls_handshake_timeout;
  cc.idle_conn_timeout = config.idle_conn_timeout;
  cc.max_idle_per_host = config.max_idle_per_host;
  auto bridges = std::make_shared<http::ConnBridges>();
  http::ProxyFunc proxy = config.proxy ? std::move(config.proxy) : http::ProxyFromEnvironment();
  cc.dial = [proxy = std::move(proxy), connect = config.connect_timeout, keep = config.keep_alive, bridges](
                const Context& ctx, const std::string& host, uint16_t port) {
    return Dial(proxy, connect, keep, bridges.get(), ctx, host, port);
  };
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<http::Client> client, http::Client::New(std::move(cc)));
  return std::shared_ptr<Transport>(std::make_shared<EngineTransport>(std::move(client), std::move(bridges)));
}

}  // namespace quarn::kms::https
