/*
 * Runs buckets against real database files: Update transactions write, and later View
 * transactions, a reopened database or the raw pages on disk show what was stored. Update, View
 * and the bucket calls hand back an Error that is false on success, hence the ASSERT_FALSE around
 * whole transactions. Inside the callbacks the tests use EXPECT macros, because ASSERT macros
 * return void and would not compile in a function returning Error. Tests that reshape the tree
 * also compare CheckText with an empty string, so leaked or doubly used pages show up even when
 * lookups still look right.
 */
#include "tarrow/bucket.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "tarrow/errors.h"
#include "tarrow/test_util.h"
#include "tarrow/tx.h"

namespace quarn::tarrow {
namespace {

using testing::CheckText;
using testing::MustOpen;
using testing::TempDir;

// GoogleTest builds a new fixture for each test, so no test sees another's buckets.
class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = MustOpen(dir_.File("b.db")); }
  void Reopen() {
    // Destroys the old handle first; the assignment alone would open the file a second time while
    // the first DB was still alive.
    db_.reset();
    db_ = MustOpen(dir_.File("b.db"));
  }
  // The raw page `id` of the file.
  std::vector<uint8_t> RawPage(Pgid id) {
    // Reads past the DB object, so it sees only what has reached the file. The offset assumes
    // 4096-byte pages, and bytes that cannot be read stay zero.
    std::ifstream in(dir_.File("b.db"), std::ios::binary);
    std::vector<uint8_t> buf(4096);
    in.seekg(static_cast<std::streamoff>(id * 4096));
    in.read(reinterpret_cast<char*>(buf.data()), 4096);
    return buf;
  }
  // Declared before db_, so it is destroyed after it and the directory outlives the open database.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(BucketTest, PutGetDeleteAndAbsentVersusEmpty) {
  ASSERT_FALSE(db_->Update([](Tx& tx) -> Error {
    QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    QUARN_RETURN_IF_ERROR(b->Put("empty", ""));
    QUARN_RETURN_IF_ERROR(b->Put("k", "v1"));
    QUARN_RETURN_IF_ERROR(b->Put("k", "v2"));  // overwrite
    EXPECT_EQ(b->Get("k"), "v2");               // the writer sees its own change
    // Deleting an absent key succeeds, so this does not turn the commit into a rollback.
    return b->Delete("missing");
  }));
  Reopen();
  ASSERT_FALSE(db_->View([](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    EXPECT_NE(b, nullptr);
    auto empty = b->Get("empty");
    // An empty value is a present, zero-length view, while an absent key gives nullopt; checking
    // the text alone could not tell them apart after a reopen.
    EXPECT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
    EXPECT_FALSE(b->Get("missing").has_value());
    EXPECT_FALSE(b->Get("").has_value());
    EXPECT_EQ(b->Get("k"), "v2");
    return Error();
  }));
  ASSERT_FALSE(db_->Update([](Tx& tx) { return tx.Bucket("b")->Delete("k"); }));
  ASSERT_FALSE(db_->View([](Tx& tx) {
    EXPECT_FALSE(tx.Bucket("b")->Get("k").has_value());
    return Error();
  }));
}

