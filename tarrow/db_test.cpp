/*
 * Drives a database through its public calls and through the raw bytes of its file. Many tests
 * build a file, close it, patch bytes at known offsets and open it again to see which error value
 * comes back; others set readers, a writer and Close against each other on threads, or fork a
 * process to hold the file lock. The offsets rest on 4096-byte pages with a 16-byte header (id at
 * 0, count at 10, overflow at 12), so the meta records start at 16 and 4096 + 16. An Error tests
 * true when it holds a failure, which is why success is written as ASSERT_FALSE or EXPECT_FALSE.
 * PutKV and GetKV run a whole transaction per call, so PutKV must not be called while the same
 * thread holds a write transaction.
 */
#include "tarrow/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "internal/base/eof.h"
#include "internal/sys/fault_file.h"
#include "tarrow/errors.h"
#include "tarrow/test_util.h"

namespace quarn::tarrow {
namespace {

using testing::CheckText;
using testing::MustOpen;
using testing::TempDir;

// Reads through a stream of its own rather than the DB's mapping, so a test sees the bytes in the
// file. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates first, so the image replaces the file whole, and the stream's destructor flushes it
// before a following Open. The tests call it only while no DB has the file open, since cutting a
// mapped file would take pages from under the mapping.
void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// One call is one commit, so it raises the txid by one and writes a meta record; several tests
// count on that. A failure inside the lambda is returned by the macro, and Update then rolls back.
Error PutKV(DB& db, const std::string& bucket, const std::string& k, const std::string& v) {
  return db.Update([&](Tx& tx) -> Error {
    QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists(bucket));
    return b->Put(k, v);
  });
}

// A missing bucket and a missing key both give nullopt. The value is copied out because the view
// from Get must not be used after the transaction that View ends.
std::optional<std::string> GetKV(DB& db, const std::string& bucket, const std::string& k) {
  std::optional<std::string> out;
  Error err = db.View([&](Tx& tx) -> Error {
    Bucket* b = tx.Bucket(bucket);
    if (b == nullptr) return Error();
    if (auto v = b->Get(k)) out = std::string(*v);
    return Error();
  });
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(DBTest, NewFileLayout) {
  TempDir dir;
  std::string path = dir.File("new.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Eight pages of 4096, of which four are in use: metas 0 and 1, the free list in page 2 and the
  // root in page 3. Hence the high-water mark of 4 checked below.
  EXPECT_EQ(st.st_size, 32768);
  auto data = ReadFile(path);
  common::Meta m0 = common::Meta::LoadFrom(data.data() + 16);
  common::Meta m1 = common::Meta::LoadFrom(data.data() + 4096 + 16);
  // Validate returns an Error, so false means that the record is good.
  EXPECT_FALSE(m0.Validate());
  EXPECT_FALSE(m1.Validate());
  EXPECT_EQ(m0.txid, 0u);
  EXPECT_EQ(m1.txid, 1u);
  EXPECT_EQ(m1.root.root, 3u);
  EXPECT_EQ(m1.freelist, 2u);
  EXPECT_EQ(m1.pgid, 4u);
  EXPECT_EQ(CheckText(*db), "");
  EXPECT_EQ(db->String(), "DB<\"" + path + "\">");

  // The first write transaction has txid 2 and writes page 0; the next page 1.
  ASSERT_FALSE(db->Update([](Tx& tx) {
    EXPECT_EQ(tx.ID(), 2u);
    return Error();
  }));
  data = ReadFile(path);
  // The page is the txid modulo 2: txid 2 overwrites page 0 and leaves txid 1 whole in page 1, a
  // state to fall back on if this write is damaged.
  EXPECT_EQ(common::Meta::LoadFrom(data.data() + 16).txid, 2u);
  ASSERT_FALSE(db->Update([](Tx& tx) {
    EXPECT_EQ(tx.ID(), 3u);
    return Error();
  }));
  data = ReadFile(path);
  EXPECT_EQ(common::Meta::LoadFrom(data.data() + 4096 + 16).txid, 3u);
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());
}

TEST(DBTest, OpenErrors) {
  TempDir dir;
  Options ro;
  ro.ReadOnly = true;
  auto missing = DB::Open(dir.File("missing.db"), 0600, &ro);
  ASSERT_FALSE(missing.ok());
  // The failed read-only open must not leave a newly created file behind.
  EXPECT_EQ(::access(dir.File("missing.db").c_str(), F_OK), -1);

  // One valid page 0 only: too small.
  {
    auto db = MustOpen(dir.File("a.db"));
    db.reset();
    auto data = ReadFile(dir.File("a.db"));
    data.resize(4096);
    WriteFile(dir.File("small.db"), data);
    auto r = DB::Open(dir.File("small.db"), 0600, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("file size too small 4096"), std::string::npos) << r.error().message();
  }
  // Both meta records with bad checksums.
  {
    auto data = ReadFile(dir.File("a.db"));
    // One bit is flipped in each record, at file offsets 56 and 4152, and the stored checksums are
    // left as they were. Both copies have to be hit, because one good record is enough to open the
    // file.
    data[16 + 40] ^= 1;
    data[4096 + 16 + 40] ^= 1;
    WriteFile(dir.File("sum.db"), data);
    auto r = DB::Open(dir.File("sum.db"), 0600, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kErrChecksum)) << r.error().message();
  }
  // Garbage that holds no meta record at all.
  {
    // The file has only 100 bytes, less than one page, so looking for the second meta record must
    // cope with a short file and still end in kErrInvalid.
    WriteFile(dir.File("junk.db"), std::vector<uint8_t>(100, 0x5A));
    auto r = DB::Open(dir.File("junk.db"), 0600, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kErrInvalid)) << r.error().message();
  }
}

