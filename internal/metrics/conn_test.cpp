#include "internal/metrics/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/base/format.h"
#include "internal/http/client.h"
#include "internal/http/testutil.h"
#include "internal/metrics/metrics.h"

namespace quarn::metrics {
namespace {

// A loopback TCP listener that accepts one connection at a time.
class TcpListener {
 public:
  TcpListener() : fd_(http::testing::ListenLoopback(16, &port_)) { EXPECT_GE(fd_, 0); }
  ~TcpListener() { ::close(fd_); }
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  std::string address() const { return Format("127.0.0.1:%d", port_); }

 private:
  uint16_t port_ = 0;
  int fd_ = -1;
};

struct Figures {
  double total, open, recv, send;
  uint64_t lifetimes;
};

Figures Read(Metrics& m, std::string_view io) {
  (void)m.Expose();  // samples the open connections
  return {m.ConnTotal->With({io})->Value(), m.ConnOpen->With({io})->Value(), m.ConnBytes->With({"recv"})->Value(),
          m.ConnBytes->With({"send"})->Value(), m.ConnDuration->With({io})->Read().count};
}

void WriteAll(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }
void ReadExactly(int fd, size_t n) {
  std::string buf(n, '\0');
  size_t have = 0;
  while (have < n) {
    ssize_t got = ::read(fd, buf.data() + have, n - have);
    ASSERT_GT(got, 0);
    have += static_cast<size_t>(got);
  }
}

TEST(ConnTest, DialledConnectionCountsBytesAndClosesOnce) {
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok());
  Dialer dialer(**m);
  TcpListener lis;
  auto dialed = dialer.DialContext(Context::Background(), "tcp", lis.address());
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  int peer = lis.Accept();
  ASSERT_GE(peer, 0);

  Figures f = Read(**m, "out");
  EXPECT_EQ(f.total, 1);
  EXPECT_EQ(f.open, 1);

  WriteAll(dialed->fd.get(), std::string(1000, 'a'));
  ReadExactly(peer, 1000);
  WriteAll(peer, std::string(300, 'b'));
  ReadExactly(dialed->fd.get(), 300);
  // The kernel counts what the peer acknowledged; poll until it has.
  for (int i = 0; i < 1000 && Read(**m, "out").send < 1000; ++i) ::usleep(1000);
  f = Read(**m, "out");
  EXPECT_EQ(f.recv, 300);
  EXPECT_EQ(f.send, 1000);

  dialed->conn->Close();
  dialed->conn->Close();
  dialed->conn.reset();
  f = Read(**m, "out");
  EXPECT_EQ(f.open, 0);
  EXPECT_EQ(f.lifetimes, 1u);
  EXPECT_EQ(f.total, 1);
  ::close(peer);
}

TEST(ConnTest, FailedDialCountsNothing) {
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok());
  Dialer dialer(**m);
  std::string addr;
  {
    TcpListener gone;  // closed again: nothing listens on its port
    addr = gone.address();
  }
  EXPECT_FALSE(dialer.DialContext(Context::Background(), "tcp", addr).ok());
  EXPECT_FALSE(dialer.DialContext(Context::Background(), "udp", addr).ok());
  EXPECT_FALSE(dialer.DialContext(Context::Background(), "tcp", "127.0.0.1").ok());
  EXPECT_FALSE(dialer.DialContext(Context::Background(), "tcp", "127.0.0.1:99999").ok());
  Figures f = Read(**m, "out");
  EXPECT_EQ(f.total, 0);
  EXPECT_EQ(f.open, 0);
}

TEST(ConnTest, UnownedConnectionIsCountedOutOnceItsSocketIsGone) {
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok());
  Dialer dialer(**m);
  TcpListener lis;
  http::DialFunc dial = dialer.Func();
  auto fd = dial(Context::Background(), "127.0.0.1", static_cast<uint16_t>(std::stoi(lis.address().substr(10))));
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  int peer = lis.Accept();
  EXPECT_EQ(Read(**m, "out").open, 1);

  // The descriptor is closed and its number taken by another socket: the
  // connection still counts as closed.
  const int number = fd->Release();
  ::close(number);
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::dup2(other, number), number);
  Figures f = Read(**m, "out");
  EXPECT_EQ(f.open, 0);
  EXPECT_EQ(f.lifetimes, 1u);
  ::close(number);
  ::close(other);
  ::close(peer);
}

