#include "kms/internal/https/transport.h"

#include <optional>
#include <utility>

#include "internal/base/format.h"
#include "internal/http/dial.h"
#include "internal/http/dial_internal.h"
#include "internal/http/proxy.h"
#include "internal/http/tunnel_dialer.h"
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
  EngineTransport(std::unique_ptr<http::Client> client, std::shared_ptr<http::TunnelDialer> dialer)
      : client_(std::move(client)), dialer_(std::move(dialer)) {}
  // Tunnels inside TLS to a proxy end with the transport.
  ~EngineTransport() override {
    client_.reset();
    dialer_->Close();
  }

  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const Context& ctx,
                                                          const http::ClientRequest& req) override {
    // The engine wipes the body it is given; the caller's copy stays, so
    // the same request can be sent again.
    return client_->Do(ctx, req);
  }

 private:
  std::unique_ptr<http::Client> client_;
  std::shared_ptr<http::TunnelDialer> dialer_;
};

// A direct connection; the engine names the target itself ("dial
// host:port: ..."), so only the cause of the dialer's own "dial tcp
// host:port: ..." text is kept.
Result<http::OwnedFd> DialDirect(Duration connect_timeout, Duration keep_alive, const Context& ctx,
                                 const std::string& host, uint16_t port) {
  auto fd = http::DialTCP(ctx, host, port, connect_timeout, keep_alive);
  if (!fd.ok()) {
    Error err = fd.error();
    if (err.cause() && !Is(err, kErrCanceled) && !Is(err, kErrDeadlineExceeded)) err = err.cause();
    return err;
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
  http::TunnelDialer::Options options;
  options.proxy = config.proxy ? std::move(config.proxy) : http::ProxyFromEnvironment();
  options.proxy_options.tcp.connect_timeout = config.connect_timeout;
  options.proxy_options.tcp.keep_alive = config.keep_alive;
  options.direct = [connect = config.connect_timeout, keep = config.keep_alive](
                       const Context& ctx, const std::string& host, uint16_t port) {
    return DialDirect(connect, keep, ctx, host, port);
  };
  auto dialer = http::TunnelDialer::New(std::move(options));
  // Every dial failure, proxy selection included, left no byte with a server.
  cc.dial = [dial = dialer->Func()](const Context& ctx, const std::string& host, uint16_t port)
      -> Result<http::OwnedFd> {
    Result<http::OwnedFd> fd = dial(ctx, host, port);
    if (!fd.ok()) return MarkNotConnected(fd.error());
    return fd;
  };
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<http::Client> client, http::Client::New(std::move(cc)));
  return std::shared_ptr<Transport>(std::make_shared<EngineTransport>(std::move(client), std::move(dialer)));
}

}  // namespace quarn::kms::https