TEST(DBTest, ZeroedFirstMetaFallsBackToTheSecond) {
  TempDir dir;
  {
    auto db = MustOpen(dir.File("a.db"));
    ASSERT_FALSE(PutKV(*db, "b", "k", "v"));
  }
  auto data = ReadFile(dir.File("a.db"));
  // The last commit (txid 2) is in page 0: zeroing it leaves txid 1.
  std::memset(data.data(), 0, 4096);
  WriteFile(dir.File("a.db"), data);
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_TRUE(db);
  // Txid 1 is the state of the new file, before bucket "b" existed, so the lost commit reads as
  // absent, not as an error.
  EXPECT_EQ(GetKV(*db, "b", "k"), std::nullopt);
  // Counting goes on from txid 1, so this commit is txid 2 again and rewrites the zeroed page 0.
  ASSERT_FALSE(PutKV(*db, "b", "k", "v2"));
  EXPECT_EQ(GetKV(*db, "b", "k"), "v2");
  EXPECT_EQ(CheckText(*db), "");
}

TEST(DBTest, HostileMetaRecordsAreRejectedAtOpen) {
  TempDir dir;
  {
    auto db = MustOpen(dir.File("a.db"));
  }
  auto base = ReadFile(dir.File("a.db"));
  // In a new file the high-water mark is 4, so root 4 is the first id out of range and free list 9
  // lies further out. A mark of 1 << 20 pages would need 4 GiB against a file of 32 KiB. Among the
  // page sizes, 512 and 2^31 are powers of two and must be refused all the same.
  struct Case {
    const char* name;
    void (*change)(common::Meta&);
  } cases[] = {
      {"page size 3000", [](common::Meta& m) { m.pageSize = 3000; }},
      {"page size 512", [](common::Meta& m) { m.pageSize = 512; }},
      {"page size 2^31", [](common::Meta& m) { m.pageSize = 0x80000000u; }},
      {"page size 2^32 - 4096", [](common::Meta& m) { m.pageSize = 0xFFFFF000u; }},
      {"root at the high-water mark", [](common::Meta& m) { m.root.root = 4; }},
      {"free list beyond the high-water mark", [](common::Meta& m) { m.freelist = 9; }},
      {"high-water mark beyond the file", [](common::Meta& m) { m.pgid = 1 << 20; }},
  };
  for (const auto& c : cases) {
    auto data = base;
    // Both copies get the same change; with one left good, the open could fall back on it and
    // succeed.
    for (int i = 0; i < 2; i++) {
      uint8_t* rec = data.data() + i * 4096 + 16;
      common::Meta m = common::Meta::LoadFrom(rec);
      c.change(m);
      // Computed after the change, so the checksum agrees and only a check of the fields
      // themselves can refuse the record.
      m.checksum = m.Sum64();
      m.StoreTo(rec);
    }
    WriteFile(dir.File("h.db"), data);
    Options ro;
    ro.ReadOnly = true;
    auto r = DB::Open(dir.File("h.db"), 0600, &ro);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrInvalid)) << c.name << ": " << r.error().message();
  }
}

// A stored free list that names a meta page, a page at or past the
// high-water mark or one page twice would hand out pages in use.
TEST(DBTest, HostileFreeListIsRejectedAtOpen) {
  TempDir dir;
  {
    auto db = MustOpen(dir.File("a.db"));
    // Five commits take txids 2 to 6 and leave replaced pages behind them.
    for (int i = 0; i < 5; i++) ASSERT_FALSE(PutKV(*db, "b", "k", std::to_string(i)));
  }
  const auto base = ReadFile(dir.File("a.db"));
  common::Meta m0 = common::Meta::LoadFrom(base.data() + 16);
  common::Meta m1 = common::Meta::LoadFrom(base.data() + 4096 + 16);
  // Both records are valid here, so the one with the higher txid is current, and its free-list
  // page is the one an open will load.
  const common::Meta m = m0.txid > m1.txid ? m0 : m1;
  // Page 2 is an ordinary id, so the fault is in the other entry: 1 is the second meta page, pgid
  // is the first id past the pages in use, and the repeated 2 is wrong although each entry alone
  // is in range.
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"a meta page", {1, 2}},
      {"the high-water mark", {2, m.pgid}},
      {"one page twice", {2, 2}},
  };
  for (const Case& c : cases) {
    auto data = base;
    uint8_t* p = data.data() + m.freelist * 4096;
    // The count is 16 bits at offset 10, and the ids follow the header at 8 bytes each: {1, 2}
    // becomes count 2 with ids at offsets 16 and 24. The meta record is not touched, so its
    // checksum still holds and the open gets as far as the list.
    common::Store<uint16_t>(p + 10, static_cast<uint16_t>(c.ids.size()));
    for (size_t i = 0; i < c.ids.size(); i++) common::Store<uint64_t>(p + 16 + 8 * i, c.ids[i]);
    WriteFile(dir.File("h.db"), data);
    auto r = DB::Open(dir.File("h.db"), 0600, nullptr);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrInvalid)) << c.name << ": " << r.error().message();
  }
}

