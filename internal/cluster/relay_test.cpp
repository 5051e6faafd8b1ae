// The test relay itself: bytes pass, are delayed, vanish in one direction
// only, or connections are dropped and refused.
#include "internal/cluster/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/cluster/cluster_testing.h"

namespace quarn::cluster::testing {
namespace {

// An echo server on loopback that counts the bytes it received.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof(buf), 0);
            if (n <= 0) break;
            received.fetch_add(static_cast<size_t>(n));
            (void)!::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port = 0;
  std::atomic<size_t> received{0};

 private:
  int fd_ = -1;
  std::thread thread_;
};

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  return fd;
}

// What arrives within `ms`: the text, or "<closed>" when the peer closed.
std::string ReadFor(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return "";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  if (n <= 0) return "<closed>";
  return std::string(buf, static_cast<size_t>(n));
}

TEST(RelayTest, Modes) {
  Echo echo;
  auto relay = Relay::New(echo.port);
  ASSERT_TRUE(relay.ok());
  Relay& r = **relay;
  int fd = Connect(r.port());
  ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
  EXPECT_EQ(ReadFor(fd, 5000), "ping");

  // Replies vanish while requests still arrive.
  r.Set(Relay::Mode::kBlackhole, Relay::Direction::kFromTarget);
  size_t before = echo.received.load();
  ASSERT_EQ(::send(fd, "lost", 4, 0), 4);
  ASSERT_TRUE(Eventually([&] { return echo.received.load() == before + 4; }));
  EXPECT_EQ(ReadFor(fd, 100), "");

  // Delayed, then passed again.
  r.Set(Relay::Mode::kDelay, Relay::Direction::kBoth, Duration::Milliseconds(5));
  ASSERT_EQ(::send(fd, "slow", 4, 0), 4);
  EXPECT_EQ(ReadFor(fd, 5000), "slow");
  r.Heal();

  // Dropped: open connections close and new ones are refused until healed.
  r.Set(Relay::Mode::kDrop);
  EXPECT_EQ(ReadFor(fd, 5000), "<closed>");
  ::close(fd);
  fd = Connect(r.port());
  EXPECT_EQ(ReadFor(fd, 5000), "<closed>");
  ::close(fd);
  r.Heal();
  fd = Connect(r.port());
  ASSERT_EQ(::send(fd, "back", 4, 0), 4);
  EXPECT_EQ(ReadFor(fd, 5000), "back");
  ::close(fd);
}

}  // namespace
}  // namespace quarn::cluster::testing
