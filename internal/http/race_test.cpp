#include "internal/http/race.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarn::http {
namespace {

// A connected stream for a fake dial, and whether it was closed.
struct Fake {
  std::unique_ptr<Conn> conn;
  int peer = -1;
  Fake() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    conn = std::make_unique<TCPConn>(sv[0]);
    peer = sv[1];
  }
  ~Fake() { ::close(peer); }
  // Whether our end was shut: the peer then reads the end of the stream.
  bool closed() const {
    char c;
    return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
  }
};

std::string Name(size_t i) { return "t" + std::to_string(i); }

TEST(RaceDials, TheFirstWholePathWinsAndTheOthersEnd) {
  std::vector<Fake> fakes(3);
  std::atomic<int> ended{0};
  // t0 fails, t1 waits until the race is decided (its context ends), t2
  // wins once t0 has failed.
  std::atomic<bool> t0_done{false};
  auto dial = [&](const Context& ctx, size_t i) -> Result<std::unique_ptr<Conn>> {
    struct End {
      std::atomic<int>* n;
      ~End() { n->fetch_add(1); }
    } end{&ended};
    if (i == 0) {
      t0_done = true;
      return Error::New("bad certificate");
    }
    if (i == 1) {
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return ctx.Err();
    }
    while (!t0_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::move(fakes[2].conn);
  };
  Result<RaceWinner> w = RaceDials(Context::Background(), 3, dial, Name);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(w->index, 2u);
  EXPECT_EQ(ended.load(), 3);  // every task ended before the race returned
  EXPECT_FALSE(fakes[2].closed());
}

TEST(RaceDials, LateSuccessesAreClosedAndFailuresReportTheFirst) {
  std::vector<Fake> fakes(4);
  // t0 wins at once; the others succeed only once the race has ended them,
  // so their connections arrive late.
  auto dial = [&](const Context& ctx, size_t i) -> Result<std::unique_ptr<Conn>> {
    if (i != 0) {
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::move(fakes[i].conn);
  };
  Result<RaceWinner> w = RaceDials(Context::Background(), 4, dial, Name);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->index, 0u);
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(fakes[i].closed()) << i;

  std::atomic<bool> t1_returned{false};
  auto failing = [&](const Context&, size_t i) -> Result<std::unique_ptr<Conn>> {
    // Completion order t1, t0: t1's error is the first. Nothing shows when
    // t1's error is recorded, so t0 leaves it ample time after t1 returned.
    if (i == 0) {
      while (!t1_returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } else {
      t1_returned = true;
    }
    return Error::New("refused " + std::to_string(i));
  };
  Result<RaceWinner> none = RaceDials(Context::Background(), 2, failing, Name);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "t1: refused 1");
}

}  // namespace
}  // namespace quarn::http