TEST(DBTest, DamagedPagesGiveErrorsNotCrashes) {
  TempDir dir;
  std::string path = dir.File("a.db");
  {
    auto db = MustOpen(path);
    ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
      QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
      // The values alone are 2000 * 50 = 100000 bytes, over 24 pages, so the tree must have many
      // leaves with branch pages above them, and the loop below damages both kinds.
      for (int i = 0; i < 2000; i++) QUARN_RETURN_IF_ERROR(b->Put("key" + std::to_string(i), std::string(50, 'x')));
      return Error();
    }));
  }
  auto base = ReadFile(path);
  size_t pages = base.size() / 4096;
  // Corrupt each page past the metas in turn with a few hostile patterns and
  // read everything back: every failure must be an error value.
  int errors = 0;
  // Starts at 2 to leave the metas good, and stops at 40 to bound the run: at most 38 pages with 3
  // patterns each, or 114 opens.
  for (size_t pg = 2; pg < std::min<size_t>(pages, 40); pg++) {
    for (int pattern = 0; pattern < 3; pattern++) {
      auto data = base;
      uint8_t* p = data.data() + pg * 4096;
      if (pattern == 0) std::memset(p + 16, 0xFF, 64);      // element fields
      // 65534 elements cannot fit in a 4096-byte page, so a reader that took the count as given
      // would run off its end.
      if (pattern == 1) common::Store<uint16_t>(p + 10, 0xFFFE);  // count
      if (pattern == 2) common::Store<uint64_t>(p + 24, 3);       // child or data points back
      WriteFile(path, data);
      Options ro;
      ro.ReadOnly = true;
      auto db = DB::Open(path, 0600, &ro);
      // Damage to the free-list page can already be refused here, which counts as a proper error
      // value.
      if (!db.ok()) {
        errors++;
        continue;
      }
      Error err = (*db)->View([&](Tx& tx) -> Error {
        Bucket* b = tx.Bucket("b");
        // A null bucket can mean that it is absent or that reading it failed; tx.Err() tells the
        // two apart.
        if (b == nullptr) return tx.Err();
        Cursor c = b->Cursor();
        // The walk goes through the leaves in order, the Get below descends from the root to one
        // key, and Check looks at the whole file, so a damaged page is met on different paths.
        for (auto [k, v] = c.First(); k; std::tie(k, v) = c.Next()) {
        }
        (void)b->Get("key1500");
        (void)tx.Check();
        return Error();
      });
      if (err) errors++;
    }
  }
  // Keeps the test from passing without having damaged anything that matters. Not every pattern
  // need be noticed, so only one error is asked for; a crash would end the test run itself.
  EXPECT_GT(errors, 0);
}

// Random byte damage anywhere past the meta pages, then reads, a check and
// writes: every failure must come back as an error value.
TEST(DBTest, RandomDamageNeverCrashes) {
  TempDir dir;
  std::string path = dir.File("a.db");
  {
    auto db = MustOpen(path);
    ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
      QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
      for (int i = 0; i < 600; i++) QUARN_RETURN_IF_ERROR(b->Put("key" + std::to_string(i), std::string(40, 'x')));
      QUARN_ASSIGN_OR_RETURN(Bucket * n, b->CreateBucket("nested"));
      for (int i = 0; i < 3; i++) QUARN_RETURN_IF_ERROR(n->Put("n" + std::to_string(i), "v"));
      // 300 values of 30 bytes are 9000 bytes, more than two pages, so this bucket needs several
      // pages, while "nested" with its three short pairs stays tiny.
      QUARN_ASSIGN_OR_RETURN(Bucket * big, b->CreateBucket("big"));
      for (int i = 0; i < 300; i++) QUARN_RETURN_IF_ERROR(big->Put("b" + std::to_string(i), std::string(30, 'y')));
      return Error();
    }));
  }
  const auto base = ReadFile(path);
  // A constant seed gives the same 150 rounds on every run, so a crash in some round can be
  // reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 150; round++) {
    // Each round begins from the undamaged image, so neither the damage nor the writes of the
    // round before carry over.
    auto data = base;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < flips; i++) {
      // Picks an offset from 8192 to the last byte. The metas stay valid, so the open gets past
      // them to the damaged pages.
      size_t at = 2 * 4096 + rng() % (data.size() - 2 * 4096);
      data[at] = static_cast<uint8_t>(rng());
    }
    WriteFile(path, data);
    auto db = DB::Open(path, 0600, nullptr);
    // A refused open is a good outcome here; what the rounds look for is a crash or a hang, not a
    // particular error.
    if (!db.ok()) continue;
    (void)(*db)->View([&](Tx& tx) -> Error {
      (void)tx.Check();
      Bucket* b = tx.Bucket("b");
      if (b == nullptr) return Error();
      Cursor c = b->Cursor();
      for (auto [k, v] = c.First(); k; std::tie(k, v) = c.Next()) {
        // A key without a value is a nested bucket, so the walk goes down into it as well.
        if (!v) {
          if (Bucket* n = b->NestedBucket(*k)) (void)n->ForEach([](auto, auto) { return Error(); });
        }
      }
      return Error();
    });
    (void)(*db)->Update([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket("b");
      if (b == nullptr) return Error();
      // Deleting every third key (200 of 600), adding longer values and then dropping both nested
      // buckets makes the write side read, rewrite and free pages that may be damaged.
      for (int i = 0; i < 600; i += 3) QUARN_RETURN_IF_ERROR(b->Delete("key" + std::to_string(i)));
      for (int i = 0; i < 50; i++) QUARN_RETURN_IF_ERROR(b->Put("new" + std::to_string(i), std::string(60, 'z')));
      QUARN_RETURN_IF_ERROR(b->DeleteBucket("nested"));
      return b->DeleteBucket("big");
    });
    (void)(*db)->Update([&](Tx& tx) { return tx.CreateBucketIfNotExists("after").error(); });
  }
}

