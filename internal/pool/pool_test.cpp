#include "internal/pool/pool.h"

#include <thread>

#include <gtest/gtest.h>

namespace quarn::pool {
namespace {

TEST(PoolTest, ClassSizes) {
  Pool p;
  struct Case {
    int64_t n;
    size_t cap;
  };
  const Case cases[] = {{1, 128}, {100, 128}, {128, 128}, {129, 1024}, {1024, 1024},
                        {1025, 8192}, {65537, 524288}, {524288, 524288}, {524289, 524289}};
  for (const auto& c : cases) {
    BufferPtr b = p.Get(c.n);
    EXPECT_EQ(b->capacity(), c.cap) << c.n;
    EXPECT_EQ(b->size(), c.cap) << c.n;
  }
}

TEST(PoolTest, ReusesAndKeepsLength) {
  Pool p;
  BufferPtr b = p.Get(100);
  b->resize(7);
  const Buffer* raw = b.get();
  p.Put(std::move(b));
  BufferPtr again = p.Get(50);
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->size(), 7u);  // callers reset the length themselves
}

TEST(PoolTest, GrownBufferIsFiledByItsCapacity) {
  Pool p;
  BufferPtr b = p.Get(1000);
  b->resize(3000);
  size_t cap = b->capacity();
  ASSERT_GT(cap, 1024u);
  p.Put(std::move(b));
  EXPECT_EQ(p.Get(2000)->capacity(), cap);  // from class 2, smaller than 8192
}

TEST(PoolTest, ZeroSizeAndLargeList) {
  Pool p;
  BufferPtr empty = p.Get(0);
  EXPECT_EQ(empty->capacity(), 0u);
  p.Put(std::move(empty));  // capacity 0 is never kept
  EXPECT_EQ(p.LargeCount(), 0u);

  p.Put(std::make_unique<Buffer>(16 << 20));  // above 8 MiB: dropped
  EXPECT_EQ(p.LargeCount(), 0u);
  for (int i = 0; i < 26; ++i) p.Put(std::make_unique<Buffer>(600000));
  EXPECT_EQ(p.LargeCount(), 25u);  // the 26th was dropped
  EXPECT_EQ(p.Get(0)->capacity(), 600000u);  // size 0 takes a waiting large buffer
  p.Put(BufferPtr());  // absent handle: nothing happens
}

TEST(PoolTest, OversizeCounterLimitsReuseOfBigBuffer) {
  Pool p;
  p.Put(std::make_unique<Buffer>(4 << 20));
  for (int i = 1; i <= 30; ++i) {
    BufferPtr b = p.Get(1 << 20);
    if (i <= 25) {
      EXPECT_EQ(b->capacity(), size_t{4} << 20) << i;
    } else if (i == 26) {
      EXPECT_EQ(b->capacity(), size_t{1} << 20) << i;
      // The big buffer was dropped; give back this one so the list is not empty.
    }
    p.Put(std::move(b));
  }
}

TEST(PoolTest, LargeBufferTooSmallIsReplaced) {
  Pool p;
  p.Put(std::make_unique<Buffer>(600000));
  EXPECT_EQ(p.Get(700000)->capacity(), 700000u);
}

TEST(PoolTest, ConcurrentUse) {
  Pool p;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 2000; ++i) {
        BufferPtr b = p.Get((i * 37 + t) % 700000);
        if (!b->empty()) (*b)[0] = 1;
        p.Put(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace quarn::pool
