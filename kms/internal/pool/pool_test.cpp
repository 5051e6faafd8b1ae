/*
 * Checks how the pool sizes, reuses and refuses buffers. Get rounds a request up to a size class
 * but returns a buffer of exactly the requested size. Put files a buffer for reuse only when its
 * capacity equals a class. FreeCount shows what each class holds, and the last test runs both
 * calls from several threads on one pool.
 */
#include "kms/internal/pool/pool.h"

#include <thread>

#include <gtest/gtest.h>

namespace quarn::kms::pool {
namespace {

TEST(ClientPool, GetGivesTheClassCapacity) {
  Pool p;
  struct Case {
    int64_t n;
    size_t cap;
  };
  // A class's own size stays in that class and one byte more moves up: 128 gives 128, 129 gives
  // 1024. Past the largest class, 1048577 gets exactly its own capacity.
  for (Case c : {Case{0, 128}, Case{1, 128}, Case{128, 128}, Case{129, 1024}, Case{8192, 8192},
                 Case{65537, 1048576}, Case{1048576, 1048576}, Case{1048577, 1048577}}) {
    BufferPtr b = p.Get(c.n);
    EXPECT_EQ(b->size(), static_cast<size_t>(c.n)) << c.n;
    EXPECT_EQ(b->capacity(), c.cap) << c.n;
  }
}

TEST(ClientPool, ReusesClassBuffers) {
  Pool p;
  BufferPtr b = p.Get(100);
  const uint8_t* data = b->data();
  p.Put(std::move(b));
  EXPECT_EQ(p.FreeCount(0), 1u);
  BufferPtr again = p.Get(50);
  // An equal data pointer proves that the same allocation came back, now resized from 100 to 50.
  EXPECT_EQ(again->data(), data);
  EXPECT_EQ(again->size(), 50u);
  EXPECT_EQ(p.FreeCount(0), 0u);
}

TEST(ClientPool, PutKeepsOnlyExactClassCapacities) {
  Pool p;
  p.Put(nullptr);
  p.Put(std::make_unique<Buffer>());
  // A capacity between two classes would be filed under the larger class
  // and then handed out for sizes beyond what it holds.
  auto odd = std::make_unique<Buffer>();
  odd->reserve(1000);
  // Guards the setup: if the library rounded the reservation up to 1024, Put could rightly keep
  // this buffer.
  ASSERT_NE(odd->capacity(), 1024u);
  p.Put(std::move(odd));
  auto huge = std::make_unique<Buffer>(2 * 1048576);
  p.Put(std::move(huge));
  for (int cls = 0; cls < 5; ++cls) EXPECT_EQ(p.FreeCount(cls), 0u) << cls;

  BufferPtr b = p.Get(1024);
  // Get returned size 1024 at capacity 1024, so one more byte forces a reallocation.
  b->push_back(1);  // grows past its class
  p.Put(std::move(b));
  EXPECT_EQ(p.FreeCount(1), 0u);
  for (int64_t n : {int64_t{1}, int64_t{1024}, int64_t{1048576}}) {
    BufferPtr got = p.Get(n);
    EXPECT_GE(got->capacity(), static_cast<size_t>(n));
  }
}

TEST(ClientPool, ConcurrentUse) {
  Pool p;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 500; ++i) {
        int64_t n = (i * 37 + t * 101) % 70000;
        BufferPtr b = p.Get(n);
        ASSERT_EQ(b->size(), static_cast<size_t>(n));
        ASSERT_GE(b->capacity(), static_cast<size_t>(n));
        // A size of zero has no last byte, and n - 1 would index outside the buffer.
        if (n > 0) (*b)[n - 1] = 1;
        p.Put(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace quarn::kms::pool