TEST(DBTest, FatalErrorInAWriteRollsBackAndTheDBGoesOn) {
  TempDir dir;
  std::string path = dir.File("a.db");
  Pgid leaf = 0;
  {
    auto db = MustOpen(path);
    ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
      QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("bad"));
      // Five values of 300 bytes put "bad" on a page of its own, whose id is read below. Damaging
      // that page then leaves "good" untouched.
      for (int i = 0; i < 5; i++) QUARN_RETURN_IF_ERROR(b->Put("k" + std::to_string(i), std::string(300, 'v')));
      QUARN_ASSIGN_OR_RETURN(Bucket * g, tx.CreateBucket("good"));
      return g->Put("k", "v");
    }));
    ASSERT_FALSE(db->View([&](Tx& tx) {
      leaf = tx.Bucket("bad")->Header().root;
      return Error();
    }));
  }
  auto data = ReadFile(path);
  common::Store<uint64_t>(data.data() + leaf * 4096, leaf + 1);  // the page names another id
  WriteFile(path, data);
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // Uses Begin instead of Update, so the transaction can still be examined after its failure.
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx.ok());
  // Put must read the leaf to find the place for the key, and there meets a page whose stored id
  // is not the one it was asked for.
  Error err = (*tx)->Bucket("bad")->Put("k9", "v");
  EXPECT_NE(err.message().find("assertion failed: Page expected to be"), std::string::npos) << err.message();
  // The failure stays with the transaction: a later call either hands out no bucket or leaves the
  // error to be seen in Err().
  EXPECT_TRUE((*tx)->Bucket("good") == nullptr || (*tx)->Err());
  // Commit must give back the first error rather than write a half-made change.
  EXPECT_EQ((*tx)->Commit().message(), err.message());
  tx->reset();
  // The writer lock was released and the rest of the file still works.
  ASSERT_FALSE(db->Update([](Tx& t) { return t.Bucket("good")->Put("k2", "v2"); }));
  EXPECT_EQ(GetKV(*db, "good", "k2"), "v2");
  // The rollback wrote nothing over the damaged leaf, so the consistency check still finds it.
  std::string report = CheckText(*db);
  EXPECT_NE(report.find("Page expected to be"), std::string::npos) << report;
}

// A page whose overflow count runs past the high-water mark (but not past
// the file) must not bring pages the tree does not own into the free list:
// a commit would store them, and the next open refuse the whole file.
TEST(DBTest, OverflowPastTheHighWaterMarkIsRefused) {
  TempDir dir;
  std::string path = dir.File("a.db");
  Pgid leaf = 0;
  {
    auto db = MustOpen(path);
    ASSERT_FALSE(PutKV(*db, "keep", "k", "v"));
    ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
      QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
      // Big enough for pages of its own.
      for (int i = 0; i < 20; i++) QUARN_RETURN_IF_ERROR(b->Put("k" + std::to_string(i), std::string(100, 'x')));
      return Error();
    }));
    ASSERT_FALSE(db->View([&](Tx& tx) {
      leaf = tx.Bucket("b")->Header().root;
      return Error();
    }));
  }
  const auto base = ReadFile(path);
  common::Meta m0 = common::Meta::LoadFrom(base.data() + 16);
  common::Meta m1 = common::Meta::LoadFrom(base.data() + 4096 + 16);
  const common::Meta& m = m0.txid > m1.txid ? m0 : m1;
  // One page past the high-water mark has to exist in the file, or the bounds check of the mapping
  // would refuse the run before the check tested here.
  ASSERT_GE(base.size(), (m.pgid + 1) * 4096);  // the runs below stay inside the file
  // Sets the overflow so that the run ends exactly on the high-water mark. With a mark of 12 and
  // page 5 the overflow is 7 and the run covers pages 5 to 12, one more than the last page in use.
  // In a file of 13 pages pageInMap lets it through, as 7 is less than 13 - 5.
  auto damage = [&](Pgid page) {
    auto data = base;
    common::Store<uint32_t>(data.data() + page * 4096 + 12, static_cast<uint32_t>(m.pgid - page));
    WriteFile(path, data);
  };

  // The free list is loaded by the open, so this damage refuses the whole file.
  damage(m.freelist);
  auto bad = DB::Open(path, 0600, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kErrInvalid)) << bad.error().message();

  // Starts again from the base image, so only the leaf is bad now. The open succeeds, and the
  // error comes when DeleteBucket tries to free the run.
  damage(leaf);
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    Error err = db->Update([](Tx& tx) { return tx.DeleteBucket("b"); });
    EXPECT_NE(err.message().find("runs past the high water mark"), std::string::npos) << err.message();
    // This commit stores a free list after the refused delete; the reopen below then shows that no
    // page past the mark got into it.
    ASSERT_FALSE(PutKV(*db, "keep", "k2", "v2"));
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(GetKV(*db, "keep", "k2"), "v2");
}

