// The consistency check against files damaged on purpose.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarn::tarrow
