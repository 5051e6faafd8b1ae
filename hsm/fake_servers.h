// Test doubles for the outside key managers' network path: a throw-away CA
// and certificates, a small HTTPS (or plain HTTP) server that hands every
// request to a handler, HTTP CONNECT and SOCKS5 proxies that resolve names
// only they know, and a plain HTTP/1.1 client over the package's own TLS
// handshake, with which the dialer tests check that code apart from the
// HTTPS engine. Only the test binary links these.
#ifndef QUARN_HSM_FAKE_SERVERS_H_
#define QUARN_HSM_FAKE_SERVERS_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hsm/dialer.h"
#include "hsm/http_client.h"
#include "hsm/tls_conn.h"
#include "internal/base/mutex.h"
#include "internal/http/server.h"

namespace quarn::hsm::testing {

// A CA that issues server and client certificates for tests.
class TestPKI {
 public:
  TestPKI();
  // The CA as a trust store for TLSConfig.roots.
  std::shared_ptr<X509_STORE> Roots() const;
  // A leaf for the given DNS names and IP addresses, signed by the CA.
  std::shared_ptr<const ClientCertificate> Issue(const std::vector<std::string>& names, bool client = false,
                                                 int days = 30) const;
  X509* ca() const { return ca_.get(); }
  EVP_PKEY* ca_key() const { return key_.get(); }
  // A TLS configuration that trusts this CA.
  TLSConfig ClientConfig() const;

 private:
  EvpPkeyPtr key_;
  X509Ptr ca_;
};

// PEM forms for writing test files.
std::string CertPEM(X509* x);
std::string KeyPEM(EVP_PKEY* k);

// A request as the fake server saw it.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  HeaderList headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

using Handler = std::function<HttpResponse(const SeenRequest&)>;

// The listening socket on 127.0.0.1 of a fake server or proxy, bound on
// construction: once started, an accept thread hands every connection's
// socket to `serve` on a thread of its own. Stop (also on destruction)
// shuts every connection down and joins the threads before it closes the
// sockets, so an owner stops it before the state `serve` uses goes away.
// Its mutex and threads make it neither copyable nor movable.
class Listener {
 public:
  Listener();
  ~Listener();
  void Start(std::function<void(int fd)> serve);
  void Stop();
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  Mutex mu_;
  std::vector<int> fds_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_;
};

// A JSON reply.
HttpResponse JSONReply(int status, std::string body, std::string content_type = "application/json");

// An HTTPS server on 127.0.0.1 with HTTP/1.1 keep-alive; every request goes
// to the handler. With a null certificate it speaks plain HTTP.
class FakeServer {
 public:
  FakeServer(std::shared_ptr<const ClientCertificate> cert, Handler handler);
  ~FakeServer();
  int port() const { return listener_.port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port()); }
  int connections() const { return listener_.accepted(); }
  int handshakes() const { return handshakes_.load(); }
  std::vector<SeenRequest> requests() const;
  void set_handler(Handler h);
  // Client certificate leaf seen on the last TLS connection ("" when none).
  std::string last_client_subject() const;
  void RequestClientCert(bool on) { request_client_cert_ = on; }

 private:
  void Serve(int fd);
  std::shared_ptr<const ClientCertificate> cert_;
  mutable Mutex mu_;
  Handler handler_ GUARDED_BY(mu_);
  std::vector<SeenRequest> seen_ GUARDED_BY(mu_);
  std::string client_subject_ GUARDED_BY(mu_);
  std::atomic<bool> request_client_cert_{false};
  std::atomic<int> handshakes_{0};
  Listener listener_;
};

// The same on the HTTPS engine's server, which speaks HTTP/2 (ALPN "h2")
// and HTTP/1.1; records each request's protocol and client address.
class EngineServer {
 public:
  EngineServer(std::shared_ptr<const ClientCertificate> cert, Handler handler);
  ~EngineServer();
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  struct Seen {
    SeenRequest request;
    int proto_major;
    std::string remote;
  };
  std::vector<Seen> requests() const;

 private:
  Handler handler_;
  mutable Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  int port_ = 0;
};

// A port on 127.0.0.1 that refuses connections.
int ClosedPort();

// A proxy kind's common part: names it resolves and the tunnels it made.
class FakeProxy {
 public:
  virtual ~FakeProxy();
  int port() const { return listener_.port(); }
  // Maps host:port as clients name it to a real address.
  void Resolve(const std::string& name, const std::string& real);
  std::vector<std::string> targets() const;
  std::vector<std::string> auth_headers() const;  // CONNECT only

 protected:
  FakeProxy();
  void Start(std::shared_ptr<const ClientCertificate> tls_cert = nullptr);
  virtual void Handle(int fd, Conn* conn) = 0;
  // Connects to a resolved target and pipes bytes until either side ends.
  bool Tunnel(Conn* client, const std::string& target, const std::function<void(bool ok)>& reply);

  mutable Mutex mu_;
  std::map<std::string, std::string> names_ GUARDED_BY(mu_);
  std::vector<std::string> targets_ GUARDED_BY(mu_);
  std::vector<std::string> auth_ GUARDED_BY(mu_);
  std::shared_ptr<const ClientCertificate> tls_cert_;
  Listener listener_;

 private:
  void Stop();
  friend class FakeConnectProxy;
  friend class FakeSocksProxy;
};

// An HTTP CONNECT proxy (over TLS when given a certificate). `status` other
// than 200 refuses every tunnel with that status line; `extra` is sent after
// a 200 reply, before any tunnelled byte.
class FakeConnectProxy : public FakeProxy {
 public:
  explicit FakeConnectProxy(std::shared_ptr<const ClientCertificate> tls_cert = nullptr,
                            std::string status = "200 Connection established", std::string extra = "");
  ~FakeConnectProxy() override;

 protected:
  void Handle(int fd, Conn* conn) override;

 private:
  std::string status_;
  std::string extra_;
};

// A SOCKS5 proxy. `method` is the authentication method it picks (-1:
// never answers the greeting); with user and password set it checks them.
class FakeSocksProxy : public FakeProxy {
 public:
  explicit FakeSocksProxy(int method = 0, std::string user = "", std::string password = "", uint8_t reply = 0);
  ~FakeSocksProxy() override;

 protected:
  void Handle(int fd, Conn* conn) override;

 private:
  int method_;
  std::string user_, password_;
  uint8_t reply_;
};

// An HTTP/1.1 client over the dialer's connections with keep-alive (one
// idle connection per host); for https it takes the dialer's TLS sessions,
// made with the package's own TLS handshake.
class TestHttpClient final : public HttpClient {
 public:
  TestHttpClient(const TLSConfig* tls, ProxySelector proxy, std::shared_ptr<dialer> d);
  ~TestHttpClient() override;
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override;
  void CloseIdleConnections() override;

 private:
  std::optional<TLSConfig> tls_;
  std::shared_ptr<dialer> dialer_;
  Mutex mu_;
  std::map<std::string, std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
};

class TestClientFactory final : public ClientFactory {
 public:
  std::unique_ptr<HttpClient> NewClient(const TLSConfig* tls, ProxySelector proxy, const URL& endpoint) override;
  bool SpeaksHTTP2() const override { return false; }
  bool TakesTLSConnections() const override { return true; }
  std::unique_ptr<HttpClient> NewDialerClient(const TLSConfig* tls, std::shared_ptr<dialer> d) override;
};

// Installs the test client factory for the life of the object.
class ScopedTestClients {
 public:
  ScopedTestClients();
  ~ScopedTestClients();
};

}  // namespace quarn::hsm::testing

#endif  // QUARN_HSM_FAKE_SERVERS_H_
