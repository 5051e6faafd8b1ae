#include "internal/log/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quarn::log {
namespace {

Record Numbered(int thread, int seq) {
  // The message repeats the level's digits so that a torn copy shows.
  return Record(Time::Unix(seq), thread, std::string(64, static_cast<char>('a' + thread)) + std::to_string(seq));
}

std::vector<std::string> Messages(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.message);
  return out;
}

std::vector<Record> Plain(const std::vector<std::string>& messages) {
  std::vector<Record> out;
  for (const auto& m : messages) out.emplace_back(Time(), kLevelInfo, m);
  return out;
}

TEST(RingTest, OldestFirstAcrossWraps) {
  RecordRing ring;
  ring.Append(Record(Time(), 0, "lost"));  // no ring yet
  EXPECT_TRUE(ring.Snapshot().empty());

  ring.Reset(Plain({"g0", "g1", "g2"}), 10);
  for (int i = 0; i < 7; ++i) ring.Append(Record(Time(), 0, "a" + std::to_string(i)));
  EXPECT_EQ(Messages(ring.Snapshot()),
            (std::vector<std::string>{"g0", "g1", "g2", "a0", "a1", "a2", "a3", "a4", "a5", "a6"}));
  ring.Append(Record(Time(), 0, "a8"));
  ring.Append(Record(Time(), 0, "a9"));
  EXPECT_EQ(Messages(ring.Snapshot()),
            (std::vector<std::string>{"g2", "a0", "a1", "a2", "a3", "a4", "a5", "a6", "a8", "a9"}));
  // ...and another wrap later still returns the last ten in order of arrival.
  for (int i = 10; i < 25; ++i) ring.Append(Record(Time(), 0, "a" + std::to_string(i)));
  EXPECT_EQ(Messages(ring.Snapshot()),
            (std::vector<std::string>{"a15", "a16", "a17", "a18", "a19", "a20", "a21", "a22", "a23", "a24"}));

  // As many records as slots: full at once, the first given is replaced first.
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("g" + std::to_string(i));
  ring.Reset(Plain(ten), 10);
  EXPECT_EQ(Messages(ring.Snapshot()), ten);
  ring.Append(Record(Time(), 0, "new"));
  std::vector<std::string> want(ten.begin() + 1, ten.end());
  want.push_back("new");
  EXPECT_EQ(Messages(ring.Snapshot()), want);

  // More records than the minimum size: the ring grows to hold them all.
  ring.Reset(Plain({"x", "y", "z"}), 2);
  EXPECT_EQ(Messages(ring.Snapshot()), (std::vector<std::string>{"x", "y", "z"}));
  ring.Append(Record(Time(), 0, "w"));
  EXPECT_EQ(Messages(ring.Snapshot()), (std::vector<std::string>{"y", "z", "w"}));

  // Size 0 switches the ring off.
  ring.Reset({}, 0);
  ring.Append(Record(Time(), 0, "off"));
  EXPECT_TRUE(ring.Snapshot().empty());
}

TEST(RingTest, ConcurrentAppendsKeepOrderAndWholeRecords) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  constexpr size_t kSize = 64;  // wraps hundreds of times
  RecordRing ring;
  ring.Reset({}, kSize);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  auto check = [&](const std::vector<Record>& snap) {
    for (const Record& r : snap) {
      std::string want = Numbered(r.level, static_cast<int>(r.time.UnixSeconds())).message;
      if (r.message != want) torn.fetch_add(1);
    }
  };
  // Readers take snapshots while the appenders run.
  std::thread reader([&] {
    while (!done.load()) check(ring.Snapshot());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ring.Append(Numbered(t, i));
    });
  }
  for (auto& w : writers) w.join();
  done.store(true);
  reader.join();

  std::vector<Record> snap = ring.Snapshot();
  ASSERT_EQ(snap.size(), kSize);
  check(snap);
  EXPECT_EQ(torn.load(), 0);
  // Each thread's records appear in the order that it appended them.
  std::map<int, int64_t> last;
  for (const Record& r : snap) {
    auto [it, fresh] = last.emplace(r.level, r.time.UnixSeconds());
    if (!fresh) {
      EXPECT_GT(r.time.UnixSeconds(), it->second) << "thread " << r.level;
      it->second = r.time.UnixSeconds();
    }
  }
  // Appends after the storm continue oldest first.
  ring.Append(Numbered(0, 1000000));
  EXPECT_EQ(ring.Snapshot().back().time.UnixSeconds(), 1000000);
  EXPECT_EQ(ring.Snapshot().size(), kSize);
}

}  // namespace
}  // namespace quarn::log