TEST_F(BucketTest, ErrorValues) {
  ASSERT_FALSE(db_->Update([](Tx& tx) -> Error {
    QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    EXPECT_TRUE(Is(b->Put("", "v"), kErrKeyRequired));
    // 32768 bytes is the longest key accepted; the next line goes one byte over.
    EXPECT_FALSE(b->Put(std::string(32768, 'k'), "v"));
    EXPECT_TRUE(Is(b->Put(std::string(32769, 'k'), "v"), kErrKeyTooLarge));
    QUARN_RETURN_IF_ERROR(b->CreateBucket("nested").error());
    QUARN_RETURN_IF_ERROR(b->Put("plain", "v"));
    EXPECT_TRUE(Is(b->Put("nested", "v"), kErrIncompatibleValue));
    EXPECT_TRUE(Is(b->Delete("nested"), kErrIncompatibleValue));
    EXPECT_FALSE(b->Get("nested").has_value());
    EXPECT_TRUE(Is(b->CreateBucket("plain").error(), kErrIncompatibleValue));
    EXPECT_TRUE(Is(b->CreateBucketIfNotExists("plain").error(), kErrIncompatibleValue));
    EXPECT_TRUE(Is(b->DeleteBucket("plain"), kErrIncompatibleValue));
    EXPECT_TRUE(Is(b->DeleteBucket("none"), kErrBucketNotFound));
    EXPECT_TRUE(Is(b->CreateBucket("nested").error(), kErrBucketExists));
    EXPECT_TRUE(Is(b->CreateBucket("").error(), kErrBucketNameRequired));
    auto again = b->CreateBucketIfNotExists("nested");
    EXPECT_TRUE(again.ok());
    // In a writable transaction, opening the same nested bucket again yields the same object, so
    // changes made through either pointer meet. Read transactions differ, as checked below.
    EXPECT_EQ(*again, b->NestedBucket("nested"));
    return Error();
  }));
  ASSERT_FALSE(db_->View([](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    EXPECT_TRUE(Is(b->Put("k", "v"), kErrTxNotWritable));
    EXPECT_TRUE(Is(b->Delete("plain"), kErrTxNotWritable));
    EXPECT_TRUE(Is(b->CreateBucket("x").error(), kErrTxNotWritable));
    EXPECT_TRUE(Is(b->DeleteBucket("nested"), kErrTxNotWritable));
    EXPECT_NE(b->NestedBucket("nested"), b->NestedBucket("nested"));  // opened anew each time
    return Error();
  }));
  auto tx = db_->Begin(true);
  ASSERT_TRUE(tx.ok());
  // The transaction stays in scope because it owns b, which is used on purpose after the rollback.
  // Calls must then report the closed transaction rather than touch its pages.
  Bucket* b = (*tx)->Bucket("b");
  ASSERT_FALSE((*tx)->Rollback());
  EXPECT_TRUE(Is(b->Put("k", "v"), kErrTxClosed));
  EXPECT_TRUE(Is(b->Delete("k"), kErrTxClosed));
  EXPECT_TRUE(Is(b->CreateBucket("x").error(), kErrTxClosed));
  EXPECT_TRUE(Is(b->CreateBucketIfNotExists("x").error(), kErrTxClosed));
  EXPECT_TRUE(Is(b->DeleteBucket("nested"), kErrTxClosed));
  EXPECT_TRUE(Is(b->ForEachBucket([](std::string_view) { return Error(); }), kErrTxClosed));
}

TEST_F(BucketTest, InlineRule) {
  // One element: 16 + 16 + key + value bytes of leaf image; 1024 is the limit.
  struct Case {
    // Also the name of the nested bucket, so the cases do not collide under "top".
    const char* name;
    // With the one-byte key "k", 991 value bytes give 16 + 16 + 1 + 991 = 1024 and stay inline;
    // 992 give 1025 and need a page of their own.
    size_t value;
    // When set, the bucket gets an inner bucket instead of a value: tiny as it is, that alone
    // keeps it from being inline.
    bool nested;
    bool inline_after;
  } cases[] = {
      {"at the limit", 1024 - 32 - 1, false, true},
      {"one byte more", 1024 - 32, false, false},
      {"holds a bucket", 1, true, false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(db_->Update([&](Tx& tx) -> Error {
      QUARN_ASSIGN_OR_RETURN(Bucket * top, tx.CreateBucketIfNotExists("top"));
      QUARN_ASSIGN_OR_RETURN(Bucket * b, top->CreateBucket(c.name));
      if (c.nested) return b->CreateBucket("inner").error();
      return b->Put("k", std::string(c.value, 'x'));
    }));
    Reopen();
    ASSERT_FALSE(db_->View([&](Tx& tx) {
      Bucket* b = tx.Bucket("top")->NestedBucket(c.name);
      EXPECT_NE(b, nullptr);
      // A root of 0 marks an inline bucket, since page 0 can never be a bucket's root.
      EXPECT_EQ(b->Header().root == 0, c.inline_after) << c.name;
      if (!c.nested) {
        EXPECT_EQ(b->Get("k")->size(), c.value);
      }
      return Error();
    }));
  }
  // A bucket that shrinks moves back inline and its page is freed.
  ASSERT_FALSE(db_->Update([](Tx& tx) { return tx.Bucket("top")->NestedBucket("one byte more")->Put("k", "s"); }));
  ASSERT_FALSE(db_->View([](Tx& tx) {
    EXPECT_EQ(tx.Bucket("top")->NestedBucket("one byte more")->Header().root, 0u);
    return Error();
  }));
  // If the shrunken bucket's old page had not been freed, it would be listed here as unreachable
  // and unfreed.
  EXPECT_EQ(CheckText(*db_), "");
}

TEST_F(BucketTest, DeletingDeepBucketsFreesEveryPage) {
  // The first pass deletes a tree known only from committed pages; the second changes its upper
  // levels first, so the delete also meets pending changes. Recreating "deep" works because the
  // first pass removed it.
  for (bool touch_first : {false, true}) {
    ASSERT_FALSE(db_->Update([](Tx& tx) -> Error {
      QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("deep"));
      for (int level = 0; level < 5; level++) {
        // About 12 KB of entries per level, so each of these buckets spans several pages, while
        // the one-pair siblings are small enough to be inline.
        for (int i = 0; i < 200; i++) QUARN_RETURN_IF_ERROR(b->Put("k" + std::to_string(i), std::string(40, 'v')));
        QUARN_ASSIGN_OR_RETURN(Bucket * sibling, b->CreateBucket("sibling" + std::to_string(level)));
        QUARN_RETURN_IF_ERROR(sibling->Put("s", "v"));
        QUARN_ASSIGN_OR_RETURN(b, b->CreateBucket("child"));
      }
      return Error();
    }));
    EXPECT_EQ(CheckText(*db_), "");
    ASSERT_FALSE(db_->Update([&](Tx& tx) -> Error {
      if (touch_first) {
        Bucket* b = tx.Bucket("deep");
        // Touches "deep" and the two children below it, leaving the deeper levels unmodified so
        // that one delete covers both states.
        for (int level = 0; level < 3; level++) {
          QUARN_RETURN_IF_ERROR(b->Put("k7", "changed"));
          QUARN_RETURN_IF_ERROR(b->Delete("k8"));
          b = b->NestedBucket("child");
        }
      }
      return tx.DeleteBucket("deep");
    }));
    EXPECT_EQ(CheckText(*db_), "") << touch_first;
    ASSERT_FALSE(db_->View([](Tx& tx) {
      EXPECT_EQ(tx.Bucket("deep"), nullptr);
      return Error();
    }));
  }
}

