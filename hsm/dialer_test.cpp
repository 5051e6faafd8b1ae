#include "hsm/dialer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hsm/fake_servers.h"
#include "hsm/log_capture.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/log/logger.h"
#include "internal/testing/scratch.h"

namespace quarn::hsm {
namespace {

using testing::FakeConnectProxy;
using testing::FakeServer;
using testing::FakeSocksProxy;
using testing::JSONReply;
using testing::SeenRequest;
using testing::TestPKI;

class DialerTest : public ::testing::Test {
 protected:
  DialerTest() : cert_(pki_.Issue({"127.0.0.1", "kms-a.test", "kms-b.test"})) {}

  static testing::Handler Echo(std::string name) {
    return [name](const SeenRequest& r) { return JSONReply(200, name + " " + r.method + " " + r.target); };
  }

  HttpRequest Get(const URL& base, std::string path) {
    HttpRequest req;
    req.method = "GET";
    req.url = JoinPath(base, {std::move(path)});
    return req;
  }

  std::string Local(int port) { return "https://127.0.0.1:" + std::to_string(port); }

  TestPKI pki_;
  std::shared_ptr<const ClientCertificate> cert_;
  TLSConfig tls_ = pki_.ClientConfig();
  testing::ScopedTestClients clients_;
};

TEST_F(DialerTest, SingleEndpointIsDialedByTheClient) {
  FakeServer server(cert_, Echo("a"));
  Result<DialResult> d = dial(Context::Background(), "hashicorp", &tls_, {Local(server.port()) + "/"});
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->base.String(), Local(server.port()));
  EXPECT_EQ(server.connections(), 0);  // nothing is opened before the first request
  Result<HttpResponse> r = d->client->Do(Context::Background(), Get(d->base, "x"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "a GET /x");

  // A single unreachable endpoint fails at the first request, not at dial.
  Result<DialResult> down = dial(Context::Background(), "hashicorp", &tls_, {Local(testing::ClosedPort())});
  ASSERT_TRUE(down.ok());
  EXPECT_FALSE(down->client->Do(Context::Background(), Get(down->base, "x")).ok());
}

TEST_F(DialerTest, NormalisedDuplicatesAreOneEndpoint) {
  FakeServer server(cert_, Echo("a"));
  Result<DialResult> d = dial(Context::Background(), "thales", &tls_,
                              {"HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/", Local(server.port())});
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(server.connections(), 0);  // the single-endpoint client: no race ran
}

TEST_F(DialerTest, RaceWinnerCarriesTheFirstRequest) {
  FakeServer server(cert_, Echo("b"));
  int refused = testing::ClosedPort();
  Result<DialResult> d =
      dial(Context::Background(), "fortanix", &tls_, {Local(refused), Local(server.port())});
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->base.String(), Local(server.port()));
  for (int i = 0; i < 2; ++i) {
    Result<HttpResponse> r = d->client->Do(Context::Background(), Get(d->base, "k"));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // The raced stream carried both requests with one handshake: nothing was
  // dialed twice.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.handshakes(), 1);
  // A request that needs a new connection dials the winner again.
  d->client->CloseIdleConnections();
  ASSERT_TRUE(d->client->Do(Context::Background(), Get(d->base, "k")).ok());
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(DialerTest, EngineTakesTheWinnersSocket) {
  SetClientFactory(nullptr);
  FakeServer server(cert_, Echo("b"));
  Result<DialResult> d =
      dial(Context::Background(), "fortanix", &tls_, {Local(testing::ClosedPort()), Local(server.port())});
  ASSERT_TRUE(d.ok()) << d.error().message();
  for (int i = 0; i < 3; ++i) {
    Result<HttpResponse> r = d->client->Do(Context::Background(), Get(d->base, "k"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "b GET /k");
    EXPECT_EQ(r->status_text, "200 OK");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.handshakes(), 1);
  d->client->CloseIdleConnections();
  ASSERT_TRUE(d->client->Do(Context::Background(), Get(d->base, "k")).ok());
  EXPECT_EQ(server.connections(), 2);

  // Verification is the engine's too: another CA's certificate is refused.
  TestPKI other;
  FakeServer stranger(other.Issue({"127.0.0.1"}), Echo("x"));
  Result<DialResult> s = dial(Context::Background(), "fortanix", &tls_, {Local(stranger.port())});
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->client->Do(Context::Background(), Get(s->base, "k")).ok());
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(DialerTest, LosersNeverCarryARequest) {
  FakeServer a(cert_, Echo("a")), b(cert_, Echo("b"));
  for (int round = 0; round < 5; ++round) {
    Result<DialResult> d = dial(Context::Background(), "thales", &tls_, {Local(a.port()), Local(b.port())});
    ASSERT_TRUE(d.ok()) << d.error().message();
    ASSERT_TRUE(d->client->Do(Context::Background(), Get(d->base, "r")).ok());
    d->client->CloseIdleConnections();
  }
  EXPECT_EQ(a.requests().size() + b.requests().size(), 5u);
}

TEST_F(DialerTest, UnusedWinnerIsClosedWithTheIdleConnections) {
  FakeServer server(cert_, Echo("a"));
  Result<DialResult> d = dial(Context::Background(), "thales", &tls_,
                              {Local(testing::ClosedPort()), Local(server.port())});
  ASSERT_TRUE(d.ok());
  d->client->CloseIdleConnections();
  d->client->CloseIdleConnections();  // a second call finds nothing left
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DialerTest, AllEndpointsDown) {
  int p1 = testing::ClosedPort(), p2 = testing::ClosedPort();
  Result<DialResult> d = dial(Context::Background(), "fortanix", &tls_, {Local(p1), Local(p2)});
  ASSERT_FALSE(d.ok());
  const std::string& msg = d.error().message();
  EXPECT_EQ(msg.rfind("fortanix: failed to connect: 127.0.0.1:", 0), 0u) << msg;
  EXPECT_NE(msg.find(": dial tcp 127.0.0.1:"), std::string::npos) << msg;
  EXPECT_NE(msg.find("onnection refused"), std::string::npos) << msg;
}

// A listener whose connections complete in the kernel's backlog and then
// hear nothing, like a TLS peer that hangs.
class SilentListener : public test_support::SilentListener {
 public:
  SilentListener() {
    if (port() == 0) ADD_FAILURE() << "silent listener";
  }
};

TEST_F(DialerTest, RaceCoversTheTLSHandshake) {
  // Endpoints that connect at once but whose TLS fails (another CA's
  // certificate) or never answers lose to the healthy one.
  TestPKI other;
  FakeServer stranger(other.Issue({"127.0.0.1"}), Echo("x"));
  SilentListener silent;
  FakeServer server(cert_, Echo("b"));
  for (int round = 0; round < 3; ++round) {
    Result<DialResult> d = dial(Context::Background(), "fortanix", &tls_,
                                {Local(silent.port()), Local(stranger.port()), Local(server.port())});
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->base.String(), Local(server.port()));
    Result<HttpResponse> r = d->client->Do(Context::Background(), Get(d->base, "k"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "b GET /k");
    d->client->CloseIdleConnections();
  }
  // The winner's TLS session carried its first request: one handshake per
  // operation.
  EXPECT_EQ(server.handshakes(), 3);
  EXPECT_TRUE(stranger.requests().empty());

  // When no path completes, the race reports the first failure.
  Result<DialResult> bad = dial(Context::Background(), "fortanix", &tls_,
                                {Local(stranger.port()), Local(testing::ClosedPort())});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("fortanix: failed to connect: 127.0.0.1:", 0), 0u) << bad.error().message();
}

// nginx over TLS with HTTP/2 and HTTP/1.1, answering every request with its
// protocol and the serial number of its connection; not started (port 0)
// when nginx is missing.
class NginxServer {
 public:
  NginxServer(const ClientCertificate& cert) {
    if (::access(kNginx, X_OK) != 0 || dir_.path().empty()) return;
    const std::string& dir = dir_.path();
    test_support::WriteFile(dir_.Path("cert.pem"), testing::CertPEM(cert.leaf()));
    test_support::WriteFile(dir_.Path("key.pem"), testing::KeyPEM(cert.key.get()));
    // The port is picked before nginx binds it: another process may take it
    // in between, so a failed start is tried again on another.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
      int port = test_support::FreePort();
      std::string conf = dir_.Path("nginx.conf");
      test_support::WriteFile(
          conf, Format("daemon off; master_process off; worker_processes 1; pid %s/nginx.pid;\n"
                       "error_log %s/error.log;\n"
                       "events { worker_connections 64; }\n"
                       "http { access_log off; client_body_temp_path %s/body; proxy_temp_path %s/proxy;\n"
                       "  fastcgi_temp_path %s/fcgi; uwsgi_temp_path %s/uwsgi; scgi_temp_path %s/scgi;\n"
                       "  server { listen 127.0.0.1:%d ssl http2;\n"
                       "    ssl_certificate %s/cert.pem; ssl_certificate_key %s/key.pem;\n"
                       "    location / { default_type text/plain; return 200 \"$server_protocol $connection\"; } } }\n",
                       dir, dir, dir, dir, dir, dir, dir, port, dir, dir));
      const char* argv[] = {kNginx, "-p", dir.c_str(), "-c", conf.c_str(), nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      int rc = posix_spawn(&pid, kNginx, &fa, nullptr, const_cast<char* const*>(argv), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) return;
      pid_ = pid;
      if (WaitListening(port)) {
        port_ = port;
      } else {
        Stop();
      }
    }
  }
  ~NginxServer() { Stop(); }
  int port() const { return port_; }

  static constexpr const char* kNginx = "/usr/sbin/nginx";

 private:
  // Until the port takes connections, nginx exits or 10 s pass.
  bool WaitListening(int port) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      Result<std::unique_ptr<Conn>> c = DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(port));
      if (c.ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  test_support::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(DialerTest, EngineRaceCoversTheTLSHandshakeOnBothProtocols) {
  // On the HTTPS engine, an endpoint that accepts TCP but fails its TLS
  // handshake (another CA's certificate, or silence) loses the race too, and
  // the engine speaks the protocol the winner's session negotiated, with
  // nginx and with the engine's own server.
  SetClientFactory(nullptr);
  TestPKI other;
  FakeServer stranger(other.Issue({"127.0.0.1"}), Echo("x"));
  SilentListener silent;
  testing::EngineServer engine(cert_, Echo("b"));
  NginxServer nginx(*cert_);
  ASSERT_NE(nginx.port(), 0) << NginxServer::kNginx << " did not start; scripts/setup.sh installs it";
  // What served a reply: its protocol and its connection.
  struct Served {
    int proto_major;
    std::string conn;
  };
  struct Healthy {
    const char* name;
    int port;
    std::function<Served(const HttpResponse&)> served;
  };
  const Healthy servers[] = {
      {"nginx", nginx.port(),
       [](const HttpResponse& r) {
         size_t sp = r.body.find(' ');
         return Served{r.body.substr(0, sp) == "HTTP/2.0" ? 2 : r.body.substr(0, sp) == "HTTP/1.1" ? 1 : 0,
                       sp == std::string::npos ? "" : r.body.substr(sp + 1)};
       }},
      {"engine", engine.port(),
       [&engine](const HttpResponse&) {
         testing::EngineServer::Seen last = engine.requests().back();
         return Served{last.proto_major, last.remote};
       }},
  };
  struct Protocol {
    std::vector<std::string> alpn;
    int proto_major;
  };
  for (const Healthy& h : servers) {
    for (const Protocol& p : {Protocol{{}, 2}, Protocol{{"http/1.1"}, 1}}) {
      SCOPED_TRACE(std::string(h.name) + " HTTP/" + std::to_string(p.proto_major));
      TLSConfig tls = tls_;
      tls.next_protos = p.alpn;
      Result<DialResult> d = dial(Context::Background(), "fortanix", &tls,
                                  {Local(silent.port()), Local(stranger.port()), Local(h.port)});
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->base.String(), Local(h.port));
      std::vector<std::string> conns;
      for (int i = 0; i < 3; ++i) {
        if (i == 2) d->client->CloseIdleConnections();  // the next one needs a new session
        Result<HttpResponse> r = d->client->Do(Context::Background(), Get(d->base, "k"));
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->status, 200);
        Served s = h.served(*r);
        EXPECT_EQ(s.proto_major, p.proto_major) << r->body;
        conns.push_back(s.conn);
      }
      // The winner's session carried the first two requests; a new one the
      // third.
      EXPECT_EQ(conns[0], conns[1]);
      EXPECT_NE(conns[1], conns[2]);
    }
  }
  EXPECT_EQ(engine.requests().size(), 6u);
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(DialerTest, EndpointListErrorsNameTheBackend) {
  auto capture = std::make_shared<testing::LogCapture>(log::kLevelError);
  log::Default().Add(capture);
  Result<DialResult> e = dial(Context::Background(), "entrust", &tls_, {""});
  log::Default().Remove(capture);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "entrust: empty endpoint");
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"entrust: empty endpoint"});  // logged once
  Result<DialResult> f = dial(Context::Background(), "fortanix", &tls_, {});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "fortanix: missing endpoint");
}

