#include "internal/http/proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/http/client.h"
#include "internal/http/dial_internal.h"
#include "internal/http/testutil.h"

namespace quarn::http {
namespace {

using testing::ListenLoopback;
using testing::MakeCert;
using testing::TestServer;

TEST(Proxy, SelectionFromSettings) {
  struct Case {
    const char* name;
    ProxyEnv env;
    const char* url;
    const char* want;  // proxy host:port, "" for direct, "error" for a failure
  };
  // Each env holds the https proxy, the http proxy and the no_proxy list, in that order. A
  // no_proxy name matches whole labels: "example" covers kms.example, while "ms.example" ends
  // inside a label and leaves it proxied through p:1.
  const Case cases[] = {
      {"https uses HTTPS_PROXY", {"http://p:3128", "http://q:80", ""}, "https://kms.example:7373/", "p:3128"},
      {"http uses HTTP_PROXY", {"http://p:3128", "http://q:81", ""}, "http://kms.example/", "q:81"},
      {"no scheme means http", {"p:8080", "", ""}, "https://kms.example/", "p:8080"},
      {"default port of an http proxy", {"http://p", "", ""}, "https://kms.example/", "p:80"},
      {"unset is direct", {"", "", ""}, "https://kms.example/", ""},
      {"loopback name is never proxied", {"http://p:1", "", ""}, "https://localhost:7373/", ""},
      {"loopback v4 is never proxied", {"http://p:1", "", ""}, "https://127.0.0.9/", ""},
      {"loopback v6 is never proxied", {"http://p:1", "", ""}, "https://[::1]:7373/", ""},
      {"no_proxy exact", {"http://p:1", "", "other, kms.example"}, "https://kms.example/", ""},
      {"no_proxy domain", {"http://p:1", "", "example"}, "https://kms.example/", ""},
      {"no_proxy leading dot", {"http://p:1", "", ".example"}, "https://kms.example/", ""},
      {"no_proxy not a suffix match", {"http://p:1", "", "ms.example"}, "https://kms.example/", "p:1"},
      {"no_proxy star", {"http://p:1", "", "*"}, "https://kms.example/", ""},
      {"no_proxy cidr", {"http://p:1", "", "10.0.0.0/8"}, "https://10.1.2.3:7373/", ""},
      {"no_proxy cidr miss", {"http://p:1", "", "10.0.0.0/8"}, "https://11.1.2.3:7373/", "p:1"},
      {"no_proxy port", {"http://p:1", "", "kms.example:7373"}, "https://kms.example:7373/", ""},
      {"no_proxy other port", {"http://p:1", "", "kms.example:7373"}, "https://kms.example:443/", "p:1"},
      {"malformed proxy", {"http://p:notaport", "", ""}, "https://kms.example/", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u.ok());
    auto got = ProxyFromSettings(c.env)(*u);
    // Converted to a string so that the text is compared, not two pointers.
    if (std::string(c.want) == "error") {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find("invalid proxy configuration"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Success has two forms: an empty optional means a direct connection and is compared as "".
    EXPECT_EQ(got->has_value() ? (*got)->host_port() : "", c.want);
  }
}

TEST(Proxy, UrlParsing) {
  // One URL covers several rules: the scheme is lowercased but the user is not, %40 decodes to @,
  // host loses its brackets while host_port puts them back, and the fragment stays out of the
  // request target.
  auto u = ParseUrl("HTTPS://User:p%40ss@[::1]:8443/a/b?c=d#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "User");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->host_port(), "[::1]:8443");
  EXPECT_EQ(u->request_target(), "/a/b?c=d");
  EXPECT_EQ(ParseUrl("https://h")->request_target(), "/");
  // In turn: no scheme, a port above 65535, an unclosed bracket, and an escape that is not
  // hexadecimal.
  for (const char* bad : {"no-scheme", "https://h:99999/", "https://[::1/", "https://u:%zz@h/"}) {
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
  }
}

// A CONNECT proxy on loopback that tunnels every target to 127.0.0.1 at the
// target's port, or refuses with 407.
class TestProxy {
 public:
  // The thread starts last, because Run needs fd_ to be set.
  explicit TestProxy(bool refuse) : refuse_(refuse) {
    fd_ = ListenLoopback(16, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~TestProxy() {
    // Set first, so that the Splice loops end; the shutdown below makes the blocked accept in Run
    // fail.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Run is the one that adds to tunnels_, so it must have ended before the vector is walked.
    thread_.join();
    for (auto& t : tunnels_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Returns a copy of the latest request head, under the lock because Run replaces it on its own
  // thread.
  std::string request() {
    std::lock_guard<std::mutex> l(mu_);
    return request_;
  }

 private:
  void Run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // The head may arrive in pieces, so reading goes on until its blank line.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before any answer is sent, so a test that has its reply finds the request here.
        std::lock_guard<std::mutex> l(mu_);
        request_ = req;
      }
      if (refuse_) {
        const char* no = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
        (void)::send(c, no, std::strlen(no), MSG_NOSIGNAL);
        ::close(c);
        continue;
      }
      // "CONNECT " takes 8 characters, so "CONNECT kms.test:7373 HTTP/1.1" yields "kms.test:7373",
      // and the text after the last colon gives port 7373.
      std::string target = req.substr(8, req.find(' ', 8) - 8);
      uint16_t port = static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
      // Dialled before the 200 goes out, so the client hears of a tunnel only once its far end is
      // connected.
      auto up = DialTCP(Context::Background(), "127.0.0.1", port, Duration::Seconds(5), Duration());
      if (!up.ok()) {
        ::close(c);
        continue;
      }
      const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)::send(c, ok, std::strlen(ok), MSG_NOSIGNAL);
      // Takes the descriptor out of up, which ends with this iteration; Splice closes both
      // sockets.
      int u = up->Release();
      tunnels_.emplace_back([this, c, u] { Splice(c, u); });
    }
  }

  // Copies bytes both ways on one thread until either side ends or fails, or stop_ is set, then
  // closes both sockets.
  void Splice(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // The 50 ms limit lets an idle tunnel notice stop_.
      if (::poll(p, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; i++) {
        // Hang-ups and errors count too: the recv below then reports them.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = i == 0 ? a : b, to = i == 0 ? b : a;
        ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          // Nothing to read after all is not an end of stream, which is n == 0.
          if (n < 0 && errno == EAGAIN) continue;
          done = true;
        } else if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          // After a short send the rest of the buffer would be missing from the stream, so the
          // tunnel ends.
          done = true;
        }
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  bool refuse_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Belongs to Run until the destructor has joined thread_.
  std::vector<std::thread> tunnels_;
  std::mutex mu_;
  std::string request_;
};

// A TLS server with its own test certificate, which Config gives to clients as the CA to trust.
struct ProxyFixture {
  testing::TestCert cert = MakeCert("EC");
  std::unique_ptr<TestServer> server;
  ProxyFixture() {
    ServerTlsConfig tc;
    tc.certificate = cert.cert;
    ServerConfig cfg;
    cfg.tls = *ServerTlsContext::New(tc);
    // Echoes the requested host, so a test can see which name reached the server.
    cfg.handler = [](Request& req, ResponseWriter& w) { (void)w.Write("via " + req.host()); };
    server = std::make_unique<TestServer>(std::move(cfg));
  }
  ClientConfig Config() const {
    ClientConfig cc;
    cc.tls.ca_pem = cert.pem;
    return cc;
  }
  std::string url() const { return "https://kms.test:" + std::to_string(server->port()) + "/"; }
};

// Returns the whole body; a failed dial or tunnel comes back as the error of Do.
Result<std::string> Fetch(Client& c, const std::string& url) {
  ClientRequest req;
  req.url = url;
  QUARN_ASSIGN_OR_RETURN(auto resp, c.Do(Context::Background(), std::move(req)));
  return resp->ReadAll();
}

TEST(Proxy, TunnelsThroughConnect) {
  ProxyFixture f;
  TestProxy proxy(false);
  // Each round builds a new client, so HTTP/2 and HTTP/1.1 each open a tunnel of their own.
  for (bool h2 : {true, false}) {
    ClientConfig cc = f.Config();
    cc.http2 = h2;
    cc.proxy = ProxyFromSettings({"http://user:pw@127.0.0.1:" + std::to_string(proxy.port()), "", ""});
    auto c = std::move(*Client::New(cc));
    auto got = Fetch(*c, f.url());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "via kms.test:" + std::to_string(f.server->port()));
    std::string req = proxy.request();
    EXPECT_TRUE(req.starts_with("CONNECT kms.test:" + std::to_string(f.server->port()) + " HTTP/1.1\r\n")) << req;
    // The credentials are the base64 form of user:pw from the proxy URL.
    EXPECT_NE(req.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << req;
  }
}

TEST(Proxy, RefusedTunnelAndUnsupportedScheme) {
  ProxyFixture f;
  TestProxy proxy(true);
  ClientConfig cc = f.Config();
  cc.proxy = ProxyFromSettings({"http://127.0.0.1:" + std::to_string(proxy.port()), "", ""});
  auto c = std::move(*Client::New(cc));
  auto got = Fetch(*c, f.url());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": CONNECT to kms.test:" +
                                       std::to_string(f.server->port()) + " failed: 407 Proxy Authentication Required"),
            std::string::npos)
      << got.error().message();

  // The client is still built with this scheme; the fetch is what reports it.
  cc.proxy = ProxyFromSettings({"socks5://127.0.0.1:1080", "", ""});
  auto s = std::move(*Client::New(cc));
  got = Fetch(*s, f.url());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("unsupported proxy scheme \"socks5\""), std::string::npos);
}

TEST(Proxy, DialHookSuppliesTheConnection) {
  ProxyFixture f;
  // Atomic, so the count holds whichever thread runs the hook.
  std::atomic<int> calls{0};
  ClientConfig cc = f.Config();
  cc.proxy = ProxyFromSettings({"http://127.0.0.1:1", "", ""});  // hooked connections ignore it
  // The hook receives the name from the URL, not an address, and picks the address itself.
  cc.dial = [&](const Context& ctx, const std::string& host, uint16_t port) -> Result<OwnedFd> {
    calls++;
    EXPECT_EQ(host, "kms.test");
    return DialTCP(ctx, "127.0.0.1", port, Duration::Seconds(5), Duration());
  };
  auto c = std::move(*Client::New(cc));
  for (int i = 0; i < 3; i++) {
    auto got = Fetch(*c, f.url());
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
  EXPECT_EQ(calls.load(), 1);  // one pooled HTTP/2 connection

  // Needs a new client: the first one has a pooled connection and would not dial again.
  cc.dial = [](const Context&, const std::string&, uint16_t) -> Result<OwnedFd> { return Error::New("no route"); };
  auto failing = std::move(*Client::New(cc));
  auto got = Fetch(*failing, f.url());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("dial kms.test:" + std::to_string(f.server->port()) + ": no route"),
            std::string::npos)
      << got.error().message();
}

}  // namespace
}  // namespace quarn::http
