// Allocation failures inside the store come back as error values: no
// std::bad_alloc leaves its API, and the file stays sound. The test binary
// replaces the global allocator with one that can fail the n-th allocation
// of this thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "tarrow/errors.h"
#include "tarrow/internal/common/meta.h"
#include "tarrow/test_util.h"

namespace {

thread_local long t_fail_at = 0;  // 0: off; else the allocation that fails, counting from 1
thread_local long t_count = 0;
thread_local bool t_failed = false;

void* Allocate(size_t n) {
  if (t_fail_at != 0 && ++t_count == t_fail_at) {
    t_failed = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace quarn::tarrow {
namespace {

using testing::CheckText;
using testing::MustOpen;
using testing::TempDir;

// Fails the n-th allocation of this thread while it lives.
class FailAllocation {
 public:
  explicit FailAllocation(long n) {
    t_count = 0;
    t_failed = false;
    t_fail_at = n;
  }
  ~FailAllocation() { t_fail_at = 0; }
  static bool Failed() { return t_failed; }
};

// Keys and values made before any allocation may fail: only the store's
// own allocations are to fail.
struct Keys {
  std::vector<std::string> keys, nested;
  std::string value = std::string(300, 'v');
  Keys() {
    for (int i = 0; i < 2000; i++) {
      keys.push_back("k" + std::to_string(i));
      nested.push_back("n" + std::to_string(i));
    }
  }
};
const Keys& TestKeys() {
  static const Keys* keys = new Keys();
  return *keys;
}

Error Fill(DB& db, int from, int to) {
  // One captured reference keeps the std::function from allocating.
  struct {
    const Keys& k;
    int from, to;
  } a{TestKeys(), from, to};
  return db.Update([&a](Tx& tx) -> Error {
    QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
    QUARN_ASSIGN_OR_RETURN(Bucket * n, b->CreateBucketIfNotExists("nested"));
    for (int i = a.from; i < a.to; i++) {
      QUARN_RETURN_IF_ERROR(b->Put(a.k.keys[i], a.k.value));
      QUARN_RETURN_IF_ERROR(n->Put(a.k.nested[i], "x"));
    }
    return Error();
  });
}

int CountKeys(DB& db) {
  int n = 0;
  Error err = db.View([&](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("b");
    if (b == nullptr) return Error();
    return b->ForEach([&](std::string_view, std::optional<std::string_view> v) {
      if (v) n++;
      return Error();
    });
  });
  EXPECT_FALSE(err) << err.message();
  return n;
}

// Runs op with the n-th allocation failing, for n = 1, 2, ... until op runs
// through without meeting the failure; op sees whether it met one.
template <typename Op>
void EveryAllocationFails(Op op) {
  for (long n = 1;; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    bool failed;
    {
      FailAllocation fail(n);
      try {
      op(false);
    } catch (const std::bad_alloc&) {
      t_fail_at = 0;
      ADD_FAILURE() << "std::bad_alloc escaped";
    }
      failed = FailAllocation::Failed();
    }
    op(true);  // checks, without failures
    if (!failed || ::testing::Test::HasFailure()) break;
  }
}

// A writable open of a file stored without a free list computes the free
// pages from the tree and then stores the list: each allocation of that may
// fail, and the next open finds the file as it was.
TEST(AllocFailureTest, WritableOpenWithoutAStoredFreeList) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  {
    Options opts;
    opts.NoFreelistSync = true;
    auto db = MustOpen(path, opts);
    ASSERT_FALSE(Fill(*db, 0, 40));
  }
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EveryAllocationFails([&](bool checking) {
    if (checking) {
      Options ro;
      ro.ReadOnly = true;
      auto db = MustOpen(path, ro);
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(CountKeys(*db), 40);
      // Put the file without a free list back for the next round.
      db.reset();
      std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
      return;
    }
    auto db = DB::Open(path, 0600, nullptr);
    if (!db.ok()) {
      EXPECT_TRUE(FailAllocation::Failed()) << db.error().message();
    }
  });
}

// Commits, checks, snapshot streams and cursors under failing allocations.
TEST(AllocFailureTest, TransactionsGiveErrorsAndLeaveTheFileSound) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_FALSE(Fill(*db, 0, 20));
  TestKeys();
  int next = 20;
  EveryAllocationFails([&](bool checking) {
    if (checking) {
      if (db->Failed()) db = MustOpen(dir.File("a.db"));
      EXPECT_EQ(CheckText(*db), "");
      int keys = CountKeys(*db);
      EXPECT_TRUE(keys == next || keys == next + 10) << keys;
      next = keys;
      return;
    }
    Error err = Fill(*db, next, next + 10);
    if (err) {
      EXPECT_TRUE(FailAllocation::Failed()) << err.message();
    }
  });
  EveryAllocationFails([&](bool checking) {
    if (checking) return;
    auto tx = db->Begin(false);
    if (!tx.ok()) return;
    std::vector<Error> findings = (*tx)->Check();
    for (const Error& e : findings) EXPECT_TRUE(Is(e, kErrOutOfMemory)) << e.message();
    int64_t streamed = 0;
    auto r = (*tx)->WriteTo([&](std::span<const uint8_t> d) {
      streamed += static_cast<int64_t>(d.size());
      return Error();
    });
    if (r.ok()) {
      EXPECT_EQ(streamed, (*tx)->Size());
    }
    Bucket* b = (*tx)->Bucket("b");
    if (b != nullptr) {
      Cursor c = b->Cursor();
      for (auto kv = c.First(); kv.first; kv = c.Next()) {
      }
    }
    (void)(*tx)->Rollback();
  });
}

// The hostile file of the consistency check (a bucket's branch page that
// leads to itself twice), stored without a free list: a writable open
// fails cleanly however its allocations fail.
TEST(AllocFailureTest, HostileFileOpensWithAnErrorUnderFailingAllocations) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  Pgid root = 0;
  {
    auto db = MustOpen(path);
    ASSERT_FALSE(Fill(*db, 0, 5));
    ASSERT_FALSE(db->View([&](Tx& tx) {
      root = tx.Bucket("b")->Header().root;
      return Error();
    }));
  }
  ASSERT_GT(root, 0u);
  std::ifstream in(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto* data = reinterpret_cast<uint8_t*>(image.data());
  // The bucket's root becomes a branch page with two elements leading to itself.
  uint8_t* page = data + root * 4096;
  common::Page p(page, 4096);
  p.set_flags(common::kBranchPageFlag);
  p.set_count(2);
  for (int i = 0; i < 2; i++) {
    uint8_t* e = page + 16 + 16 * i;
    common::Store<uint32_t>(e, static_cast<uint32_t>(32 - 16 * i + i));
    common::Store<uint32_t>(e + 4, 1);
    common::Store<uint64_t>(e + 8, root);
    page[48 + i] = static_cast<uint8_t>('a' + i);
  }
  // Its current meta names no free-list page.
  common::Meta m0 = common::Meta::LoadFrom(data + 16), m1 = common::Meta::LoadFrom(data + 4096 + 16);
  common::Meta m = m0.txid > m1.txid ? m0 : m1;
  m.freelist = common::kPgidNoFreelist;
  m.checksum = m.Sum64();
  m.StoreTo(data + (m.txid % 2) * 4096 + 16);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << image;
  EveryAllocationFails([&](bool checking) {
    if (checking) return;
    auto db = DB::Open(path, 0600, nullptr);
    EXPECT_FALSE(db.ok());
  });
}

}  // namespace
}  // namespace quarn::tarrow
