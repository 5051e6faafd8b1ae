#include "kms/internal/https/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/http/conn.h"
#include "internal/http/conn_bridge.h"
#include "internal/http/testutil.h"
#include "kms/test_server.h"

namespace quarn::kms::https {
namespace {

using kms::testing::TestServer;

// A loopback proxy that speaks HTTP CONNECT or SOCKS5 (no authentication)
// and pipes each tunnel to the address the client named.
class TinyProxy {
 public:
  explicit TinyProxy(bool socks) : socks_(socks) {
    listen_fd_ = http::testing::ListenLoopback(16, &port_);
    EXPECT_GE(listen_fd_, 0);
    accept_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        auto client = std::make_shared<http::TCPConn>(fd);
        MutexLock lock(&mu_);
        conns_.push_back(client);
        threads_.emplace_back([this, client] { Serve(client); });
      }
    });
  }
  ~TinyProxy() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_.join();
    std::vector<std::thread> threads;
    {
      MutexLock lock(&mu_);
      for (auto& c : conns_) c->Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
  }
  std::string url() const { return (socks_ ? "socks5://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  int tunnels() const { return tunnels_.load(); }

 private:
  void Serve(std::shared_ptr<http::Conn> client) {
    std::string target;
    if (socks_) {
      uint8_t greet[3], req[4];
      if (http::ReadFull(client.get(), greet) || client->Write(std::string("\x05\x00", 2))) return;
      if (http::ReadFull(client.get(), req) || req[3] != 1) return;
      uint8_t addr[6];
      if (http::ReadFull(client.get(), addr)) return;
      target = std::to_string(addr[0]) + "." + std::to_string(addr[1]) + "." + std::to_string(addr[2]) + "." +
               std::to_string(addr[3]) + ":" + std::to_string(addr[4] << 8 | addr[5]);
    } else {
      std::string head;
      uint8_t c;
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (http::ReadFull(client.get(), std::span<uint8_t>(&c, 1))) return;
        head.push_back(static_cast<char>(c));
      }
      target = head.substr(8, head.find(' ', 8) - 8);  // "CONNECT host:port HTTP/1.1"
    }
    auto up = http::DialConn(Context::Background(), target);
    if (!up.ok()) return;
    std::shared_ptr<http::Conn> server = std::move(*up);
    {
      MutexLock lock(&mu_);
      conns_.push_back(server);
    }
    if (client->Write(socks_ ? std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10)
                             : std::string("HTTP/1.1 200 Connection established\r\n\r\n"))) {
      return;
    }
    tunnels_++;
    std::thread back([client, server] { http::PumpConn(server.get(), client.get()); });
    http::PumpConn(client.get(), server.get());
    back.join();
  }

  const bool socks_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> tunnels_{0};
  std::thread accept_;
  Mutex mu_;
  std::vector<std::shared_ptr<http::Conn>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

TEST(TransportTest, ThroughConnectAndSocksProxies) {
  TestServer server;
  static const http::testing::TestCert client_cert = http::testing::MakeCert("EC", "client");
  for (bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "socks5" : "connect");
    TinyProxy proxy(socks);
    TransportConfig tc;
    tc.tls.min_version = http::TlsVersion::kTLS13;
    tc.tls.ca_pem = server.ca_pem();
    tc.tls.certificate = client_cert.cert;
    // Loopback is never proxied by the environment's rules; this selector
    // sends everything through the proxy.
    tc.proxy = [u = proxy.url()](const http::Url&) -> Result<std::optional<http::Url>> {
      return std::optional<http::Url>(*http::ParseUrl(u));
    };
    auto transport = NewTransport(std::move(tc));
    ASSERT_TRUE(transport.ok());
    http::ClientRequest req;
    req.url = "https://" + server.host() + "/v1/health/live";
    auto resp = (*transport)->RoundTrip(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 200);
    EXPECT_EQ(proxy.tunnels(), 1);
  }
}

TEST(TransportTest, ProxyFailuresProvablyNeverSent) {
  TestServer server;
  TransportConfig tc;
  tc.tls.ca_pem = server.ca_pem();
  tc.proxy = [](const http::Url&) -> Result<std::optional<http::Url>> {
    return std::optional<http::Url>(*http::ParseUrl("ftp://127.0.0.1:1"));
  };
  auto transport = NewTransport(std::move(tc));
  ASSERT_TRUE(transport.ok());
  http::ClientRequest req;
  req.url = "https://" + server.host() + "/v1/health/live";
  auto resp = (*transport)->RoundTrip(Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("unsupported proxy scheme \"ftp\""), std::string::npos)
      << resp.error().message();
  EXPECT_TRUE(NeverSent(resp.error()));
}

}  // namespace
}  // namespace quarn::kms::https