TEST(ConnTest, ListenerCountsAcceptedConnections) {
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok());
  Listener listener(**m);
  TcpListener lis;
  Dialer dialer(**m);
  auto c1 = dialer.DialContext(Context::Background(), "tcp", lis.address());
  ASSERT_TRUE(c1.ok());
  const int accepted = lis.Accept();
  auto in = listener.Accepted(accepted);
  Figures f = Read(**m, "in");
  EXPECT_EQ(f.total, 1);
  EXPECT_EQ(f.open, 1);
  in.reset();
  f = Read(**m, "in");
  EXPECT_EQ(f.open, 0);
  EXPECT_EQ(f.lifetimes, 1u);
  EXPECT_EQ(Read(**m, "out").open, 1);
  ::close(accepted);
}

// A connection released while an exposition samples it is counted to its
// end: the release closes it, not the sampler's last reference, which may
// go only after the socket has closed.
TEST(ConnTest, ReleaseDuringAnExpositionCountsEveryByte) {
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok());
  Listener listener(**m);
  TcpListener lis;
  const auto port = static_cast<uint16_t>(std::stoi(lis.address().substr(10)));
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop.load()) (void)(*m)->Expose();
  });
  constexpr int kConns = 300;
  const std::string payload(1000, 'b');
  for (int i = 0; i < kConns; ++i) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int accepted = lis.Accept();
    std::shared_ptr<Conn> in = listener.Accepted(accepted);
    WriteAll(client, payload);
    ReadExactly(accepted, payload.size());
    in.reset();  // as the server does, just before the socket closes
    ::close(accepted);
    ::close(client);
  }
  stop = true;
  sampler.join();
  EXPECT_EQ(Read(**m, "in").recv, static_cast<double>(kConns * payload.size()));
}

// The engine's server hands each accepted socket to the listener's counter
// and releases it just before the socket closes: lifetime and bytes are
// counted to the end.
TEST(ConnTest, ServerConnectionsCountedThroughTheEngine) {
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok());
  Listener listener(**m);
  auto cert = http::testing::MakeCert("EC");
  http::ServerConfig cfg = http::testing::QuietServerConfig(cert);
  cfg.handler = [](http::Request& r, http::ResponseWriter& w) {
    (void)r.ReadAll();
    (void)w.Write(std::string(20000, 'r'));
  };
  cfg.on_connection = [&listener](int fd) -> std::shared_ptr<void> { return listener.Accepted(fd); };
  http::testing::TestServer server(std::move(cfg));

  for (bool h2 : {true, false}) {
    {
      http::ClientConfig cc;
      cc.http2 = h2;
      cc.tls.ca_pem = cert.pem;
      auto client = std::move(*http::Client::New(std::move(cc)));
      http::ClientRequest req;
      req.method = "POST";
      req.url = server.url("/");
      req.body = std::string(50000, 'q');
      auto resp = client->Do(Context::Background(), std::move(req));
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      ASSERT_TRUE((*resp)->ReadAll().ok());
    }  // the client and its connection go away
    // The server notices the close on its own loop: poll, bounded.
    for (int i = 0; i < 5000 && Read(**m, "in").open != 0; ++i) ::usleep(1000);
  }
  Figures f = Read(**m, "in");
  EXPECT_EQ(f.total, 2);
  EXPECT_EQ(f.open, 0);
  EXPECT_EQ(f.lifetimes, 2u);
  EXPECT_GT(f.recv, 100000);  // both request bodies and the handshakes
  EXPECT_GT(f.send, 40000);   // both replies
}

TEST(ConnTest, ClosedUnownedConnectionsAreForgottenWithoutExpositions) {
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok());
  Dialer dialer(**m);
  TcpListener lis;
  http::DialFunc dial = dialer.Func();
  const auto port = static_cast<uint16_t>(std::stoi(lis.address().substr(10)));
  for (int i = 0; i < 300; ++i) {
    auto fd = dial(Context::Background(), "127.0.0.1", port);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ::close(lis.Accept());
  }  // each descriptor closed again
  // The sweeps on the way counted most of them out already.
  EXPECT_GE((*m)->ConnDuration->With({"out"})->Read().count, 200u);
  EXPECT_EQ(Read(**m, "out").open, 0);
}

// A server that restarts makes a new Metrics while connections of the old
// one are still closing: they count into series that stay alive.
TEST(ConnTest, ConnectionsAndCountersMayOutliveTheMetrics) {
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok());
  auto listener = std::make_unique<Listener>(**m);
  auto dialer = std::make_unique<Dialer>(**m);
  TcpListener lis;
  auto out = dialer->DialContext(Context::Background(), "tcp", lis.address());
  ASSERT_TRUE(out.ok());
  const int accepted = lis.Accept();
  std::shared_ptr<Conn> in = listener->Accepted(accepted);
  m->reset();
  EXPECT_TRUE(in->Sample());
  in->Close();
  out->conn.reset();
  listener.reset();
  dialer.reset();
  ::close(accepted);
}

}  // namespace
}  // namespace quarn::metrics