TEST_F(BucketTest, SplitAndMergeShapes) {
  ASSERT_FALSE(db_->Update([](Tx& tx) -> Error {
    QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("s"));
    for (int i = 0; i < 20; i++) {
      // Four characters, twelve digits and the terminator. Zero padding makes byte order equal
      // numeric order, so the first eight keys are those of the left leaf.
      char key[17];
      std::snprintf(key, sizeof key, "key-%012d", i);
      QUARN_RETURN_IF_ERROR(b->Put(key, std::string(200, 'v')));
    }
    return Error();
  }));
  Pgid root = 0;
  ASSERT_FALSE(db_->View([&](Tx& tx) {
    root = tx.Bucket("s")->Header().root;
    return Error();
  }));
  // rp must outlive p, because Page works directly on this buffer.
  auto rp = RawPage(root);
  common::Page p(rp.data(), rp.size());
  ASSERT_TRUE(p.IsBranch());
  ASSERT_EQ(p.count(), 2);
  auto left = RawPage(p.BranchPgid(0));
  auto right = RawPage(p.BranchPgid(1));
  // Each entry takes 16 + 16 + 200 = 232 bytes, so 20 entries and the 16-byte header need 4656 and
  // overflow one page. At FillPercent 0.5 the left page aims for 2048 bytes: eight entries make
  // 1872, a ninth would make 2104. The other twelve go right.
  EXPECT_EQ(common::Page(left.data(), 4096).count(), 8);
  EXPECT_EQ(common::Page(right.data(), 4096).count(), 12);

  // Emptying the left leaf removes it; the root branch left with one child
  // collapses into a leaf.
  ASSERT_FALSE(db_->Update([](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("s");
    for (int i = 0; i < 8; i++) {
      char key[17];
      std::snprintf(key, sizeof key, "key-%012d", i);
      QUARN_RETURN_IF_ERROR(b->Delete(key));
    }
    return Error();
  }));
  ASSERT_FALSE(db_->View([&](Tx& tx) {
    // Looked up again because the bucket's root is now a different page; the earlier id no longer
    // describes it.
    root = tx.Bucket("s")->Header().root;
    return Error();
  }));
  rp = RawPage(root);
  EXPECT_TRUE(common::Page(rp.data(), 4096).IsLeaf());
  EXPECT_EQ(common::Page(rp.data(), 4096).count(), 12);
  EXPECT_EQ(CheckText(*db_), "");
}

