#include "internal/http/conn_bridge.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace quarn::http {
namespace {

// A stream that is no TCPConn (like a TLS session), over one end of a
// socket pair whose other end plays the remote peer.
class WrappedConn final : public Conn {
 public:
  explicit WrappedConn(int fd) : inner_(fd) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return inner_.Read(buf); }
  using Conn::Write;
  Error Write(std::span<const uint8_t> data) override { return inner_.Write(data); }
  Error WaitReadable() override { return inner_.WaitReadable(); }
  void SetDeadline(Clock::time_point d) override { inner_.SetDeadline(d); }
  void Close() override { inner_.Close(); }
  int fd() const override { return inner_.fd(); }

 private:
  TCPConn inner_;
};

struct Peer {
  int remote = -1;  // the far peer's socket
  std::unique_ptr<Conn> stream;
  Peer() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    remote = sv[0];
    stream = std::make_unique<WrappedConn>(sv[1]);
  }
  ~Peer() { ::close(remote); }
};

// Reads up to `n` bytes within a bounded wait; "" at the end of the stream.
std::string ReadSome(int fd, size_t n) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return "<timeout>";
  std::string out(n, '\0');
  ssize_t got = ::read(fd, out.data(), n);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

bool WaitIdle(const ConnBridges& b) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (b.active() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ConnBridges, CarriesBytesBothWaysAndEndsWithEitherSide) {
  ConnBridges bridges;
  Peer peer;
  Result<OwnedFd> fd = bridges.ToFd(std::move(peer.stream));
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ASSERT_EQ(::write(fd->get(), "ping", 4), 4);
  EXPECT_EQ(ReadSome(peer.remote, 16), "ping");
  ASSERT_EQ(::write(peer.remote, "pong", 4), 4);
  EXPECT_EQ(ReadSome(fd->get(), 16), "pong");
  EXPECT_EQ(bridges.active(), 1u);

  // The descriptor's owner closing it ends the bridge and the stream.
  OwnedFd gone = std::move(*fd);
  gone = OwnedFd();
  EXPECT_EQ(ReadSome(peer.remote, 16), "");
  EXPECT_TRUE(WaitIdle(bridges));

  // So does the remote end.
  Peer other;
  Result<OwnedFd> fd2 = bridges.ToFd(std::move(other.stream));
  ASSERT_TRUE(fd2.ok());
  ::shutdown(other.remote, SHUT_RDWR);
  EXPECT_EQ(ReadSome(fd2->get(), 16), "");
  EXPECT_TRUE(WaitIdle(bridges));
}

TEST(ConnBridges, ClosingTheSetEndsEveryBridge) {
  auto bridges = std::make_unique<ConnBridges>();
  Peer a, b;
  Result<OwnedFd> fa = bridges->ToFd(std::move(a.stream));
  Result<OwnedFd> fb = bridges->ToFd(std::move(b.stream));
  ASSERT_TRUE(fa.ok() && fb.ok());
  EXPECT_EQ(bridges->active(), 2u);
  // Neither side has closed; the set's owner going away ends both bridges
  // (and joins their pumps before it returns).
  bridges.reset();
  EXPECT_EQ(ReadSome(fa->get(), 16), "");
  EXPECT_EQ(ReadSome(b.remote, 16), "");

  ConnBridges closed;
  closed.Close();
  Peer c;
  EXPECT_FALSE(closed.ToFd(std::move(c.stream)).ok());
}

TEST(ConnBridges, PlainTCPGivesUpItsOwnSocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ConnBridges bridges;
  Result<OwnedFd> fd = bridges.ToFd(std::make_unique<TCPConn>(sv[1]));
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(fd->get(), sv[1]);
  EXPECT_EQ(bridges.active(), 0u);
  ::close(sv[0]);
}

}  // namespace
}  // namespace quarn::http
