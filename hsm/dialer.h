// The connection layer of the outside-key-manager backends. `dial` turns a
// backend's endpoint list into an HTTP client for one operation: a plain
// pooled client for one endpoint; for several, a client whose connections
// come from a `dialer` that first races every endpoint and hands the
// winner's connection to the first request. The race covers the whole path
// (TCP, proxy tunnel and TLS handshake with ALPN) when the HTTP client takes
// established TLS connections, so an endpoint whose certificate fails or
// whose TLS peer stays silent never beats a healthy one; for a client that
// runs the TLS handshake itself it covers TCP and the tunnel.
#ifndef QUARN_HSM_DIALER_H_
#define QUARN_HSM_DIALER_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hsm/conn.h"
#include "hsm/endpoint.h"
#include "hsm/http_client.h"
#include "hsm/proxy.h"
#include "hsm/tls_conn.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace quarn::hsm {

// The winner of a race: its endpoint and its established connection (TLS
// for https, plain TCP for http).
struct RaceResult {
  URL url;
  std::unique_ptr<Conn> conn;
};

// The connection source of a multi-endpoint client.
class dialer {
 public:
  dialer(const TLSConfig* tls, ProxySelector proxy);
  ~dialer();
  dialer(const dialer&) = delete;
  dialer& operator=(const dialer&) = delete;

  // The connection factory of the HTTP client: the stream (TCP, or a proxy
  // tunnel) to host:port, before TLS, which the client runs itself. The
  // first one to the race winner's address gets the winner's stream (unless
  // the race ended in a TLS session, which only DialTLS hands out).
  Result<std::unique_ptr<Conn>> DialStream(const Context& ctx, const std::string& host, uint16_t port);
  // The factory of a client that takes established TLS connections: the
  // winner's TLS session for its address, else a fresh path with the TLS
  // handshake.
  Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, const std::string& host, uint16_t port);

  // Hands out the pre-dialed connection when `addr` is the winner's and it
  // is still there; null otherwise.
  std::unique_ptr<Conn> connection(std::string_view addr);

  // Dials one endpoint, with the TLS handshake for https.
  Result<std::unique_ptr<Conn>> dialURL(const Context& ctx, std::string_view network, const URL& u);
  // The TCP path to one endpoint, direct or through a proxy tunnel.
  Result<std::unique_ptr<Conn>> dialEndpoint(const Context& ctx, std::string_view network, const URL& u);
  // Dials every endpoint at once; the first whole path wins, the others are
  // cancelled and closed. The path is dialURL's (TLS included) with
  // set_race_tls(true), else dialEndpoint's, the TLS handshake then being
  // left to the HTTP client, which takes the winner's socket. Returns only
  // when every attempt has ended.
  Result<RaceResult> race(const Context& ctx, const std::vector<URL>& urls);

  // Records the winner: its address first, then its connection.
  void SetWinner(const URL& url, std::unique_ptr<Conn> conn);
  // Takes the pre-dialed connection out and closes it, when still there.
  void CloseIdleConnection();

  // The scheme of the endpoint whose proxy settings later streams use
  // (set by SetWinner; "https" until then).
  void set_scheme(std::string s) { scheme_ = std::move(s); }
  void set_http2(bool v) { http2_ = v; }
  void set_race_tls(bool v) { race_tls_ = v; }
  bool race_tls() const { return race_tls_; }
  bool http2() const { return http2_; }
  // Bounds each proxy tunnel exchange (10 s).
  void set_tunnel_timeout(Duration d) { tunnel_timeout_ = d; }
  // Bounds each TCP connect, to an endpoint or a proxy (10 s; the client of
  // a single endpoint allows 30 s).
  void set_connect_timeout(Duration d) { tcp_.connect_timeout = d; }
  Duration connect_timeout() const { return tcp_.connect_timeout; }

 private:
  std::optional<TLSConfig> tls_;
  ProxySelector proxy_;
  bool http2_ = false;
  bool race_tls_ = false;
  Duration tunnel_timeout_ = Duration::Seconds(10);
  TCPDialOptions tcp_;                // 10 s connect, 30 s keep-alive
  std::string addr_;                 // written once, before conn_
  std::string scheme_ = "https";     // the winner's, for later streams
  std::atomic<Conn*> conn_{nullptr};  // owned; taken by exactly one swap
};

// Builds the HTTP clients that `connect` returns, on the HTTPS engine.
class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  // The standard pooled client of a single endpoint: proxies from `proxy`,
  // 30 s connect and keep-alive, HTTP/2 through ALPN, 100 idle connections
  // (10 per host), 90 s idle time-out, 10 s TLS handshake, 60 s per request.
  virtual std::unique_ptr<HttpClient> NewClient(const TLSConfig* tls, ProxySelector proxy, const URL& endpoint) = 0;
  // Whether a client made by NewDialerClient speaks HTTP/2 on the TLS
  // connections it is handed.
  virtual bool SpeaksHTTP2() const = 0;
  // Whether that client takes established TLS connections from the dialer
  // (DialTLS), so that the race can cover the TLS handshake.
  virtual bool TakesTLSConnections() const { return false; }
  // A client whose every connection comes from `d`, 60 s per request: for
  // https the established sessions of DialTLS when `d->race_tls()`, else
  // DialStream's streams with its own handshake from `tls`.
  virtual std::unique_ptr<HttpClient> NewDialerClient(const TLSConfig* tls, std::shared_ptr<dialer> d) = 0;
};

// The factory in use (the HTTPS engine's unless replaced); tests may
// install their own, null restores the engine's.
std::shared_ptr<ClientFactory> GetClientFactory();
void SetClientFactory(std::shared_ptr<ClientFactory> factory);

// The client of one operation and the base URL its requests append to.
struct DialResult {
  std::unique_ptr<HttpClient> client;
  URL base;
};

// Builds the client for validated endpoint URLs (see the file comment).
Result<DialResult> connect(const Context& ctx, const TLSConfig* tls, ProxySelector proxy,
                           const std::vector<URL>& urls);

// parseEndpoints and connect with the environment's proxies. `name` is the
// backend's word ("hashicorp", "entrust", ...), the prefix of its errors:
// "%s: %v" for a bad endpoint list, "%s: failed to connect: %v" for a race
// that nobody won.
Result<DialResult> dial(const Context& ctx, std::string_view name, const TLSConfig* tls,
                        const std::vector<std::string>& endpoints);

}  // namespace quarn::hsm

#endif  // QUARN_HSM_DIALER_H_