TEST_F(DialerTest, ThroughProxies) {
  FakeServer a(cert_, Echo("a")), b(cert_, Echo("b"));
  auto proxy_cert = pki_.Issue({"127.0.0.1"});
  FakeConnectProxy plain;
  FakeConnectProxy tls_proxy(proxy_cert);
  FakeSocksProxy socks;
  FakeSocksProxy socks_auth(2, "al ice", "s3cret");
  struct Case {
    testing::FakeProxy* proxy;
    std::string url;
    std::string auth;  // what the proxy saw
  } cases[] = {
      {&plain, "http://127.0.0.1:" + std::to_string(plain.port()), ""},
      {&plain, "127.0.0.1:" + std::to_string(plain.port()), ""},
      {&plain, "http://u:pw@127.0.0.1:" + std::to_string(plain.port()), "Basic " + base64::EncodeStd("u:pw")},
      {&tls_proxy, "https://127.0.0.1:" + std::to_string(tls_proxy.port()), ""},
      {&socks, "socks5://127.0.0.1:" + std::to_string(socks.port()), ""},
      {&socks_auth, "socks5h://al%20ice:s3cret@127.0.0.1:" + std::to_string(socks_auth.port()), "al ice:s3cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    c.proxy->Resolve("kms-a.test:443", a.Address());
    c.proxy->Resolve("kms-b.test:443", b.Address());
    ProxySelector sel = ProxySelectorFromConfig({"", c.url, ""});
    for (std::vector<std::string> endpoints :
         {std::vector<std::string>{"https://kms-a.test"}, std::vector<std::string>{"kms-a.test", "kms-b.test"}}) {
      Result<std::vector<URL>> urls = parseEndpoints(endpoints);
      ASSERT_TRUE(urls.ok());
      Result<DialResult> d = connect(Context::Background(), &tls_, sel, *urls);
      ASSERT_TRUE(d.ok()) << d.error().message();
      Result<HttpResponse> r = d->client->Do(Context::Background(), Get(d->base, "p"));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body.substr(2), "GET /p");
      d->client->CloseIdleConnections();
    }
    ASSERT_FALSE(c.proxy->targets().empty());
    EXPECT_EQ(c.proxy->targets().front(), "kms-a.test:443");
    if (!c.auth.empty()) {
      ASSERT_FALSE(c.proxy->auth_headers().empty());
      EXPECT_EQ(c.proxy->auth_headers().back(), c.auth);
    }
  }
}

