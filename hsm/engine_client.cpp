#include "hsm/engine_client.h"

#include <openssl/pem.h>

#include "hsm/logged_error.h"
#include "internal/base/format.h"
#include "internal/http/client.h"
#include "internal/http/conn_bridge.h"

namespace quarn::hsm {
namespace {

// Replies are small; this bounds what a misbehaving server can make us hold.
constexpr size_t kMaxReplyBody = 16 << 20;

http::ClientTlsConfig EngineTLS(const TLSConfig* tls) {
  http::ClientTlsConfig out;
  if (tls == nullptr) return out;
  out.min_version = tls->min_version >= TLS1_3_VERSION ? http::TlsVersion::kTLS13 : http::TlsVersion::kTLS12;
  out.server_name = tls->server_name;
  out.alpn = tls->next_protos;
  if (tls->roots) {
    STACK_OF(X509)* certs = X509_STORE_get1_all_certs(tls->roots.get());
    BIO* b = BIO_new(BIO_s_mem());
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) PEM_write_bio_X509(b, sk_X509_value(certs, i));
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);  // NOLINT(runtime/int)
    out.ca_pem.assign(data, static_cast<size_t>(n));
    BIO_free(b);
    sk_X509_pop_free(certs, X509_free);
    // A store that holds no certificate must not fall back to the system's.
    if (out.ca_pem.empty()) out.verify_peer = [](const std::vector<X509*>&) {
      return Error::New("tls: no trusted certificate authorities");
    };
  }
  if (tls->certificate && tls->certificate->leaf() != nullptr && tls->certificate->key) {
    std::vector<http::X509Ptr> chain;
    for (const X509Ptr& x : tls->certificate->chain) chain.push_back(http::RefX509(x.get()));
    EVP_PKEY_up_ref(tls->certificate->key.get());
    out.certificate = http::Certificate::FromParts(std::move(chain), EvpPkeyPtr(tls->certificate->key.get()));
  }
  return out;
}

class EngineClient final : public HttpClient {
 public:
  EngineClient(std::unique_ptr<http::Client> client, std::shared_ptr<dialer> d,
               std::shared_ptr<http::ConnBridges> bridges)
      : client_(std::move(client)), dialer_(std::move(d)), bridges_(std::move(bridges)) {}
  // Responses may keep the engine's connections alive; the bridged ones end
  // with the client all the same.
  ~EngineClient() override {
    client_.reset();
    bridges_->Close();
  }

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    http::ClientRequest r;
    r.method = req.method;
    URL target = req.url;
    target.has_user = target.has_password = false;  // credentials never travel in the URL
    target.raw_user.clear();
    target.fragment.clear();
    r.url = target.String();
    for (const auto& [k, v] : req.headers) r.header.Add(k, v);
    if (req.has_body) {
      r.body = req.body;
      r.content_length = static_cast<int64_t>(req.body.size());
    }
    Result<std::unique_ptr<http::ClientResponse>> resp = client_->Do(ctx, std::move(r));
    if (!resp.ok()) return resp.error();
    HttpResponse out;
    out.status = (*resp)->status();
    // Keep the server's own words where it sent any (HTTP/1.1).
    const std::string& reason = (*resp)->reason();
    out.status_text = reason.empty() ? StatusText(out.status) : Format("%d %s", out.status, reason);
    for (const http::HeaderField& f : (*resp)->header().fields()) out.headers.emplace_back(f.name, f.value);
    Result<std::string> body = (*resp)->ReadAll(kMaxReplyBody);
    (*resp)->Close();
    if (!body.ok()) return body.error();
    out.body = std::move(body).value();
    return out;
  }

  void CloseIdleConnections() override { client_->CloseIdleConnections(); }

 private:
  std::unique_ptr<http::Client> client_;
  std::shared_ptr<dialer> dialer_;
  std::shared_ptr<http::ConnBridges> bridges_;
};

std::unique_ptr<HttpClient> NewEngineClient(const TLSConfig* tls, std::shared_ptr<dialer> d) {
  http::ClientConfig cfg;
  cfg.tls = EngineTLS(tls);
  cfg.http2 = true;
  cfg.connect_timeout = Duration::Seconds(30);
  cfg.keep_alive = Duration::Seconds(30);
  cfg.tls_handshake_timeout = Duration::Seconds(10);
  cfg.idle_conn_timeout = Duration::Seconds(90);
  cfg.max_idle_per_host = 10;
  cfg.max_idle_total = 100;
  cfg.timeout = Duration::Seconds(60);
  auto bridges = std::make_shared<http::ConnBridges>();
  cfg.dial = [d, bridges](const Context& ctx, const std::string& host, uint16_t port) -> Result<http::OwnedFd> {
    QUARN_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, d->DialStream(ctx, host, port));
    return bridges->ToFd(std::move(conn));
  };
  if (d->race_tls()) {
    // The dialer runs the handshake (the race's winner has done so already);
    // the engine speaks HTTP over the session's plaintext, bridged to a
    // socket, in the protocol the session's ALPN chose.
    cfg.dial_tls = [d, bridges](const Context& ctx, const std::string& host,
                                uint16_t port) -> Result<http::TlsDialResult> {
      QUARN_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, d->DialTLS(ctx, host, port));
      http::TlsDialResult out;
      out.tls.alpn = conn->NegotiatedProtocol();
      QUARN_ASSIGN_OR_RETURN(out.fd, bridges->ToFd(std::move(conn)));
      return out;
    };
  }
  Result<std::unique_ptr<http::Client>> c = http::Client::New(std::move(cfg));
  if (!c.ok()) {
    // A client that cannot be set up fails every request with the reason.
    class Failing final : public HttpClient {
     public:
      explicit Failing(Error e) : e_(std::move(e)) {}
      Result<HttpResponse> Do(const Context&, const HttpRequest&) override { return e_; }
      void CloseIdleConnections() override {}

     private:
      Error e_;
    };
    return std::make_unique<Failing>(c.error());
  }
  return std::make_unique<EngineClient>(std::move(c).value(), std::move(d), std::move(bridges));
}

}  // namespace

std::unique_ptr<HttpClient> EngineClientFactory::NewClient(const TLSConfig* tls, ProxySelector proxy,
                                                           const URL& endpoint) {
  auto d = std::make_shared<dialer>(tls, std::move(proxy));
  d->set_scheme(endpoint.scheme);
  d->set_connect_timeout(Duration::Seconds(30));
  return NewEngineClient(tls, std::move(d));
}

std::unique_ptr<HttpClient> EngineClientFactory::NewDialerClient(const TLSConfig* tls, std::shared_ptr<dialer> d) {
  return NewEngineClient(tls, std::move(d));
}

}  // namespace quarn::hsm