// Random puts, deletes and nested buckets against a std::map model, across
// many commits and some rollbacks, for both free-list variants.
class BucketModelTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BucketModelTest, MatchesAMapAcrossCommits) {
  TempDir dir;
  Options opts;
  opts.FreelistType = GetParam();
  auto db = MustOpen(dir.File("m.db"), opts);
  std::map<std::string, std::string> model;
  // The fixed seed lets a failing run be repeated.
  std::mt19937 rng(42);
  for (int round = 0; round < 60; round++) {
    // True for rounds 3, 10, 17 and so on up to 59. The last round is thus rolled back, and the
    // final comparison also proves that its changes left no trace.
    bool rollback = round % 7 == 3;
    // Changes go to a copy that replaces the model only after a commit, so a rolled-back round
    // leaves the model as it was.
    auto next = model;
    Error err = db->Update([&](Tx& tx) -> Error {
      QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("m"));
      for (int op = 0; op < 150; op++) {
        std::string key = "k" + std::to_string(rng() % 2000);
        if (rng() % 3 == 0) {
          QUARN_RETURN_IF_ERROR(b->Delete(key));
          next.erase(key);
        } else {
          // Lengths run from 0 to 299, so empty values and page splits both occur.
          std::string value(rng() % 300, static_cast<char>('a' + rng() % 26));
          QUARN_RETURN_IF_ERROR(b->Put(key, value));
          next[key] = value;
        }
      }
      // Returning an error is what makes Update abandon the round; the same error must then come
      // back to the caller.
      return rollback ? Error::New("roll back") : Error();
    });
    if (rollback) {
      ASSERT_TRUE(err);
    } else {
      ASSERT_FALSE(err) << err.message();
      model = next;
    }
  }
  db.reset();
  db = MustOpen(dir.File("m.db"), opts);
  ASSERT_FALSE(db->View([&](Tx& tx) {
    Cursor c = tx.Bucket("m")->Cursor();
    auto it = model.begin();
    // Cursor and model iterator advance together; an empty k marks the end of the bucket.
    for (auto [k, v] = c.First(); k; std::tie(k, v) = c.Next(), ++it) {
      EXPECT_NE(it, model.end());
      // EXPECT_NE does not stop the loop, so this keeps the end iterator from being dereferenced
      // when the bucket has surplus entries.
      if (it == model.end()) break;
      EXPECT_EQ(*k, it->first);
      EXPECT_EQ(*v, it->second);
    }
    // Catches the opposite case, a bucket that ends while the model still has entries.
    EXPECT_EQ(it, model.end());
    return Error();
  }));
  EXPECT_EQ(CheckText(*db), "");
}

INSTANTIATE_TEST_SUITE_P(Freelists, BucketModelTest, ::testing::Values("array", "hashmap"));

TEST_F(BucketTest, ForEachAndForEachBucket) {
  ASSERT_FALSE(db_->Update([](Tx& tx) -> Error {
    QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("f"));
    QUARN_RETURN_IF_ERROR(b->Put("a", "1"));
    // Placed between "a" and "c" to show that nested buckets take their turn in key order and
    // arrive with nullopt, unlike the empty value of "c".
    QUARN_RETURN_IF_ERROR(b->CreateBucket("b").error());
    QUARN_RETURN_IF_ERROR(b->Put("c", ""));
    return tx.CreateBucket("g").error();
  }));
  ASSERT_FALSE(db_->View([](Tx& tx) {
    std::string seen;
    EXPECT_FALSE(tx.Bucket("f")->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
      seen += std::string(k) + "=" + (v ? std::string(*v) : "<bucket>") + ";";
      return Error();
    }));
    EXPECT_EQ(seen, "a=1;b=<bucket>;c=;");
    std::string buckets;
    EXPECT_FALSE(tx.Bucket("f")->ForEachBucket([&](std::string_view k) {
      buckets += k;
      return Error();
    }));
    EXPECT_EQ(buckets, "b");
    std::string top;
    EXPECT_FALSE(tx.ForEach([&](std::string_view name, Bucket&) {
      top += name;
      return Error();
    }));
    EXPECT_EQ(top, "fg");
    // The callback's own error must come back, not a replacement, so that callers can recognise it
    // with Is.
    const Error stop = Error::New("stop");
    EXPECT_TRUE(Is(tx.Bucket("f")->ForEach([&](std::string_view, std::optional<std::string_view>) { return stop; }),
                   stop));
    return Error();
  }));
}

}  // namespace
}  // namespace quarn::tarrow