TEST_F(DialerTest, EngineRacesTLSSessionsThroughProxies) {
  // The raced TLS sessions reach the engine through every kind of tunnel,
  // also one inside a TLS session to the proxy, and carry HTTP/2.
  SetClientFactory(nullptr);
  testing::EngineServer a(cert_, Echo("a"));
  auto proxy_cert = pki_.Issue({"127.0.0.1"});
  FakeConnectProxy plain;
  FakeConnectProxy tls_proxy(proxy_cert);
  FakeSocksProxy socks;
  struct Case {
    testing::FakeProxy* proxy;
    std::string url;
  } cases[] = {
      {&plain, "http://127.0.0.1:" + std::to_string(plain.port())},
      {&tls_proxy, "https://127.0.0.1:" + std::to_string(tls_proxy.port())},
      {&socks, "socks5://127.0.0.1:" + std::to_string(socks.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    c.proxy->Resolve("kms-a.test:443", a.Address());
    c.proxy->Resolve("kms-b.test:443", "127.0.0.1:" + std::to_string(testing::ClosedPort()));
    Result<std::vector<URL>> urls = parseEndpoints({"kms-a.test", "kms-b.test"});
    ASSERT_TRUE(urls.ok());
    Result<DialResult> d = connect(Context::Background(), &tls_, ProxySelectorFromConfig({"", c.url, ""}), *urls);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->base.host, "kms-a.test");
    for (int i = 0; i < 2; ++i) {
      Result<HttpResponse> r = d->client->Do(Context::Background(), Get(d->base, "p"));
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body, "a GET /p");
    }
    d->client->CloseIdleConnections();
  }
  std::vector<testing::EngineServer::Seen> seen = a.requests();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& s : seen) EXPECT_EQ(s.proto_major, 2);
}

