// The consistency check against files damaged on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "tarrow/errors.h"
#include "tarrow/internal/common/meta.h"
#include "tarrow/test_util.h"

namespace quarn::tarrow {
namespace {

using common::Load;
using common::Meta;
using common::Page;
using common::Store;
using testing::CheckText;
using testing::MustOpen;
using testing::TempDir;

class CheckTest : public ::testing::Test {
 protected:
  // A file with bucket "b" holding a few keys in its own page, and some
  // free pages.
  void SetUp() override {
    path_ = dir_.File("c.db");
    auto db = MustOpen(path_);
    ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
      QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
      for (int i = 0; i < 5; i++) QUARN_RETURN_IF_ERROR(b->Put("k" + std::to_string(i), std::string(300, 'v')));
      return Error();
    }));
    for (int i = 0; i < 3; i++) {
      ASSERT_FALSE(db->Update([](Tx& tx) { return tx.Bucket("b")->Put("k0", "again"); }));
    }
    ASSERT_EQ(CheckText(*db), "");
    ASSERT_FALSE(db->View([&](Tx& tx) {
      root_ = tx.Bucket("b")->Header().root;
      return Error();
    }));
    db.reset();
    std::ifstream in(path_, std::ios::binary);
    data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Meta CurrentMeta() {
    Meta a = Meta::LoadFrom(&data_[16]), b = Meta::LoadFrom(&data_[4096 + 16]);
    return a.txid > b.txid ? a : b;
  }
  uint8_t* PageAt(Pgid id) { return &data_[id * 4096]; }
  std::string CheckDamaged() {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
    out.close();
    Options ro;
    ro.ReadOnly = true;
    auto db = MustOpen(path_, ro);
    return db ? CheckText(*db) : "open failed";
  }

  TempDir dir_;
  std::string path_;
  std::vector<uint8_t> data_;
  Pgid root_ = 0;
};

TEST_F(CheckTest, PageMissingFromTheFreeList) {
  Page fl(PageAt(CurrentMeta().freelist), 4096);
  ASSERT_GT(fl.count(), 0);
  Pgid dropped = Load<uint64_t>(PageAt(fl.id()) + 16 + 8 * (fl.count() - 1));
  fl.set_count(static_cast<uint16_t>(fl.count() - 1));
  EXPECT_NE(CheckDamaged().find("page " + std::to_string(dropped) + ": unreachable unfreed"), std::string::npos);
}

TEST_F(CheckTest, ReachablePageInTheFreeList) {
  Page fl(PageAt(CurrentMeta().freelist), 4096);
  ASSERT_GT(fl.count(), 0);
  Store<uint64_t>(PageAt(fl.id()) + 16, root_);
  EXPECT_NE(CheckDamaged().find("page " + std::to_string(root_) + ": reachable freed"), std::string::npos);
}

TEST_F(CheckTest, EqualKeysInALeaf) {
  Page leaf(PageAt(root_), 4096);
  ASSERT_TRUE(leaf.IsLeaf());
  // Make key 1 ("k1") equal to key 0 ("k0").
  uint8_t* e1 = PageAt(root_) + 16 + 16;
  PageAt(root_)[16 + 16 + Load<uint32_t>(e1 + 4) + 1] = '0';
  EXPECT_NE(CheckDamaged().find("key[1]=(hex)6b30 on leaf page(" + std::to_string(root_) +
                                ") needs to be > (found =) than previous element (hex)6b30"),
            std::string::npos);
}

TEST_F(CheckTest, ChildBeyondTheHighWaterMark) {
  // Turn the root bucket's leaf into a branch whose only child lies at the
  // high-water mark.
  Meta m = CurrentMeta();
  Page root(PageAt(m.root.root), 4096);
  root.set_flags(common::kBranchPageFlag);
  root.set_count(1);
  uint8_t* e = PageAt(m.root.root) + 16;
  Store<uint32_t>(e, 16);
  Store<uint32_t>(e + 4, 1);
  Store<uint64_t>(e + 8, m.pgid);
  PageAt(m.root.root)[32] = 'b';
  EXPECT_NE(CheckDamaged().find("page " + std::to_string(m.pgid) + ": out of bounds: " + std::to_string(m.pgid)),
            std::string::npos);
}

