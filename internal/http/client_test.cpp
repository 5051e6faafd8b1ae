/*
 * Runs the client and server against each other over loopback with real sockets, threads and TLS.
 * Some tests go through Client::Do; others drive a raw socket or a hand-made OpenSSL session to
 * send bytes or pauses of their own choosing. ServerFixture supplies the server for these, and its
 * certificate must be trusted through ca_pem wherever a test completes a TLS handshake. Closes
 * that the server notices later are awaited with bounded polling.
 */
#include "internal/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/http/dial_internal.h"
#include "internal/http/testutil.h"

namespace quarn::http {
namespace {

using testing::ListenLoopback;
using testing::MakeCert;
using testing::TestServer;

// After the handshake only silence follows: about 100 ms without a frame triggers the ping, and
// another 100 ms without an answer fails the request. The 20 s context is a backstop, and looking
// for "ping timeout" in the message tells the two apart.
TEST(Client, PingNoticesAFrozenServer) {
  // A server that completes the handshake (ALPN h2) and then never answers.
  auto cert = MakeCert("EC");
  ServerTlsConfig tc;
  tc.certificate = cert.cert;
  auto tls = *ServerTlsContext::New(tc);
  uint16_t port;
  int lfd = ListenLoopback(4, &port);
  std::atomic<bool> stop{false};
  std::thread frozen([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(tls->native());
    SSL_set_fd(ssl, c);
    SSL_accept(ssl);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SSL_free(ssl);
    ::close(c);
  });
  ClientConfig cc;
  cc.tls.ca_pem = cert.pem;
  cc.read_idle_timeout = Duration::Milliseconds(100);
  cc.ping_timeout = Duration::Milliseconds(100);
  auto c = std::move(*Client::New(cc));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Duration::Seconds(20));
  ClientRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto resp = c->Do(ctx, std::move(req));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("ping timeout"), std::string::npos) << resp.error().message();
  stop = true;
  frozen.join();
  ::close(lfd);
  cancel();
}

// The default handler answers "ok", 100 ms late on /slow so that parallel requests overlap.
// `tweak` runs after the defaults are set, so it can replace the handler or change one setting and
// keep the rest.
struct ServerFixture {
  testing::TestCert cert = MakeCert("EC");
  std::unique_ptr<TestServer> server;
  explicit ServerFixture(std::function<void(ServerConfig&)> tweak = nullptr) {
    ServerTlsConfig tc;
    tc.certificate = cert.cert;
    ServerConfig cfg;
    cfg.tls = *ServerTlsContext::New(tc);
    cfg.handler = [](Request& req, ResponseWriter& w) {
      if (req.path() == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)w.Write("ok");
    };
    if (tweak) tweak(cfg);
    server = std::make_unique<TestServer>(std::move(cfg));
  }
};

// Reads from a raw connection until the peer closes it (or 10 s pass).
std::string ReadUntilClosed(int fd) {
  std::string out;
  char buf[1024];
  // 200 polls of at most 50 ms give the 10 s bound; a pass that receives data uses up one of them
  // too.
  for (int i = 0; i < 200; i++) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return out + "<still open>";
}

// Sends cleartext where the server expects a TLS handshake. With no session to encrypt it, the
// answer must be cleartext as well, so the raw socket is read directly.
TEST(Client, PlainHttpOnTheTlsPortGetsAReadableAnswer) {
  ServerFixture f;
  auto fd = DialTCP(Context::Background(), "127.0.0.1", f.server->port(), Duration::Seconds(5), Duration());
  ASSERT_TRUE(fd.ok());
  const char* req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd->get(), req, std::strlen(req), MSG_NOSIGNAL), static_cast<ssize_t>(std::strlen(req)));
  std::string got = ReadUntilClosed(fd->get());
  EXPECT_TRUE(got.starts_with("HTTP/1.0 400 Bad Request\r\n")) << got;
  EXPECT_NE(got.find("client sent HTTP request to HTTPS server"), std::string::npos) << got;
}

TEST(Client, MalformedRequestsGetAnErrorNotACrash) {
  ServerFixture f;
  const char* bad[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x04\x99\x00\x00\x00\x00\x00",
  };
  ClientTlsConfig tc;
  tc.ca_pem = f.cert.pem;
  tc.alpn = {"http/1.1"};
  auto tls = *ClientTlsContext::New(tc, false);
  for (size_t i = 0; i < std::size(bad); i++) {
    const char* req = bad[i];
    auto fd = DialTCP(Context::Background(), "127.0.0.1", f.server->port(), Duration::Seconds(5), Duration());
    ASSERT_TRUE(fd.ok());
    SSL* ssl = SSL_new(tls->native());
    ASSERT_FALSE(tls->Prepare(ssl, "127.0.0.1", "raw"));
    // Blocking for this simple exchange.
    int raw = fd->get();
    ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
    SSL_set_fd(ssl, raw);
    ASSERT_EQ(SSL_connect(ssl), 1);
    SSL_write(ssl, req, static_cast<int>(std::strlen(req)));
    // Reading goes on until SSL_read reports an end or an error, so each round also requires the
    // server to finish with the connection.
    std::string reply;
    char buf[1024];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    // Entries 0 and 1 fail while the header is parsed. In entry 2 the header is valid and only the
    // chunk size "zz" is wrong, so the handler may already have answered and the reply is not
    // checked.
    if (i < 2) {  // the header itself is bad
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request")) << reply;
    }
    // OpenSSL's error queue is per thread; entries left by the last SSL_read could be mistaken for
    // a failure of a later call.
    ERR_clear_error();
    SSL_free(ssl);
  }
  // The server still serves.
  ClientConfig cc;
  cc.tls.ca_pem = f.cert.pem;
  auto c = std::move(*Client::New(cc));
  ClientRequest ok;
  ok.url = f.server->url("/");
  auto r = c->Do(Context::Background(), std::move(ok));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*(*r)->ReadAll(), "ok");
}