TEST_F(DialerTest, DialURLRunsTLSOverTheTunnel) {
  FakeServer server(cert_, Echo("a"));
  FakeConnectProxy tls_proxy(pki_.Issue({"127.0.0.1"}));
  tls_proxy.Resolve("kms-a.test:443", server.Address());
  dialer d(&tls_, ProxySelectorFromConfig({"", "https://127.0.0.1:" + std::to_string(tls_proxy.port()), ""}));
  d.set_http2(true);
  Result<URL> u = parseURL("kms-a.test");
  ASSERT_TRUE(u.ok());
  Result<std::unique_ptr<Conn>> c = d.dialURL(Context::Background(), "tcp", *u);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->NegotiatedProtocol(), "http/1.1");  // offered h2 first; this server has only HTTP/1.1
  ASSERT_FALSE((*c)->Write("GET /t HTTP/1.1\r\nHost: kms-a.test\r\n\r\n"));
  std::string got;
  uint8_t buf[512];
  while (got.find("a GET /t") == std::string::npos) {
    Result<size_t> n = (*c)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  (*c)->Close();
}

TEST_F(DialerTest, ProxyFailures) {
  FakeConnectProxy refusing(nullptr, "407 Proxy Authentication Required");
  FakeServer server(cert_, Echo("a"));
  FakeConnectProxy chatty(nullptr, "200 OK", "early bytes");
  chatty.Resolve("kms-a.test:443", server.Address());
  FakeSocksProxy wants_password(2), odd_method(1), none_acceptable(0xff), refused_target(0, "", "", 5);
  FakeSocksProxy wrong_password(2, "u", "right");
  auto at = [](const testing::FakeProxy& p, std::string scheme) {
    return scheme + "://127.0.0.1:" + std::to_string(p.port());
  };
  struct Case {
    std::string proxy;
    std::string endpoint;
    std::string error;
  } cases[] = {
      {"ftp://127.0.0.1:1", "kms-a.test", "unsupported proxy scheme \"ftp\""},
      {at(refusing, "http"), "kms-a.test",
       "proxy 127.0.0.1:" + std::to_string(refusing.port()) +
           ": CONNECT to kms-a.test:443 failed: 407 Proxy Authentication Required"},
      {at(chatty, "http"), "kms-a.test",
       "proxy 127.0.0.1:" + std::to_string(chatty.port()) + ": proxy sent data before the tunnel was used"},
      {at(wants_password, "socks5"), "kms-a.test",
       "proxy 127.0.0.1:" + std::to_string(wants_password.port()) +
           ": proxy chose an authentication method that was not offered"},
      {at(odd_method, "socks5"), "kms-a.test",
       "proxy 127.0.0.1:" + std::to_string(odd_method.port()) +
           ": proxy chose an authentication method that was not offered: 1"},
      {at(none_acceptable, "socks5"), "kms-a.test",
       "proxy 127.0.0.1:" + std::to_string(none_acceptable.port()) + ": no acceptable authentication methods"},
      {at(refused_target, "socks5"), "kms-a.test",
       "proxy 127.0.0.1:" + std::to_string(refused_target.port()) +
           ": CONNECT to kms-a.test:443 failed: connection refused"},
      {"socks5://u:wrong@127.0.0.1:" + std::to_string(wrong_password.port()), "kms-a.test",
       "proxy 127.0.0.1:" + std::to_string(wrong_password.port()) + ": SOCKS5 authentication failed"},
      {at(refused_target, "socks5"), std::string(300, 'h') + ".test",
       "proxy 127.0.0.1:" + std::to_string(refused_target.port()) + ": host name \"" + std::string(300, 'h') +
           ".test\" is too long"},
      {"http://[::1", "kms-a.test", "invalid proxy configuration: invalid proxy address \"http://[::1\": parse "
                                    "\"http://[::1\": missing ']' in host"},
      {"http://u:secret@[::1", "kms-a.test",
       "invalid proxy configuration: invalid proxy address \"http://u:xxxxx@[::1\": parse "
       "\"http://u:xxxxx@[::1\": missing ']' in host"},
      // A raw '/' in the password ends the authority early; still nothing
      // of the password shows.
      {"http://u:se/cret@proxy.test", "kms-a.test",
       "invalid proxy configuration: invalid proxy address \"http://u:xxxxx@proxy.test\": parse "
       "\"http://u:xxxxx@proxy.test\": invalid port after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    ProxySelector sel = ProxySelectorFromConfig({"", c.proxy, ""});
    Result<std::vector<URL>> urls = parseEndpoints({c.endpoint, "other.test"});
    ASSERT_TRUE(urls.ok());
    dialer d(&tls_, sel);
    Result<std::unique_ptr<Conn>> conn = d.dialEndpoint(Context::Background(), "tcp", (*urls)[0]);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), c.error);
  }
  // A TLS proxy is verified like an endpoint: another CA's certificate fails.
  TestPKI other;
  FakeConnectProxy stranger(other.Issue({"127.0.0.1"}));
  dialer via_stranger(&tls_, ProxySelectorFromConfig({"", "https://127.0.0.1:" + std::to_string(stranger.port()), ""}));
  Result<std::vector<URL>> one = parseEndpoints({"kms-a.test"});
  ASSERT_TRUE(one.ok());
  Result<std::unique_ptr<Conn>> refused = via_stranger.dialEndpoint(Context::Background(), "tcp", (*one)[0]);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("proxy 127.0.0.1:" + std::to_string(stranger.port()) +
                                                ": tls: failed to verify certificate: ",
                                            0),
            0u)
      << refused.error().message();
  EXPECT_TRUE(stranger.targets().empty());

  // Through dial the race error names the endpoint and the backend.
  SetEnvironmentProxyForTesting(ProxySelectorFromConfig({"", "ftp://127.0.0.1:1", ""}));
  Result<DialResult> r = dial(Context::Background(), "thales", &tls_, {"kms-a.test"});
  EXPECT_TRUE(r.ok());  // one endpoint: the client applies proxies per request
  Result<DialResult> m = dial(Context::Background(), "thales", &tls_, {"kms-a.test", "kms-a.test:443"});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message().rfind("thales: failed to connect: kms-a.test", 0), 0u) << m.error().message();
  EXPECT_NE(m.error().message().find("unsupported proxy scheme \"ftp\""), std::string::npos);
  SetEnvironmentProxyForTesting(nullptr);
}

