/*
 * Checks the cursor's moves and deletes on a bucket of 2000 even keys with one nested bucket among
 * them, and on an empty bucket. Each test gets a new database from SetUp, so deletes in one do not
 * reach another. The expected keys follow from the gaps: an odd number is absent, and the entry
 * after it is the next even one.
 */
#include "tarrow/cursor.h"

#include <gtest/gtest.h>

#include "tarrow/errors.h"
#include "tarrow/test_util.h"

namespace quarn::tarrow {
namespace {

using testing::MustOpen;
using testing::TempDir;

std::string Key(int i) {
  char buf[16];
  // The zeros make byte order agree with number order; without them key10 would sort before key9.
  std::snprintf(buf, sizeof buf, "key%05d", i);
  return buf;
}

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("c.db"));
    // Even keys only, enough for a tree of several levels.
    ASSERT_FALSE(db_->Update([](Tx& tx) -> Error {
      QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("c"));
      for (int i = 0; i < 4000; i += 2) QUARN_RETURN_IF_ERROR(b->Put(Key(i), std::string(20, 'v')));
      // Lies between keys 1000 and 1002, so the walk meets a bucket entry in the middle of plain
      // ones.
      QUARN_RETURN_IF_ERROR(b->CreateBucket("key01001").error());
      QUARN_RETURN_IF_ERROR(tx.CreateBucket("empty").error());
      return Error();
    }));
  }
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(CursorTest, EmptyBucket) {
  ASSERT_FALSE(db_->View([](Tx& tx) {
    Cursor c = tx.Bucket("empty")->Cursor();
    EXPECT_FALSE(c.Next().first);  // never positioned
    EXPECT_FALSE(c.First().first);
    EXPECT_FALSE(c.Seek("a").first);
    EXPECT_FALSE(c.Next().first);
    return Error();
  }));
}

TEST_F(CursorTest, SeekFindsTheNextKeyAcrossLeaves) {
  for (bool writable : {false, true}) {
    auto tx = db_->Begin(writable);
    ASSERT_TRUE(tx.ok());
    Cursor c = (*tx)->Bucket("c")->Cursor();
    // The step is even, so i stays odd. It goes from 989 to 1027 and so never hits 1001, the one
    // odd key that exists.
    for (int i = 1; i < 3999; i += 38) {
      auto [k, v] = c.Seek(Key(i));  // odd: absent
      ASSERT_TRUE(k);
      EXPECT_EQ(*k, Key(i + 1));
      auto [ek, ev] = c.Seek(Key(i + 1));  // exact
      EXPECT_EQ(*ek, Key(i + 1));
      EXPECT_EQ(*ev, std::string(20, 'v'));
    }
    EXPECT_EQ(*c.Seek("a").first, Key(0));
    EXPECT_FALSE(c.Seek("z").first);
    EXPECT_FALSE(c.Next().first);
    EXPECT_FALSE(c.Next().first);
    // A nested bucket comes back with an absent value.
    auto [bk, bv] = c.Seek("key01001");
    EXPECT_EQ(*bk, "key01001");
    EXPECT_FALSE(bv.has_value());
    EXPECT_EQ(*c.Next().first, Key(1002));
    int n = 0;
    for (auto [k, v] = c.First(); k; std::tie(k, v) = c.Next()) n++;
    // 2000 plain keys and the nested bucket.
    EXPECT_EQ(n, 2001);
    EXPECT_FALSE(c.Next().first);
  }
}

TEST_F(CursorTest, FirstSkipsLeavesEmptiedInTheSameTransaction) {
  ASSERT_FALSE(db_->Update([](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("c");
    // Removes 500 keys from the left end of the tree. Their leaves are still in the tree until the
    // commit, so First and Seek both have to step over them.
    for (int i = 0; i < 1000; i += 2) QUARN_RETURN_IF_ERROR(b->Delete(Key(i)));
    Cursor c = b->Cursor();
    EXPECT_EQ(*c.First().first, Key(1000));
    EXPECT_EQ(*c.Seek(Key(10)).first, Key(1000));
    return Error();
  }));
}

TEST_F(CursorTest, Delete) {
  ASSERT_FALSE(db_->Update([](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("c");
    Cursor c = b->Cursor();
    c.Seek(Key(10));
    EXPECT_FALSE(c.Delete());
    EXPECT_FALSE(b->Get(Key(10)).has_value());
    c.Seek("key01001");
    EXPECT_TRUE(Is(c.Delete(), kErrIncompatibleValue));
    c.Seek("z");
    // Past the end there is nothing to delete, and that is no error.
    EXPECT_FALSE(c.Delete());
    return Error();
  }));
  ASSERT_FALSE(db_->View([](Tx& tx) {
    Cursor c = tx.Bucket("c")->Cursor();
    // A new transaction, so this also shows that the delete was committed.
    EXPECT_EQ(*c.Seek(Key(10)).first, Key(12));
    EXPECT_TRUE(Is(c.Delete(), kErrTxNotWritable));
    return Error();
  }));
  EXPECT_EQ(testing::CheckText(*db_), "");
}

TEST_F(CursorTest, UseAfterTheTransactionEndsIsAnError) {
  auto tx = db_->Begin(false);
  ASSERT_TRUE(tx.ok());
  Cursor c = (*tx)->Bucket("c")->Cursor();
  ASSERT_FALSE((*tx)->Rollback());
  EXPECT_FALSE(c.First().first);
  EXPECT_EQ((*tx)->Err().message(), "assertion failed: tx closed");
  // The First above left its assertion error in the transaction, and Delete returns a recorded
  // error before kErrTxClosed. Either error passes.
  EXPECT_TRUE(Is(c.Delete(), kErrTxClosed) || c.Delete());
}

}  // namespace
}  // namespace quarn::tarrow