TEST(DBTest, BeginAndCommitErrors) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  {
    auto tx = db->Begin(false);
    ASSERT_TRUE(tx.ok());
    // The refused Commit does not end the transaction, which is why the Rollback after it still
    // succeeds and only the second one finds it closed.
    EXPECT_TRUE(Is((*tx)->Commit(), kErrTxNotWritable));
    EXPECT_FALSE((*tx)->Rollback());
    EXPECT_TRUE(Is((*tx)->Rollback(), kErrTxClosed));
  }
  // Update commits by itself, so a commit from inside fn is refused and comes back as the error of
  // Update.
  Error err = db->Update([](Tx& tx) { return tx.Commit(); });
  EXPECT_EQ(err.message(), "assertion failed: managed tx commit not allowed");
  EXPECT_FALSE(db->Update([](Tx&) { return Error(); }));  // the DB goes on

  const Error mine = Error::New("mine");
  EXPECT_TRUE(Is(db->Update([&](Tx& tx) -> Error {
    (void)tx.CreateBucket("gone");
    return mine;
  }), mine));
  EXPECT_TRUE(Is(db->View([&](Tx&) { return mine; }), mine));
  EXPECT_FALSE(db->View([](Tx& tx) {
    // The bucket was created in an Update whose function then failed, so nothing of it may be
    // visible.
    EXPECT_EQ(tx.Bucket("gone"), nullptr);
    return Error();
  }));
  ASSERT_FALSE(db->Close());
  EXPECT_TRUE(Is(db->Begin(false).error(), kErrDatabaseNotOpen));

  Options ro;
  ro.ReadOnly = true;
  // Relies on the Close above: while a writable DB is open its file lock shuts out read-only opens
  // too.
  auto rdb = MustOpen(dir.File("a.db"), ro);
  EXPECT_TRUE(Is(rdb->Begin(true).error(), kErrDatabaseReadOnly));
}

TEST(DBTest, AnEmptyCommitWritesFreelistAndMeta) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  auto before = db->GetStats().TxStats.Write.load();
  ASSERT_FALSE(db->Update([](Tx&) { return Error(); }));
  // Compared as a difference because the counter runs on over the life of the DB. One write is the
  // free-list page, the other the meta record; no data page changed.
  EXPECT_EQ(db->GetStats().TxStats.Write.load() - before, 2);
}

TEST(DBTest, PagesFreedWhileAReaderIsOpenAreNotReused) {
  TempDir dir;
  Options opts;
  opts.FreelistType = "hashmap";
  // This thread holds a reader while it writes: the map must not need to
  // grow (a remap waits for every reader).
  opts.InitialMmapSize = 4 << 20;
  auto db = MustOpen(dir.File("a.db"), opts);
  ASSERT_FALSE(PutKV(*db, "b", "k", std::string(3000, 'a')));
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader.ok());
  Bucket* rb = (*reader)->Bucket("b");
  ASSERT_NE(rb, nullptr);
  // A view of the value in place, not a copy, so it would show any overwriting of the page. It may
  // be used only until the Rollback below.
  std::string_view seen = *rb->Get("k");
  // The values run from 'b' to 'u', so none equals the reader's 'a', and a page reused too early
  // would change what the reader sees. Each commit frees the page of the value before it.
  for (int i = 0; i < 20; i++) ASSERT_FALSE(PutKV(*db, "b", "k", std::string(3000, static_cast<char>('b' + i))));
  // The reader's value is still the old one, in place.
  EXPECT_EQ(seen, std::string(3000, 'a'));
  EXPECT_EQ(*rb->Get("k"), std::string(3000, 'a'));
  ASSERT_FALSE((*reader)->Rollback());
  ASSERT_FALSE(PutKV(*db, "b", "k", "x"));
  EXPECT_EQ(CheckText(*db), "");
  // With the reader gone, freed pages are reused: the file stops growing.
  struct stat st1, st2;
  ::stat(dir.File("a.db").c_str(), &st1);
  for (int i = 0; i < 50; i++) ASSERT_FALSE(PutKV(*db, "b", "k", std::string(3000, 'z')));
  ::stat(dir.File("a.db").c_str(), &st2);
  EXPECT_EQ(st1.st_size, st2.st_size);
}

TEST(DBTest, MaxSizeRefusesTheCommitAndKeepsTheLastState) {
  TempDir dir;
  Options opts;
  // Sixteen pages, twice the size of a new file. The 100 values below need 100000 bytes and cannot
  // fit, while the small commits before and after can.
  opts.MaxSize = 65536;
  auto db = MustOpen(dir.File("a.db"), opts);
  ASSERT_FALSE(PutKV(*db, "b", "small", "1"));
  Error err = db->Update([](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("b");
    for (int i = 0; i < 100; i++) QUARN_RETURN_IF_ERROR(b->Put("big" + std::to_string(i), std::string(1000, 'x')));
    return Error();
  });
  EXPECT_TRUE(Is(err, kErrMaxSizeReached)) << err.message();
  EXPECT_EQ(GetKV(*db, "b", "small"), "1");
  EXPECT_EQ(GetKV(*db, "b", "big0"), std::nullopt);
  // Running into the limit is not a failed meta write or sync, so the DB does not enter its failed
  // state and goes on taking writes.
  ASSERT_FALSE(PutKV(*db, "b", "after", "2"));
  EXPECT_EQ(CheckText(*db), "");
}

TEST(DBTest, InitialMmapSizeMapsAtOnce) {
  TempDir dir;
  Options opts;
  opts.InitialMmapSize = 1 << 30;
  auto db = MustOpen(dir.File("a.db"), opts);
  struct stat st;
  ::stat(dir.File("a.db").c_str(), &st);
  // The file itself is extended to the 1 GiB of the mapping, not just the address range.
  EXPECT_EQ(st.st_size, 1 << 30);
}

