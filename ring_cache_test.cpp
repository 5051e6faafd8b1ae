#include "ring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/commit.h"
#include "server_testing.h"

namespace quarn {
namespace {

struct CachedDB {
  RingCache cache;
  servertest::TestDB t{[this] {
    cache.Observe(t.db->Commit());
    return Error();
  }};
};

TEST(RingCache, KeepsARingUntilACommitTouchesIt) {
  CachedDB c;
  ASSERT_TRUE(c.t.CreateEnclave("e").ok());
  ASSERT_TRUE(c.t.AddKeyVersion("e", "k").ok());
  ASSERT_TRUE(c.t.AddKeyVersion("e", "other").ok());

  auto first = c.cache.Get(*c.t.db, "e", "k");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ((*first)->latest(), 1u);
  auto again = c.cache.Get(*c.t.db, "e", "k");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(c.cache.misses(), 1u);

  // A commit of another key leaves it; one of this key drops it.
  ASSERT_TRUE(c.t.AddKeyVersion("e", "other").ok());
  EXPECT_EQ(c.cache.Get(*c.t.db, "e", "k")->get(), first->get());
  ASSERT_TRUE(c.t.AddKeyVersion("e", "k").ok());
  auto rotated = c.cache.Get(*c.t.db, "e", "k");
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ((*rotated)->latest(), 2u);
  EXPECT_EQ(c.cache.misses(), 2u);

  ASSERT_TRUE(c.t.DeleteKey("e", "k").ok());
  auto gone = c.cache.Get(*c.t.db, "e", "k");
  EXPECT_EQ(gone.error().status(), 404);
}

TEST(RingCache, EnclaveChangesDropTheEnclavesRings) {
  CachedDB c;
  ASSERT_TRUE(c.t.CreateEnclave("e").ok());
  ASSERT_TRUE(c.t.CreateEnclave("e2").ok());
  ASSERT_TRUE(c.t.AddKeyVersion("e", "k").ok());
  ASSERT_TRUE(c.t.AddKeyVersion("e2", "k").ok());
  ASSERT_TRUE(c.cache.Get(*c.t.db, "e", "k").ok());
  ASSERT_TRUE(c.cache.Get(*c.t.db, "e2", "k").ok());
  ASSERT_EQ(c.cache.misses(), 2u);

  // The enclave goes and comes back under a new enclave key without the
  // key: the old ring must not be served.
  ASSERT_TRUE(c.t.DeleteEnclave("e").ok());
  ASSERT_TRUE(c.t.CreateEnclave("e").ok());
  EXPECT_EQ(c.cache.Get(*c.t.db, "e", "k").error().message(), "key does not exist");
  // "e2" was kept: an enclave name that extends another is not its prefix.
  ASSERT_TRUE(c.cache.Get(*c.t.db, "e2", "k").ok());
  EXPECT_EQ(c.cache.misses(), 3u);
}

TEST(RingCache, RingsLargerThanAShardAreNotKept) {
  CachedDB c;
  ASSERT_TRUE(c.t.CreateEnclave("e").ok());
  db::CreateSecretKeyRing big;
  big.msg().set_enclave("e");
  big.msg().set_name("big");
  for (uint32_t v = 1; v <= RingCache::kMaxVersionsPerShard + 1; ++v) {
    (*big.msg().mutable_versions())[v] = db::testing::NewVersion();
  }
  ASSERT_TRUE(c.t.db->Apply(big).ok());
  for (int i = 0; i < 2; ++i) {
    auto ring = c.cache.Get(*c.t.db, "e", "big");
    ASSERT_TRUE(ring.ok()) << ring.error().message();
    EXPECT_EQ((*ring)->size(), RingCache::kMaxVersionsPerShard + 1);
  }
  EXPECT_EQ(c.cache.misses(), 2u);
}

TEST(RingCache, UnreadableChangeDropsEverything) {
  CachedDB c;
  ASSERT_TRUE(c.t.CreateEnclave("e").ok());
  ASSERT_TRUE(c.t.AddKeyVersion("e", "k").ok());
  ASSERT_TRUE(c.cache.Get(*c.t.db, "e", "k").ok());
  db::Commit bad;
  bad.Type = db::kChangeCreateSecretKey;
  bad.Change = db::sharedChange(std::string("\x0a\x05" "ab", 4));  // a length past the end
  c.cache.Observe(bad);
  ASSERT_TRUE(c.cache.Get(*c.t.db, "e", "k").ok());
  EXPECT_EQ(c.cache.misses(), 2u);
  bad.Type = 99;
  bad.Change = db::sharedChange("");
  c.cache.Observe(bad);
  ASSERT_TRUE(c.cache.Get(*c.t.db, "e", "k").ok());
  EXPECT_EQ(c.cache.misses(), 3u);
}

// Readers race commits that rotate a key while each commit's drop sweeps
// every shard (everything, or the key's whole enclave) in place of the
// single drop: once a rotation has committed, no reader gets an older ring,
// cached or stored by a read that started before it.
TEST(RingCache, SweepsLeaveNoRingOlderThanTheCommit) {
  struct Sweep {
    const char* name;
    std::function<void(RingCache&)> run;
  } sweeps[] = {
      {"everything", [](RingCache& cache) { cache.Clear(); }},
      {"enclave",
       [](RingCache& cache) {
         db::Commit created;
         created.Type = db::kChangeCreateEnclave;
         created.Change = db::sharedChange(std::string("\x0a\x01" "e", 3));
         cache.Observe(created);
       }},
  };
  for (const Sweep& sweep : sweeps) {
    RingCache cache;
    servertest::TestDB t{[&] {
      sweep.run(cache);
      return Error();
    }};
    ASSERT_TRUE(t.CreateEnclave("e").ok());
    ASSERT_TRUE(t.AddKeyVersion("e", "k").ok());

    std::atomic<uint32_t> committed{1};
    std::atomic<bool> done{false};
    std::atomic<int> stale{0}, failed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        while (!done.load()) {
          const uint32_t floor = committed.load();
          Result<RingCache::Ring> ring = cache.Get(*t.db, "e", "k");
          if (!ring.ok()) {
            failed.fetch_add(1);
          } else if ((*ring)->latest() < floor) {
            stale.fetch_add(1);
          }
        }
      });
    }
    for (uint32_t v = 2; v <= 100; ++v) {
      Error err = t.AddKeyVersion("e", "k");
      EXPECT_FALSE(err) << err.message();
      if (err) break;
      committed.store(v);
    }
    done.store(true);
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(stale.load(), 0) << sweep.name;
    EXPECT_EQ(failed.load(), 0) << sweep.name;
  }
}

}  // namespace
}  // namespace quarn