// Makes page `id` a branch page whose elements (keys "a", "b", ...) all
// lead to `child`.
void MakeBranch(uint8_t* page, Pgid id, Pgid child, int elements) {
  Page p(page, 4096);
  p.set_id(id);
  p.set_flags(common::kBranchPageFlag);
  p.set_count(static_cast<uint16_t>(elements));
  p.set_overflow(0);
  for (int i = 0; i < elements; i++) {
    uint8_t* e = page + 16 + 16 * i;
    // Each key lies after all elements, one byte per element.
    Store<uint32_t>(e, static_cast<uint32_t>(16 * (elements - i) + i));
    Store<uint32_t>(e + 4, 1);
    Store<uint64_t>(e + 8, child);
    page[16 + 16 * elements + i] = static_cast<uint8_t>('a' + i);
  }
}

// Hostile files whose pages reach one page by many routes: without a
// record of the pages walked, a branch page that leads to itself twice
// makes 2^64 paths, each revisit a report, until memory runs out.
TEST_F(CheckTest, APageReachedByManyRoutesIsWalkedAndReportedOnce) {
  enum Shape { kBranchCycle, kSharedLeaf, kBucketCycle };
  struct Case {
    const char* name;
    Shape shape;
  };
  const std::vector<uint8_t> original = data_;
  for (const Case& c : {Case{"branch reaching itself twice", kBranchCycle}, Case{"two routes to one leaf", kSharedLeaf},
                        Case{"nested bucket rooted in its parent's page", kBucketCycle}}) {
    SCOPED_TRACE(c.name);
    data_ = original;
    Pgid target = root_;
    if (c.shape == kSharedLeaf) {
      // A copy of the bucket's leaf, appended, which the bucket's root
      // (now a branch) reaches twice.
      target = CurrentMeta().pgid;
      data_.resize(std::max<size_t>(data_.size(), (target + 1) * 4096));
      std::memcpy(PageAt(target), PageAt(root_), 4096);
      Page(PageAt(target), 4096).set_id(target);
      Meta m = CurrentMeta();
      uint8_t* mp = m.txid % 2 == 0 ? &data_[16] : &data_[4096 + 16];
      m.pgid += 1;
      m.checksum = m.Sum64();
      m.StoreTo(mp);
    }
    if (c.shape == kBucketCycle) {
      // The root bucket's entry "b" names the root bucket's own page.
      target = CurrentMeta().root.root;
      Page top(PageAt(target), 4096);
      uint32_t flags;
      std::string_view key, value;
      top.LeafElement(0, &flags, &key, &value);
      ASSERT_EQ(key, "b");
      Store<uint64_t>(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), target);
    } else {
      MakeBranch(PageAt(root_), root_, target, 2);
    }
    std::string report = CheckDamaged();
    std::string twice = "page " + std::to_string(target) + ": multiple references";
    size_t first = report.find(twice);
    ASSERT_NE(first, std::string::npos) << report;
    EXPECT_EQ(report.find(twice, first + 1), std::string::npos) << report;
    EXPECT_LT(report.size(), 4096u) << report;
  }
}

// The same file stored without a free list: a writable open must compute
// the free pages from the tree, and refuses a tree that reaches a page
// twice at once, with the walk's first finding.
TEST_F(CheckTest, WritableOpenWithoutAStoredFreeListRefusesACyclicTree) {
  MakeBranch(PageAt(root_), root_, root_, 2);
  Meta m = CurrentMeta();
  uint8_t* mp = m.txid % 2 == 0 ? &data_[16] : &data_[4096 + 16];
  m.freelist = common::kPgidNoFreelist;
  m.checksum = m.Sum64();
  m.StoreTo(mp);
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
  out.close();
  for (bool no_freelist_sync : {false, true}) {
    Options opts;
    opts.NoFreelistSync = no_freelist_sync;
    auto db = DB::Open(path_, 0600, &opts);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message(), "freepages: failed to get all reachable pages (page " + std::to_string(root_) +
                                        ": multiple references (stack: [" + std::to_string(root_) + " " +
                                        std::to_string(root_) + "]))");
  }
  // Read-only, the file opens and the check names the damage.
  Options ro;
  ro.ReadOnly = true;
  auto db = MustOpen(path_, ro);
  ASSERT_NE(db, nullptr);
  EXPECT_NE(CheckText(*db).find("multiple references"), std::string::npos);
}

}  // namespace
}  // namespace quarn::tarrow
