#include "hsm/dialer.h"

#include "hsm/engine_client.h"
#include "hsm/logged_error.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/http/race.h"

namespace quarn::hsm {

dialer::dialer(const TLSConfig* tls, ProxySelector proxy) : proxy_(std::move(proxy)) {
  if (tls != nullptr) tls_ = *tls;
}

dialer::~dialer() { CloseIdleConnection(); }

void dialer::SetWinner(const URL& url, std::unique_ptr<Conn> conn) {
  scheme_ = url.scheme;
  addr_ = hostPort(url);
  conn_.store(conn.release());
}

void dialer::CloseIdleConnection() {
  std::unique_ptr<Conn> c(conn_.exchange(nullptr));
  if (c) c->Close();
}

std::unique_ptr<Conn> dialer::connection(std::string_view addr) {
  if (addr != addr_) return nullptr;
  return std::unique_ptr<Conn>(conn_.exchange(nullptr));
}

Result<std::unique_ptr<Conn>> dialer::DialStream(const Context& ctx, const std::string& host, uint16_t port) {
  std::string addr = JoinHostPort(host, std::to_string(port));
  if (!race_tls_ || scheme_ != "https") {
    if (std::unique_ptr<Conn> c = connection(addr)) return c;
  }
  URL u;
  u.scheme = scheme_;
  u.host = addr;
  return dialEndpoint(ctx, "tcp", u);
}

Result<std::unique_ptr<Conn>> dialer::DialTLS(const Context& ctx, const std::string& host, uint16_t port) {
  std::string addr = JoinHostPort(host, std::to_string(port));
  if (race_tls_ && scheme_ == "https") {
    if (std::unique_ptr<Conn> c = connection(addr)) return c;
  }
  URL u;
  u.scheme = "https";
  u.host = addr;
  return dialURL(ctx, "tcp", u);
}

Result<std::unique_ptr<Conn>> dialer::dialURL(const Context& ctx, std::string_view network, const URL& u) {
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, dialEndpoint(ctx, network, u));
  if (u.scheme != "https") return conn;
  TLSConfig cfg = newTLSConfig(tls_ ? &*tls_ : nullptr, u.Hostname(), http2_);
  return handshake(ctx, std::move(conn), cfg);
}

Result<std::unique_ptr<Conn>> dialer::dialEndpoint(const Context& ctx, std::string_view /*network*/, const URL& u) {
  const std::string target = hostPort(u);
  std::optional<URL> proxy;
  if (proxy_) {
    Result<std::optional<URL>> p = proxy_(u);
    if (!p.ok()) return Errorf("invalid proxy configuration: %w", p.error());
    proxy = std::move(p).value();
  }
  if (!proxy) return DialTCP(ctx, target, tcp_);
  http::ConnTlsConfig conn_tls = ToConnTls(tls_ ? *tls_ : TLSConfig());
  http::ProxyDialOptions o;
  o.tcp = tcp_;
  o.tunnel_timeout = tunnel_timeout_;
  o.tls = &conn_tls;
  return http::DialThroughProxy(ctx, HopOf(*proxy), target, o);
}

Result<RaceResult> dialer::race(const Context& ctx, const std::vector<URL>& urls) {
  QUARN_ASSIGN_OR_RETURN(
      http::RaceWinner w,
      http::RaceDials(
          ctx, urls.size(),
          [&](const Context& rctx, size_t i) {
            return race_tls_ ? dialURL(rctx, "tcp", urls[i]) : dialEndpoint(rctx, "tcp", urls[i]);
          },
          [&](size_t i) { return urls[i].host; }));
  return RaceResult{urls[w.index], std::move(w.conn)};
}

namespace {

Mutex g_factory_mu;
std::shared_ptr<ClientFactory> g_factory GUARDED_BY(g_factory_mu);

// The HTTP client of a multi-endpoint operation: closing its idle
// connections also closes the pre-dialed one when no request took it.
class transport final : public HttpClient {
 public:
  transport(std::unique_ptr<HttpClient> inner, std::shared_ptr<dialer> d)
      : inner_(std::move(inner)), dialer_(std::move(d)) {}
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override { return inner_->Do(ctx, req); }
  void CloseIdleConnections() override {
    dialer_->CloseIdleConnection();
    inner_->CloseIdleConnections();
  }

 private:
  std::unique_ptr<HttpClient> inner_;
  std::shared_ptr<dialer> dialer_;
};

}  // namespace

std::shared_ptr<ClientFactory> GetClientFactory() {
  {
    MutexLock lock(&g_factory_mu);
    if (g_factory) return g_factory;
  }
  static const std::shared_ptr<ClientFactory> engine = std::make_shared<EngineClientFactory>();
  return engine;
}

void SetClientFactory(std::shared_ptr<ClientFactory> factory) {
  MutexLock lock(&g_factory_mu);
  g_factory = std::move(factory);
}

Result<DialResult> connect(const Context& ctx, const TLSConfig* tls, ProxySelector proxy,
                           const std::vector<URL>& urls) {
  std::shared_ptr<ClientFactory> factory = GetClientFactory();
  if (urls.size() == 1) {
    return DialResult{factory->NewClient(tls, std::move(proxy), urls.front()), urls.front()};
  }
  auto d = std::make_shared<dialer>(tls, std::move(proxy));
  d->set_http2(factory->SpeaksHTTP2());
  d->set_race_tls(factory->TakesTLSConnections());
  QUARN_ASSIGN_OR_RETURN(RaceResult won, d->race(ctx, urls));
  d->SetWinner(won.url, std::move(won.conn));
  std::unique_ptr<HttpClient> inner = factory->NewDialerClient(tls, d);
  return DialResult{std::make_unique<transport>(std::move(inner), d), won.url};
}

Result<DialResult> dial(const Context& ctx, std::string_view name, const TLSConfig* tls,
                        const std::vector<std::string>& endpoints) {
  Result<std::vector<URL>> urls = parseEndpoints(endpoints);
  if (!urls.ok()) return LoggedErrorf("%s: %v", name, urls.error());
  Result<DialResult> r = connect(ctx, tls, EnvironmentProxy(), *urls);
  if (!r.ok()) return LoggedErrorf("%s: failed to connect: %v", name, r.error());
  return r;
}

}  // namespace quarn::hsm