TEST_F(DialerTest, SilentSocksProxyTimesOutAndIsClosed) {
  FakeSocksProxy silent(-1);
  ProxySelector sel = ProxySelectorFromConfig({"", "socks5://127.0.0.1:" + std::to_string(silent.port()), ""});
  dialer d(&tls_, sel);
  d.set_tunnel_timeout(Duration::Milliseconds(100));
  Result<URL> u = parseURL("kms-a.test");
  ASSERT_TRUE(u.ok());
  Result<std::unique_ptr<Conn>> conn = d.dialEndpoint(Context::Background(), "tcp", *u);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(),
            "proxy 127.0.0.1:" + std::to_string(silent.port()) + ": context deadline exceeded");
  EXPECT_TRUE(Is(conn.error(), kErrDeadlineExceeded));

  // A caller's cancellation ends the exchange the same way.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  d.set_tunnel_timeout(Duration::Seconds(10));
  Result<std::unique_ptr<Conn>> cancelled = d.dialEndpoint(ctx, "tcp", *u);
  t.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled)) << cancelled.error().message();
}

TEST(TLSConfigs, Defaults) {
  TestPKI pki;
  std::shared_ptr<X509_STORE> roots = pki.Roots();
  TLSConfig backend = BackendTLSConfig(roots.get());
  EXPECT_EQ(backend.roots.get(), roots.get());
  EXPECT_EQ(backend.next_protos, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(BackendTLSConfig(nullptr).roots, nullptr);
  // Filled only where the copy has none.
  TLSConfig c = newTLSConfig(&backend, "kms.test", false);
  EXPECT_EQ(c.server_name, "kms.test");
  EXPECT_EQ(c.next_protos, backend.next_protos);
  backend.server_name = "pinned.test";
  backend.next_protos.clear();
  c = newTLSConfig(&backend, "kms.test", false);
  EXPECT_EQ(c.server_name, "pinned.test");
  EXPECT_EQ(c.next_protos, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(newTLSConfig(nullptr, "h", true).next_protos, (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST(ProxySelection, NoProxyAndLoopback) {
  ProxySelector sel = ProxySelectorFromConfig({"http://hp:1", "hp2:2", "skip.example, .corp, 10.0.0.0/8, exact:8443"});
  struct Case {
    std::string url;
    std::string proxy;  // "" = direct
  } cases[] = {
      {"https://kms.example", "http://hp2:2"},
      {"http://kms.example", "http://hp:1"},
      {"https://localhost:1", ""},
      {"https://127.0.0.5", ""},
      {"https://[::1]:9", ""},
      {"https://skip.example", ""},
      {"https://a.skip.example", ""},
      {"https://noskip.example", "http://hp2:2"},
      {"https://x.corp", ""},
      {"https://corp", "http://hp2:2"},  // ".corp" names subdomains only, as for the engine's own client
      {"https://10.1.2.3", ""},
      {"https://exact:8443", ""},
      {"https://exact", "http://hp2:2"},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    Result<std::optional<URL>> p = sel(*u);
    ASSERT_TRUE(p.ok()) << c.url;
    EXPECT_EQ(p->has_value() ? (*p)->String() : "", c.proxy) << c.url;
  }
}

TEST(SocksReplyText, Codes) {
  EXPECT_EQ(socksReplyText(1), "general SOCKS server failure");
  EXPECT_EQ(socksReplyText(6), "TTL expired");
  EXPECT_EQ(socksReplyText(8), "address type not supported");
  EXPECT_EQ(socksReplyText(0), "unknown reply code 0");
  EXPECT_EQ(socksReplyText(9), "unknown reply code 9");
}

TEST_F(DialerTest, TLSVerificationIsNeverSkipped) {
  TestPKI other;
  FakeServer server(other.Issue({"127.0.0.1"}), Echo("x"));
  // The race covers the handshake, so its failure is the race's.
  Result<DialResult> d = dial(Context::Background(), "thales", &tls_, {Local(server.port()), Local(server.port()) + "/x"});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message().rfind("thales: failed to connect: 127.0.0.1:" + std::to_string(server.port()) +
                                          ": tls: failed to verify certificate: ",
                                      0),
            0u)
      << d.error().message();
  // A single endpoint's client verifies on its first request.
  Result<DialResult> one = dial(Context::Background(), "thales", &tls_, {Local(server.port())});
  ASSERT_TRUE(one.ok());
  Result<HttpResponse> r = one->client->Do(Context::Background(), Get(one->base, "p"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("tls: failed to verify certificate: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(server.requests().empty());

  // A name the certificate does not carry fails as well.
  FakeServer named(pki_.Issue({"other.test"}), Echo("x"));
  Result<DialResult> n = dial(Context::Background(), "thales", &tls_, {Local(named.port())});
  ASSERT_TRUE(n.ok());
  Result<HttpResponse> wrong = n->client->Do(Context::Background(), Get(n->base, "p"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "tls: failed to verify certificate: IP address mismatch");
}

}  // namespace
}  // namespace quarn::hsm