// A child process holding the file lock of a database.
struct LockHolder {
  LockHolder() = default;
  // A copy would own the same two descriptors and close them a second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  // Closes both ends of the pipe; -1 marks an end that was never opened. The child is not waited
  // for here: the tests call waitpid themselves.
  ~LockHolder() {
    for (int fd : ready) {
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t pid = -1;
  int ready[2] = {-1, -1};  // the pipe it reports its open over
};

// Creates the database at `path`, then forks a holder that opens it, says
// whether that worked and exits after `hold` (the lock goes with the
// process); returns once the holder has the lock.
void StartLockHolder(const std::string& path, std::chrono::microseconds hold, LockHolder* holder) {
  { auto db = MustOpen(path); }
  // The parent's DB is closed by now, so the child inherits no lock from it. The pipe has to exist
  // before the fork for both processes to share it.
  ASSERT_EQ(::pipe(holder->ready), 0);
  holder->pid = ::fork();
  ASSERT_GE(holder->pid, 0);
  if (holder->pid == 0) {
    auto db = DB::Open(path, 0600, nullptr);
    char c = db.ok() ? 'y' : 'n';
    (void)::write(holder->ready[1], &c, 1);
    // db is still in scope, so the lock is held through the sleep. _exit then ends the child
    // without running destructors or the rest of the parent's test code.
    std::this_thread::sleep_for(hold);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has reported, so the caller cannot try the file before the lock is
  // taken.
  ASSERT_EQ(::read(holder->ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
}

TEST(DBTest, SecondWriterTimesOutAcrossProcesses) {
  TempDir dir;
  std::string path = dir.File("a.db");
  LockHolder holder;
  // A fatal assertion in a helper returns only from the helper; this macro ends the test too. The
  // hold of 30 seconds far outlasts the two waits of 200 ms, and the child is killed afterwards.
  ASSERT_NO_FATAL_FAILURE(StartLockHolder(path, std::chrono::seconds(30), &holder));
  // A read-only open must also time out, since the holder opened the file for writing and its lock
  // is exclusive.
  for (bool ro : {false, true}) {
    Options opts;
    opts.Timeout = Duration::Milliseconds(200);
    opts.ReadOnly = ro;
    auto start = std::chrono::steady_clock::now();
    auto db = DB::Open(path, 0600, &opts);
    ASSERT_FALSE(db.ok());
    EXPECT_TRUE(Is(db.error(), kErrTimeout)) << db.error().message();
    // Shows that the open waited and did not fail at once; half of the 200 ms is asked for to
    // leave room for coarse timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  }
  ::kill(holder.pid, SIGKILL);
  ::waitpid(holder.pid, nullptr, 0);
  // Once the holder is gone the lock is free.
  Options opts;
  // A bound, so that a lock still held would fail the test instead of hanging it.
  opts.Timeout = Duration::Seconds(3);
  EXPECT_TRUE(DB::Open(path, 0600, &opts).ok());
}

TEST(DBTest, ZeroTimeoutWaitsUntilTheLockIsFree) {
  TempDir dir;
  std::string path = dir.File("a.db");
  LockHolder holder;
  // The holder exits some 300 ms after it reports, so the open below has to sit out the rest of
  // that time and then succeed.
  ASSERT_NO_FATAL_FAILURE(StartLockHolder(path, std::chrono::milliseconds(300), &holder));
  auto db = DB::Open(path, 0600, nullptr);  // Timeout 0: no time-out
  EXPECT_TRUE(db.ok()) << db.error().message();
  ::waitpid(holder.pid, nullptr, 0);
}

TEST(DBTest, ReadOnlyOpensShareTheFile) {
  TempDir dir;
  { auto db = MustOpen(dir.File("a.db")); }
  Options ro;
  ro.ReadOnly = true;
  // Should the two opens shut each other out, the second fails after 200 ms instead of waiting for
  // ever.
  ro.Timeout = Duration::Milliseconds(200);
  auto a = MustOpen(dir.File("a.db"), ro);
  auto b = MustOpen(dir.File("a.db"), ro);
  EXPECT_TRUE(a && b);
}

TEST(DBTest, SnapshotStreamIsACompleteDatabase) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  {
    auto tx = db->Begin(false);
    ASSERT_TRUE(tx.ok());
    // Four pages up to the high-water mark, 4 * 4096, not the 32768 bytes of the file.
    EXPECT_EQ((*tx)->Size(), 16384);
    std::vector<uint8_t> out;
    auto n = (*tx)->WriteTo([&](std::span<const uint8_t> d) {
      out.insert(out.end(), d.begin(), d.end());
      return Error();
    });
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 16384);
    // The stream's metas are made for the copy, not taken from the file: page 0 carries the
    // transaction's own txid 1 and page 1 the one below it, the reverse of what the new file
    // holds.
    EXPECT_EQ(common::Meta::LoadFrom(out.data() + 16).txid, 1u);
    EXPECT_EQ(common::Meta::LoadFrom(out.data() + 4096 + 16).txid, 0u);
  }
  for (int i = 0; i < 300; i++) ASSERT_FALSE(PutKV(*db, "b", "k" + std::to_string(i), std::string(100, 'v')));

  // The stream is taken while commits go on, and the read transaction ends
  // on the copying thread.
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx.ok());
  // Read before the transaction is moved into the thread, after which tx no longer holds it.
  int64_t size = (*tx)->Size();
  std::vector<uint8_t> out;
  // The thread takes ownership of the transaction but writes into out by reference, so out must
  // not be read before the join.
  std::thread copier([&, t = std::move(*tx)]() mutable {
    auto n = t->WriteTo([&](std::span<const uint8_t> d) {
      out.insert(out.end(), d.begin(), d.end());
      return Error();
    });
    EXPECT_TRUE(n.ok());
    EXPECT_FALSE(t->Rollback());
  });
  // A commit that must enlarge the mapping waits for the reader to end. That cannot hang here,
  // because the copying thread ends it without waiting for this loop.
  for (int i = 0; i < 50; i++) ASSERT_FALSE(PutKV(*db, "b", "later" + std::to_string(i), std::string(100, 'w')));
  copier.join();
  ASSERT_EQ(static_cast<int64_t>(out.size()), size);
  WriteFile(dir.File("copy.db"), out);
  auto copy = MustOpen(dir.File("copy.db"));
  EXPECT_EQ(CheckText(*copy), "");
  EXPECT_EQ(GetKV(*copy, "b", "k299"), std::string(100, 'v'));
  EXPECT_EQ(GetKV(*copy, "b", "later0"), std::nullopt);
  const Error stop = Error::New("stop");
  auto t2 = db->Begin(false);
  auto bad = (*t2)->WriteTo([&](std::span<const uint8_t>) { return stop; });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "meta 0 copy: stop");
}

// A write transaction streams the state it began from; its own changes
// are not in the stream, and it commits them afterwards as usual.
TEST(DBTest, SnapshotStreamOfAWriteTransaction) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  for (int i = 0; i < 200; i++) ASSERT_FALSE(PutKV(*db, "b", "k" + std::to_string(i), std::string(100, 'v')));
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx.ok());
  for (int i = 0; i < 100; i++) {
    // k0 to k99 change to 500 bytes of 'w' and k100 to k199 stay as they were, so k0 tells the old
    // state from the new and k199 must read the same in the copy.
    ASSERT_FALSE((*tx)->Bucket("b")->Put("k" + std::to_string(i), std::string(500, 'w')));
  }
  ASSERT_FALSE((*tx)->CreateBucket("new").error());
  std::vector<uint8_t> out;
  auto n = (*tx)->WriteTo([&](std::span<const uint8_t> d) {
    out.insert(out.end(), d.begin(), d.end());
    return Error();
  });
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Size and stream must agree even with uncommitted changes pending.
  EXPECT_EQ(*n, (*tx)->Size());
  EXPECT_EQ(static_cast<int64_t>(out.size()), *n);
  ASSERT_FALSE((*tx)->Commit());
  WriteFile(dir.File("copy.db"), out);
  auto copy = MustOpen(dir.File("copy.db"));
  EXPECT_EQ(CheckText(*copy), "");
  EXPECT_EQ(GetKV(*copy, "b", "k0"), std::string(100, 'v'));
  EXPECT_EQ(GetKV(*copy, "b", "k199"), std::string(100, 'v'));
  // Turns the presence of the bucket into an error, so that View reports it.
  EXPECT_FALSE(copy->View([](Tx& t) { return t.Bucket("new") == nullptr ? Error() : Error::New("new bucket"); }));
  EXPECT_EQ(GetKV(*db, "b", "k0"), std::string(500, 'w'));
  EXPECT_EQ(CheckText(*db), "");
}