// The header announces 5 bytes and the test holds them back until the interim reply arrives. The
// handler echoes the body, so "hello" in the final reply shows that the late bytes reached it.
TEST(Client, ExpectContinueIsAnswered) {
  ServerFixture f([](ServerConfig& cfg) {
    cfg.handler = [](Request& req, ResponseWriter& w) {
      auto body = req.ReadAll();
      (void)w.Write(body.ok() ? *body : "error");
    };
  });
  ClientTlsConfig tc;
  tc.ca_pem = f.cert.pem;
  tc.alpn = {"http/1.1"};
  auto tls = *ClientTlsContext::New(tc, false);
  auto fd = DialTCP(Context::Background(), "127.0.0.1", f.server->port(), Duration::Seconds(5), Duration());
  ASSERT_TRUE(fd.ok());
  int raw = fd->get();
  ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
  SSL* ssl = SSL_new(tls->native());
  ASSERT_FALSE(tls->Prepare(ssl, "127.0.0.1", "raw"));
  SSL_set_fd(ssl, raw);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string head = "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  SSL_write(ssl, head.data(), static_cast<int>(head.size()));
  char buf[1024];
  int n = SSL_read(ssl, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  SSL_write(ssl, "hello", 5);
  std::string reply;
  while (reply.find("hello") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
    reply.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  // The search starts at the blank line that ends the header, so only an echo in the body counts.
  EXPECT_NE(reply.find("hello", reply.find("\r\n\r\n")), std::string::npos) << reply;
  SSL_free(ssl);
}

// Not even a TLS handshake is started, so the limit must cover that phase too. An empty result
// means a close without a byte written.
TEST(Client, SilentConnectionIsClosedAfterTheHeaderTimeout) {
  ServerFixture f([](ServerConfig& cfg) { cfg.read_header_timeout = Duration::Milliseconds(100); });
  auto fd = DialTCP(Context::Background(), "127.0.0.1", f.server->port(), Duration::Seconds(5), Duration());
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(ReadUntilClosed(fd->get()), "");
}

// With HTTP/2 off, three overlapping requests need three connections. Afterwards the limit of 1
// leaves one idle and the other two are closed; CloseIdleConnections then brings the count to 0.
TEST(Client, IdleConnectionsAreLimitedPerHost) {
  ServerFixture f;
  ClientConfig cc;
  cc.tls.ca_pem = f.cert.pem;
  cc.http2 = false;
  cc.max_idle_per_host = 1;
  auto c = std::move(*Client::New(cc));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; i++) {
    ts.emplace_back([&] {
      ClientRequest req;
      req.url = f.server->url("/slow");
      auto r = c->Do(Context::Background(), std::move(req));
      if (r.ok() && (*r)->ReadAll().ok()) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 3);
  // The server sees a close only some time after the client made it, so the count is polled for up
  // to 200 x 10 ms = 2 s.
  for (int i = 0; i < 200 && f.server->server()->open_connections() > 1; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.server->server()->open_connections(), 1u);
  c->CloseIdleConnections();
  for (int i = 0; i < 200 && f.server->server()->open_connections() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.server->server()->open_connections(), 0u);
}

// Once a reply has been read to its end, its connection is idle on both
// protocols: closing the idle connections right then closes it, and the
// next request opens a new one.
TEST(Client, AConnectionIsIdleOnceItsReplyIsRead) {
  ServerFixture f([](ServerConfig& cfg) {
    cfg.handler = [](Request& req, ResponseWriter& w) { (void)w.Write(req.remote_address()); };
  });
  for (bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    ClientConfig cc;
    cc.tls.ca_pem = f.cert.pem;
    cc.http2 = h2;
    auto c = std::move(*Client::New(cc));
    std::string last;
    // Many rounds expose a race: if ReadAll returned before the connection counted as idle,
    // CloseIdleConnections would miss it and the next request would see the same address again.
    for (int i = 0; i < 100; i++) {
      ClientRequest req;
      req.url = f.server->url("/");
      auto r = c->Do(Context::Background(), std::move(req));
      ASSERT_TRUE(r.ok()) << r.error().message();
      auto body = (*r)->ReadAll();
      ASSERT_TRUE(body.ok());
      ASSERT_NE(*body, last) << "request " << i << " reused a connection closed as idle";
      last = *body;
      c->CloseIdleConnections();
    }
  }
}

// No server is needed. Port 1 on loopback is expected to refuse, so both of its URLs fail while
// connecting, before any certificate matters.
TEST(Client, RequestErrors) {
  ClientConfig cc;
  auto c = std::move(*Client::New(cc));
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1:1/", "unsupported protocol scheme \"ftp\""},
      {"http://127.0.0.1:1/", "connect"},
      {"https://127.0.0.1:1/", "connect"},
      {"not a url", "missing scheme"},
  };
  for (const Case& k : cases) {
    ClientRequest req;
    req.url = k.url;
    auto r = c->Do(Context::Background(), std::move(req));
    ASSERT_FALSE(r.ok()) << k.url;
    EXPECT_NE(r.error().message().find(k.want), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace quarn::http