TEST(DBTest, SnapshotStreamCountsBytesAlsoWhenItFails) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  for (int i = 0; i < 100; i++) ASSERT_FALSE(PutKV(*db, "b", "k" + std::to_string(i), std::string(200, 'v')));
  const Error stop = Error::New("stop");
  struct Case {
    int fail_at;  // the writer call that fails, from 0
    int64_t written;
    std::string message;
  };
  // The metas go out as the first two calls of 4096 bytes each, so a failure in call 1 has 4096
  // bytes behind it and one in call 2 has 8192. Only errors in the metas get a prefix; later ones
  // come back as they are.
  for (const Case& c : {Case{0, 0, "meta 0 copy: stop"}, Case{1, 4096, "meta 1 copy: stop"},
                        Case{2, 8192, "stop"}}) {
    auto tx = db->Begin(false);
    ASSERT_TRUE(tx.ok());
    int calls = 0;
    // The count is compared before it is raised, so the first call is number 0.
    auto r = (*tx)->WriteTo([&](std::span<const uint8_t>) { return calls++ == c.fail_at ? stop : Error(); });
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.n, c.written) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The file ends before the high-water mark: the bytes before the gap
  // are counted and the error says why.
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx.ok());
  const int64_t size = (*tx)->Size();
  // Size() is the high-water mark in bytes, so this cuts off the last page the snapshot needs
  // while the DB has the file open.
  ASSERT_EQ(::truncate(dir.File("a.db").c_str(), size - 4096), 0);
  int64_t seen = 0;
  auto r = (*tx)->WriteTo([&](std::span<const uint8_t> d) {
    seen += static_cast<int64_t>(d.size());
    return Error();
  });
  EXPECT_TRUE(Is(r.error(), kErrUnexpectedEOF)) << r.error().message();
  EXPECT_EQ(r.n, seen);
  // The two metas, 2 * 4096, are what the callback received before the error.
  EXPECT_EQ(r.n, 8192);
}

// A transaction that ends on one thread while another closes and destroys
// the DB must be done with the DB once its lock or reader slot is free
// (ThreadSanitizer and AddressSanitizer see the faults this guards).
TEST(DBTest, TransactionsEndWhileAnotherThreadClosesTheDB) {
  TempDir dir;
  // Drops its lines but has debug output on, so in the odd rounds the logging calls run as well.
  auto logger = std::make_shared<DefaultLogger>([](std::string_view) {}, true);
  for (int round = 0; round < 20; round++) {
    for (bool writable : {false, true}) {
      Options opts;
      if (round % 2 == 1) opts.Logger = logger;
      auto db = MustOpen(dir.File("a.db"), opts);
      ASSERT_NE(db, nullptr);
      ASSERT_FALSE(PutKV(*db, "b", "k", "v"));
      auto tx = db->Begin(writable);
      ASSERT_TRUE(tx.ok());
      Bucket* b = (*tx)->Bucket("b");
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->Get("k"), "v");
      if (writable) {
        ASSERT_FALSE(b->Put("k", "w" + std::to_string(round)));
      }
      // Holds back the end of the transaction until the closing thread is running. Close may or
      // may not be waiting already by then; both orders must work.
      std::atomic<bool> closing{false};
      std::thread closer([&] {
        closing = true;
        // Returns only once the transaction has let go of its lock or reader slot, and the DB is
        // then destroyed at once, perhaps while Commit or Rollback is still returning on the other
        // thread.
        EXPECT_FALSE(db->Close());
        db.reset();
      });
      while (!closing.load()) std::this_thread::yield();
      if (writable) {
        EXPECT_FALSE((*tx)->Commit());
      } else {
        EXPECT_FALSE((*tx)->Rollback());
      }
      closer.join();
      // The transaction object outlives the DB here, so destroying it once it is closed must not
      // touch the DB.
      tx->reset();
    }
  }
  auto db = MustOpen(dir.File("a.db"));
  // In each round the writable pass comes last and stores "w" and the round number, so round 19
  // leaves "w19".
  EXPECT_EQ(GetKV(*db, "b", "k"), "w19");
}

TEST(DBTest, MapGrowsUnderConcurrentReaders) {
  TempDir dir;
  auto db = MustOpen(dir.File("a.db"));
  ASSERT_FALSE(PutKV(*db, "b", "anchor", "value"));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    // Each read is a short transaction of its own, so a remap that waits for the readers gets its
    // turn.
    readers.emplace_back([&] {
      while (!stop.load()) {
        Error err = db->View([&](Tx& tx) -> Error {
          Bucket* b = tx.Bucket("b");
          if (b == nullptr || b->Get("anchor") != "value") return Error::New("anchor missing");
          return Error();
        });
        EXPECT_FALSE(err) << err.message();
        reads++;
      }
    });
  }
  // Grow the file well past several map sizes while the readers run.
  for (int i = 0; i < 40; i++) {
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      Bucket* b = tx.Bucket("b");
      for (int j = 0; j < 50; j++) {
        // i * 50 + j runs from 0 to 1999 without repeats, so the tree only grows: 2000 values of
        // 1000 bytes.
        QUARN_RETURN_IF_ERROR(b->Put("k" + std::to_string(i * 50 + j), std::string(1000, 'g')));
      }
      return Error();
    }));
  }
  stop = true;
  for (auto& t : readers) t.join();
  // Makes sure the readers did run beside the writer.
  EXPECT_GT(reads.load(), 0);
  struct stat st;
  ::stat(dir.File("a.db").c_str(), &st);
  // The values alone are 2000000 bytes; with keys, headers and replaced pages the file has to pass
  // 2097152, far above the 32768 it began with.
  EXPECT_GT(st.st_size, 1 << 21);
  EXPECT_EQ(CheckText(*db), "");
}

TEST(DBTest, NoFreelistSyncRebuildsTheListOnOpen) {
  TempDir dir;
  Options opts;
  opts.NoFreelistSync = true;
  {
    auto db = MustOpen(dir.File("a.db"), opts);
    // Thirty commits over only five keys leave many replaced pages, so there is something for the
    // next open to find.
    for (int i = 0; i < 30; i++) ASSERT_FALSE(PutKV(*db, "b", "k" + std::to_string(i % 5), std::string(2000, 'x')));
    EXPECT_EQ(CheckText(*db), "");
  }
  {
    auto db = MustOpen(dir.File("a.db"), opts);
    // Allocates from the rebuilt list. Had a page in use been taken for free, this write could
    // damage other values, which the check and the read of k4 at the end would show.
    ASSERT_FALSE(PutKV(*db, "b", "k1", "small"));
    EXPECT_EQ(GetKV(*db, "b", "k1"), "small");
  }
  // Opened without the option, the free list is stored again at once.
  auto db = MustOpen(dir.File("a.db"));
  EXPECT_EQ(CheckText(*db), "");
  EXPECT_EQ(GetKV(*db, "b", "k4"), std::string(2000, 'x'));
}

TEST(DBTest, LoggerSeesOpenAndCommits) {
  TempDir dir;
  // Declared before db and so destroyed after it, since the logger still writes here when the DB
  // closes.
  std::vector<std::string> lines;
  Options opts;
  opts.Logger = std::make_shared<DefaultLogger>([&](std::string_view l) { lines.emplace_back(l); }, true);
  auto db = MustOpen(dir.File("a.db"), opts);
  ASSERT_FALSE(PutKV(*db, "b", "k", "v"));
  auto has = [&](const std::string& text) {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("INFO: Opening db file (" + dir.File("a.db") + ") with mode -rw------- and with options: {Timeout: 0s"));
  EXPECT_TRUE(has("DEBUG: Putting key \"k\" successfully"));
  // A new file already holds txids 0 and 1 in its two metas, so the first commit is number 2.
  EXPECT_TRUE(has("DEBUG: Committing transaction 2 successfully"));
}

}  // namespace
}  // namespace quarn::tarrow
