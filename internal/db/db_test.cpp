/*
 * Drives DB against store files in temporary directories, with fake sealing backends whose
 * counters and failure switches show which backend was called and how a refusal is handled. Tests
 * open through mustOpen, change state through Apply, and read the effect back through getters,
 * listings or a second open of the same path; storedMap and editStore go past DB to the store file
 * itself, to see tombstones or plant broken records. An Error tests true when it holds a failure,
 * so EXPECT_FALSE around a call states success. Unsealing depends on the FakeHSM object and not on
 * its name, so a test that expects a reopen to work passes the same object again.
 */
#include "internal/db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "internal/db/change.h"
#include "internal/db/db_test_util.h"
#include "internal/db/record.h"
#include "internal/db/sealed.h"
#include "internal/sys/buildinfo.h"
#include "key/secret_key.h"
#include "mtls/identity.h"
#include "tarrow/tarrow.h"

namespace quarn::db {
namespace {

namespace pb = zorvasrv::kms;
using dbtest::FakeHSM;
using dbtest::LogCapture;
using dbtest::TempDir;

// Two calls with the same name give two backends that cannot unseal each other's entries;
// NoBackendUnseals and DuplicateNamesKeepTheLastSeal build on that.
std::shared_ptr<FakeHSM> fake(std::string name) { return std::make_shared<FakeHSM>(std::move(name)); }

DBOptions withHSMs(std::vector<std::shared_ptr<hsm::HSM>> hsms) {
  DBOptions o;
  o.HSMs = std::move(hsms);
  return o;
}

// A failed open marks the test as failed and returns null, since the ASSERT macros cannot be used
// in a function that returns a value; the caller's own ASSERT_NE is what stops the test. When the
// result is not kept, the DB is destroyed at the end of the statement, before the same path is
// opened again.
std::unique_ptr<DB> mustOpen(const std::string& path, const DBOptions& opts) {
  auto db = DB::Open(Context(), path, &opts);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(*db) : nullptr;
}

// The sealed map as stored, tombstones included.
pb::SealedRootKey storedMap(const std::string& path) {
  tarrow::Options o;
  // Read-only, so that looking at the map cannot change what the test is about to check.
  o.ReadOnly = true;
  auto store = tarrow::DB::Open(path, 0640, &o);
  EXPECT_TRUE(store.ok());
  pb::SealedRootKey out;
  // An error from decoding the map travels out as View's result, so this one expectation covers
  // both the transaction and the record.
  EXPECT_FALSE((*store)->View([&](tarrow::Tx& tx) -> Error {
    auto m = readSealedRootKey(tx);
    if (!m.ok()) return m.error();
    out = *m;
    return Error();
  }));
  EXPECT_FALSE((*store)->Close());
  return out;
}

// Runs `fn` in a write transaction of the store file itself.
void editStore(const std::string& path, const std::function<Error(tarrow::Tx&)>& fn) {
  // Creates the file if there is none. The refusal tests rely on this to build a store file that
  // holds nothing but the records they put in; tests that edit an existing database let its DB go
  // out of scope first.
  auto store = tarrow::DB::Open(path, 0640, nullptr);
  // ASSERT returns from this helper, not from the test that called it.
  ASSERT_TRUE(store.ok()) << store.error().message();
  Error err = (*store)->Update(fn);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE((*store)->Close());
}

// The change carries a freshly generated key because Apply refuses a CreateEnclave without one
// with status 400, as FailedChangesLeaveNoTrace shows. Two changes for the same name therefore
// hold different keys.
std::unique_ptr<CreateEnclave> newEnclave(std::string name) {
  auto c = std::make_unique<CreateEnclave>();
  c->msg().set_name(name);
  auto k = key::GenerateSecretKey(key::SecretKeyType::kAES256);
  EXPECT_FALSE(k->MarshalPB(c->msg().mutable_enclave()->mutable_key()));
  return c;
}

// Lower-case 8-4-4-4-12 hexadecimal with the version 4 and variant bits.
bool isUUID4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    // One comparison catches both mistakes: a dash missing at 8, 13, 18 or 23, and a dash at some
    // other index.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // With the dashes counted, index 14 is the first digit of the third group (8+1+4+1) and index 19
  // the first of the fourth. The variant bits are binary 10 at the top of that digit, which leaves
  // 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

class DBTest : public ::testing::Test {
 protected:
  // Declared before path_, whose initializer calls dir_.File; members are initialized in
  // declaration order.
  TempDir dir_;
  std::string path_ = dir_.File("kms.db");
};

TEST_F(DBTest, NewFileIsSealedByEveryBackend) {
  auto a = fake("hsm:test:a");
  auto b = fake("hsm:test:b");
  // Configured in reverse name order, so that the configured order, which decides who unseals, can
  // be told apart from the sorted order ListHSMs returns.
  DBOptions opts = withHSMs({b, a});
  // A fixed clock lets InitAt be compared exactly, and the 5 past the full second would expose
  // rounding to whole seconds.
  opts.Now = [] { return Time::Unix(1700000000, 5); };
  auto db = mustOpen(path_, opts);
  ASSERT_NE(db, nullptr);

  // One seal per backend, then one unseal by the first in configured order.
  EXPECT_EQ(a->seals, 1);
  EXPECT_EQ(b->seals, 1);
  EXPECT_EQ(b->unseals, 1);
  EXPECT_EQ(a->unseals, 0);
  auto names = db->ListHSMs();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"hsm:test:a", "hsm:test:b"}));

  Info info = db->Info();
  EXPECT_TRUE(isUUID4(info.ID)) << info.ID;
  EXPECT_EQ(info.Version, sys::ReadBinaryInfo().Version);
  EXPECT_EQ(info.InitAt, Time::Unix(1700000000, 5));
  EXPECT_EQ(db->Commit().N, 0u);
  EXPECT_EQ(db->RootKey().Type(), key::SecretKeyType::kAES256);
  EXPECT_FALSE(db->Close());
  // The latest commit is held in memory, so it can still be read after the store is closed.
  EXPECT_EQ(db->Commit().N, 0u);

  // Reopening unseals the same root key and reads the same information.
  auto again = mustOpen(path_, withHSMs({a}));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Info().ID, info.ID);
  // The first open left this count at 0 because b did the unsealing. Here a is the sole backend,
  // which proves that its own entry works too.
  EXPECT_EQ(a->unseals, 1);
}

TEST_F(DBTest, UseAfterCloseFailsCleanly) {
  auto db = mustOpen(path_, withHSMs({fake("hsm:test:a")}));
  ASSERT_NE(db, nullptr);
  // Made while the store is open and run only after Close, to show that a sequence begins its
  // transaction when it is run and not when it is made.
  auto made_before = db->ListEnclaves("");
  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());  // a second close does nothing
  EXPECT_TRUE(db->Apply(AddNode()));
  EXPECT_FALSE(db->GetEnclave("e").ok());
  EXPECT_FALSE(db->ListHSMs().ok());
  EXPECT_FALSE(db->Snapshot().ok());
  // RootKey returns a plain key and has no way to report an error, so after the wipe the unset
  // type is the answer.
  EXPECT_EQ(db->RootKey().Type(), key::SecretKeyType::kUnset);
  int errors = 0;
  auto count_errors = [&](const Entry<pb::Enclave>* e, const Error& err) {
    // Counts only the error form of a call: no entry and a set error. Returning true asks for
    // more, so a sequence that repeated its error would push the count past 3.
    errors += (e == nullptr && err) ? 1 : 0;
    return true;
  };
  db->ListEnclaves("")(count_errors);
  made_before(count_errors);
  db.reset();
  made_before(count_errors);
  // One error from a listing made after Close, one from the older sequence on the closed DB, and
  // one from that same sequence after the DB is destroyed. The last run is valid because the
  // sequence shares ownership of the store object.
  EXPECT_EQ(errors, 3);
}

// Open must treat a file as new only when it has neither root keys nor cluster information. With
// just one of the two it refuses, since creating a fresh root key there would write over a
// database that is damaged, not new.
TEST_F(DBTest, OpenRefusals) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> prepare;
    std::vector<std::shared_ptr<hsm::HSM>> hsms;
    std::string error;
  } cases[] = {
      {"new file without backends", nullptr, {}, "db: no HSMs provided"},
      {"root keys without information",
       [](const std::string& path) {
         editStore(path, [](tarrow::Tx& tx) -> Error {
           auto b = tx.CreateBucketIfNotExists(kClusterBucket);
           return (*b)->Put(kRootKey, "");
         });
       },
       {fake("hsm:test:a")},
       "db: initialization failed: database contains root encryption keys but no cluster "
       "information"},
      {"information without root keys",
       [](const std::string& path) {
         editStore(path, [](tarrow::Tx& tx) -> Error {
           auto b = tx.CreateBucketIfNotExists(kClusterBucket);
           return (*b)->Put(kInfoKey, "x");
         });
       },
       {fake("hsm:test:a")},
       "db: initialization failed: database contains cluster information but no root "
       "encryption keys"},
      {"undecodable root keys",
       [](const std::string& path) {
         editStore(path, [](tarrow::Tx& tx) -> Error {
           auto b = tx.CreateBucketIfNotExists(kClusterBucket);
           // Both records have to be present, or Open would stop at the check for a missing one
           // and never get to decoding the root keys.
           if (Error e = (*b)->Put(kInfoKey, "x")) return e;
           return (*b)->Put(kRootKey, "\xff\xff\xff");
         });
       },
       {fake("hsm:test:a")},
       "db: failed to read sealed root encryption keys"},
  };
  for (const Case& c : cases) {
    // Each case has its own directory, so a file prepared for one case is never seen by the next.
    // A null prepare leaves the path without a file.
    TempDir dir;
    std::string path = dir.File("kms.db");
    if (c.prepare) c.prepare(path);
    DBOptions opts = withHSMs(c.hsms);
    auto db = DB::Open(Context(), path, &opts);
    ASSERT_FALSE(db.ok()) << c.what;
    EXPECT_EQ(db.error().message(), c.error) << c.what;
  }
}

// One backend that can seal is enough to create the database. The failing one comes first in the
// configured order, so the unsealing step also has to pass over a backend that has no entry.
TEST_F(DBTest, BackendThatFailsToSealIsSkipped) {
  LogCapture log;
  auto a = fake("hsm:test:a");
  auto b = fake("hsm:test:b");
  a->fail_seal = true;
  auto db = mustOpen(path_, withHSMs({a, b}));
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(log.Has(LogLevel::kWarn,
                      "db: failed to seal root encryption key with HSM hsm:test:a: fake: seal failed"));
  EXPECT_EQ(*db->ListHSMs(), std::vector<std::string>{"hsm:test:b"});
  EXPECT_EQ(a->unseals, 0);  // it has no entry
  EXPECT_EQ(b->unseals, 1);
}

// A creation that fails must not leave part of its records behind. If it did, the second open
// would take the file for an existing database and fail, instead of creating the root key again.
TEST_F(DBTest, NoBackendSealsThenALaterOpenCreates) {
  auto a = fake("hsm:test:a");
  a->fail_seal = true;
  DBOptions failing = withHSMs({a});
  auto db = DB::Open(Context(), path_, &failing);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "db: failed to seal root encryption key with any HSM");
  a->fail_seal = false;
  EXPECT_NE(mustOpen(path_, withHSMs({a})), nullptr);
}

TEST_F(DBTest, ReopenUnsealsWithTheFirstThatCanAndSealsForNewBackends) {
  LogCapture log;
  auto a = fake("hsm:test:a");
  auto b = fake("hsm:test:b");
  ASSERT_NE(mustOpen(path_, withHSMs({a, b})), nullptr);

  // a cannot unseal: b does; c is new and gets an entry; d is new but fails.
  a->fail_unseal = true;
  auto c = fake("hsm:test:c");
  auto d = fake("hsm:test:d");
  d->fail_seal = true;
  auto db = mustOpen(path_, withHSMs({a, b, c, d}));
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(log.Has(LogLevel::kWarn, "db: failed to unseal root encryption key with HSM hsm:test:a"));
  EXPECT_TRUE(log.Has(LogLevel::kWarn, "failed to seal root encryption key with HSM hsm:test:d"));
  EXPECT_EQ(c->seals, 1);
  EXPECT_EQ(c->unseals, 0);
  // The entry of a stays even though a could not unseal this time: a failed unseal is no reason to
  // drop an entry. d, whose seal failed, has none.
  EXPECT_EQ(*db->ListHSMs(), (std::vector<std::string>{"hsm:test:a", "hsm:test:b", "hsm:test:c"}));
  ASSERT_FALSE(db->Close());

  // The entry c got unseals on its own.
  auto c_only = mustOpen(path_, withHSMs({c}));
  EXPECT_NE(c_only, nullptr);
}

// An Unseal that returns an error passes the turn to the next backend, but one that succeeds with
// bytes that are no key ends the open at once.
TEST_F(DBTest, UnsealedBytesThatAreNoKeyEndTheOpen) {
  auto a = fake("hsm:test:a");
  auto b = fake("hsm:test:b");
  ASSERT_NE(mustOpen(path_, withHSMs({a, b})), nullptr);
  a->unseal_garbage = true;
  DBOptions opts = withHSMs({a, b});
  auto db = DB::Open(Context(), path_, &opts);
  ASSERT_FALSE(db.ok());
  // rfind with position 0 can match only at the start, so this is a prefix check. The text after
  // it comes from the key decoder and is left open.
  EXPECT_EQ(db.error().message().rfind("db: failed to decode root encryption key from hsm:test:a: ", 0), 0u)
      << db.error().message();
  // The count covers both opens: at creation, too, a came first and did the unsealing.
  EXPECT_EQ(b->unseals, 0);  // never tried after a
}

TEST_F(DBTest, NoBackendUnseals) {
  ASSERT_NE(mustOpen(path_, withHSMs({fake("hsm:test:a")})), nullptr);
  auto stranger = fake("hsm:test:a");  // same name, other key material
  // The two backends fail for different reasons: the first finds an entry under its name that it
  // cannot unseal, the second has no entry. After them Open has nobody left to try.
  DBOptions opts = withHSMs({stranger, fake("hsm:test:b")});
  auto db = DB::Open(Context(), path_, &opts);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "db: failed to unseal root encryption key with any HSM");
}

// The name is the key of the sealed map, so two backends with one name compete for a single entry,
// and the seal made last replaces the earlier one.
TEST_F(DBTest, DuplicateNamesKeepTheLastSeal) {
  auto first = fake("hsm:test:same");
  auto second = fake("hsm:test:same");
  auto db = mustOpen(path_, withHSMs({first, second}));
  ASSERT_NE(db, nullptr);
  // The stored entry is second's: first fails to unseal it, second does.
  EXPECT_EQ(first->unseals, 1);
  EXPECT_EQ(second->unseals, 1);
  EXPECT_EQ(*db->ListHSMs(), std::vector<std::string>{"hsm:test:same"});
}

TEST_F(DBTest, TombstonesAtOpen) {
  auto a = fake("hsm:test:a");
  auto b = fake("hsm:test:b");
  auto c = fake("hsm:test:c");
  {
    auto db = mustOpen(path_, withHSMs({a, b, c}));
    ASSERT_NE(db, nullptr);
    RemoveHSM remove_a;
    remove_a.msg().set_name("hsm:test:a");
    ASSERT_FALSE(db->Apply(remove_a));
    RemoveHSM remove_c;
    remove_c.msg().set_name("hsm:test:c");
    ASSERT_FALSE(db->Apply(remove_c));
  }
  // a's tombstone is skipped without a call and stays while a is
  // configured; c's goes, since c is no longer configured.
  int a_unseals = a->unseals;
  // Both counters already include the first open, so the checks below compare with these saved
  // values and not with zero.
  int a_seals = a->seals;
  ASSERT_NE(mustOpen(path_, withHSMs({a, b})), nullptr);
  EXPECT_EQ(a->unseals, a_unseals);
  // This is what a tombstone is for: without it, Open would take a for a new backend and seal the
  // root key for it again, undoing the removal.
  EXPECT_EQ(a->seals, a_seals);
  pb::SealedRootKey stored = storedMap(path_);
  ASSERT_EQ(stored.keys().size(), 2u);
  EXPECT_EQ(stored.keys().at("hsm:test:a"), "");
  EXPECT_FALSE(stored.keys().at("hsm:test:b").empty());

  // A non-empty entry of a backend that is not configured stays.
  auto d = fake("hsm:test:d");
  // With a out of the configuration its tombstone has no more use and is dropped, while d is new
  // and gets an entry. That leaves b and d in the map.
  ASSERT_NE(mustOpen(path_, withHSMs({b, d})), nullptr);
  stored = storedMap(path_);
  EXPECT_EQ(stored.keys().count("hsm:test:a"), 0u);
  EXPECT_FALSE(stored.keys().at("hsm:test:b").empty());
  EXPECT_FALSE(stored.keys().at("hsm:test:d").empty());
}

TEST_F(DBTest, SealedKeyChanges) {
  auto a = fake("hsm:test:a");
  auto b = fake("hsm:test:b");
  auto db = mustOpen(path_, withHSMs({a, b}));
  ASSERT_NE(db, nullptr);

  AddHSM add;
  add.msg().set_name("hsm:test:a");
  add.msg().set_sealedkey("other");
  // An entry that still holds a sealed key is not replaced; compare the tombstone further down,
  // which does accept a new one.
  Error err = db->Apply(add);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "db: sealed root encryption key entry already exists");

  RemoveHSM remove;
  remove.msg().set_name("hsm:test:a");
  ASSERT_FALSE(db->Apply(remove));
  // A tombstone takes a new entry without overwrite.
  add.msg().set_sealedkey(*a->Seal(Context(), db->RootKey().MarshalBinary()->span()));
  EXPECT_FALSE(db->Apply(add));
  // Removed once more, so that b is left holding the one sealed copy for the next check.
  ASSERT_FALSE(db->Apply(remove));

  // b is the last non-empty entry now.
  remove.msg().set_name("hsm:test:b");
  err = db->Apply(remove);
  ASSERT_TRUE(err);
  // Is finds the sentinel inside the wrapping error, whose message puts the failed operation in
  // front of the sentinel's text.
  EXPECT_TRUE(Is(err, kErrLastSealedKeyEntry));
  EXPECT_EQ(err.message(),
            "db: failed to remove sealed root encryption key entry: db: cannot remove last sealed "
            "root encryption key entry");

  // Removing a name with only a tombstone, or none, changes nothing.
  uint64_t n = db->Commit().N;
  remove.msg().set_name("hsm:test:a");
  EXPECT_FALSE(db->Apply(remove));
  remove.msg().set_name("hsm:test:never");
  EXPECT_FALSE(db->Apply(remove));
  // Neither removal touches an entry, yet each was applied without an error and so each got its
  // own commit number: n + 1 and n + 2.
  EXPECT_EQ(db->Commit().N, n + 2);
  EXPECT_EQ(*db->ListHSMs(), std::vector<std::string>{"hsm:test:b"});
}

TEST_F(DBTest, CommitsAreNumberedAndSurviveReopen) {
  auto a = fake("hsm:test:a");
  {
    auto db = mustOpen(path_, withHSMs({a}));
    ASSERT_NE(db, nullptr);
    AddNode node;
    node.msg().mutable_node()->set_host("10.1.1.1");
    node.msg().mutable_node()->set_port(7373);
    ASSERT_FALSE(db->Apply(node));
    Commit c = db->Commit();
    EXPECT_EQ(c.N, 1u);
    EXPECT_EQ(c.Type, kChangeAddNode);
    // The commit keeps the serialized change itself, byte for byte, and not just its type and
    // number.
    EXPECT_EQ(c.change(), node.msg().SerializeAsString());
  }
  auto db = mustOpen(path_, withHSMs({a}));
  ASSERT_NE(db, nullptr);
  Commit c = db->Commit();
  EXPECT_EQ(c.N, 1u);
  EXPECT_EQ(c.Type, kChangeAddNode);
  AddNode node;
  ASSERT_FALSE(db->Apply(node));
  // Numbering continues from the commit read back from the file: 1 becomes 2, where starting from
  // the zero commit would give 1 again.
  EXPECT_EQ(db->Commit().N, 2u);
}

// Every change type goes through Apply with a commit one above the last;
// the reads afterwards see each change's effect.
TEST_F(DBTest, EveryChangeTypeCommits) {
  auto a = fake("hsm:test:a");
  auto b = fake("hsm:test:b");
  auto db = mustOpen(path_, withHSMs({a, b}));
  ASSERT_NE(db, nullptr);
  // CreateIdentity, AssignPolicy and the lookup at the end must use this same text, or
  // GetIdentityAndPolicy would not find the identity together with its policy.
  const std::string user = "h1:" + std::string("B") + std::string(42, 'A');

  auto version = [] {
    pb::SecretKeyVersion v;
    EXPECT_FALSE(key::GenerateSecretKey(key::SecretKeyType::kAES256)->MarshalPB(v.mutable_key()));
    v.mutable_hmackey()->set_key(std::string(32, 'm'));
    v.mutable_hmackey()->set_hash(1);
    return v;
  };
  // The order matters, because a change can need what an earlier one made: the enclave comes
  // before everything inside it, the ring before its version is deleted, and the policy and the
  // identity before they are joined.
  std::vector<std::unique_ptr<Change>> changes;
  changes.push_back(std::make_unique<AddNode>());
  changes.push_back(std::make_unique<RemoveNode>());
  changes.push_back(newEnclave("e"));
  {
    auto c = std::make_unique<CreateSecretKey>();
    c->msg().set_enclave("e");
    c->msg().set_name("k");
    *c->msg().mutable_key() = version();
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<CreateSecretKeyRing>();
    c->msg().set_enclave("e");
    c->msg().set_name("ring");
    (*c->msg().mutable_versions())[1] = version();
    (*c->msg().mutable_versions())[4] = version();
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<DeleteSecretKey>();
    c->msg().set_enclave("e");
    c->msg().set_name("ring");  // version 0: the latest, 4
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<CreateIdentity>();
    c->msg().set_enclave("e");
    c->msg().set_identity(user);
    c->msg().set_privilege(3);
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<CreatePolicy>();
    c->msg().set_enclave("e");
    c->msg().set_name("p");
    (*(*c->msg().mutable_policy()->mutable_allow())["KEY:ENCRYPT"].mutable_rules())["*"];
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<AssignPolicy>();
    c->msg().set_enclave("e");
    c->msg().set_policy("p");
    c->msg().set_identity(user);
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<AddHSM>();
    c->msg().set_name("hsm:test:c");
    // The new entry is made by a backend this DB was not opened with. The change carries the
    // sealed bytes, so applying it calls no backend.
    c->msg().set_sealedkey(*fake("hsm:test:c")->Seal(Context(), db->RootKey().MarshalBinary()->span()));
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<RemoveHSM>();
    c->msg().set_name("hsm:test:a");
    changes.push_back(std::move(c));
  }

  std::vector<uint32_t> types;
  for (size_t i = 0; i < changes.size(); ++i) {
    Error err = db->Apply(*changes[i]);
    ASSERT_FALSE(err) << changes[i]->ProtoReflect().GetTypeName() << ": " << err.message();
    // The first commit is number 1, so change i gets i + 1, and the eleven changes here end at 11.
    EXPECT_EQ(db->Commit().N, i + 1);
    EXPECT_EQ(db->Commit().Type, changes[i]->Type());
    types.push_back(changes[i]->Type());
  }
  EXPECT_TRUE(db->GetSecretKeyRing("e", "k").ok());
  auto ring = db->GetSecretKeyRing("e", "ring");
  ASSERT_TRUE(ring.ok());
  // The ring held versions 1 and 4. With 4 gone the latest is the highest version that still
  // exists, 1, and not 4 - 1 = 3.
  EXPECT_EQ(ring->latest(), 1u);
  auto found = db->GetIdentityAndPolicy("e", *mtls::ParseIdentity(user));
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_TRUE(found->policy.has_value());
  EXPECT_EQ(*db->ListHSMs(), (std::vector<std::string>{"hsm:test:b", "hsm:test:c"}));

  // The deletions, last: policy, identity, enclave.
  DeletePolicy delete_policy;
  delete_policy.msg().set_enclave("e");
  delete_policy.msg().set_name("p");
  DeleteIdentity delete_identity;
  delete_identity.msg().set_enclave("e");
  delete_identity.msg().set_identity(user);
  DeleteEnclave delete_enclave;
  delete_enclave.msg().set_name("e");
  // The enclave goes last because the other two changes name it. Pointers to the base class let
  // one loop apply three different change types.
  for (const Change* c : std::initializer_list<const Change*>{&delete_policy, &delete_identity,
                                                               &delete_enclave}) {
    Error err = db->Apply(*c);
    ASSERT_FALSE(err) << c->ProtoReflect().GetTypeName() << ": " << err.message();
    types.push_back(c->Type());
  }
  // The changes ran in an order that suits their dependencies, not in the order of their type
  // numbers. Once sorted, the list has to match 1 to 14 exactly, so a type that is missing or used
  // twice shows up.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(FindStatus(db->GetEnclave("e").error()).status(), 404);
  ASSERT_FALSE(db->Close());

  // The entry of a was removed above, so b is the backend to reopen with.
  auto reopened = mustOpen(path_, withHSMs({b}));
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Commit().N, 14u);
  EXPECT_EQ(reopened->Commit().Type, kChangeDeleteEnclave);
  EXPECT_EQ(reopened->Commit().change(), delete_enclave.msg().SerializeAsString());
}

TEST_F(DBTest, ConcurrentAppliesGetDistinctNumbers) {
  auto a = fake("hsm:test:a");
  auto db = mustOpen(path_, withHSMs({a}));
  ASSERT_NE(db, nullptr);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(db->Apply(AddNode()));
      }
    });
  }
  // Readers run beside the writers without the apply lock.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(db->ListHSMs().ok());
  for (auto& w : writers) w.join();
  // Four writers with ten changes each. If two Apply calls had read the same latest commit, they
  // would have shared a number and the end would be below 40.
  EXPECT_EQ(db->Commit().N, 40u);
  ASSERT_FALSE(db->Close());
  // Reopening shows that the file holds the same number as the memory did, so the published commit
  // had not run ahead of the store.
  EXPECT_EQ(mustOpen(path_, withHSMs({a}))->Commit().N, 40u);
}

TEST_F(DBTest, FailedChangesLeaveNoTrace) {
  auto db = mustOpen(path_, withHSMs({fake("hsm:test:a")}));
  ASSERT_NE(db, nullptr);

  // The change's own error passes through unchanged.
  DeleteEnclave missing;
  missing.msg().set_name("nowhere");
  Error err = db->Apply(missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(FindStatus(err).status(), 404);
  // A failed change uses up no number; the next successful one would be commit 1.
  EXPECT_EQ(db->Commit().N, 0u);

  // Bad input is refused before the store.
  CreateEnclave no_key;
  no_key.msg().set_name("e");
  err = db->Apply(no_key);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.status(), 400);
  EXPECT_EQ(db->Commit().N, 0u);
  EXPECT_FALSE(db->GetEnclave("e").ok());
}

TEST_F(DBTest, Hooks) {
  const Error refused = Error::New("refused");
  bool fail_before = true;
  bool fail_after = false;
  DBOptions opts = withHSMs({fake("hsm:test:a")});
  // Both hooks read the flags through references, so the test can switch a failure on or off
  // between calls to Apply without opening the database again.
  opts.BeforeCommit = [&]() { return fail_before ? refused : Error(); };
  opts.AfterCommit = [&]() { return fail_after ? refused : Error(); };
  auto db = mustOpen(path_, opts);
  ASSERT_NE(db, nullptr);

  Error err = db->Apply(*newEnclave("e"));
  EXPECT_TRUE(Is(err, refused));
  EXPECT_EQ(db->Commit().N, 0u);
  // The enclave had been written inside the transaction when the hook refused, so a 404 here shows
  // that the rollback took it out.
  EXPECT_EQ(FindStatus(db->GetEnclave("e").error()).status(), 404);

  // After the store commit the change is kept; the in-memory commit follows
  // the file, so the next number is never given out twice.
  fail_before = false;
  fail_after = true;
  // The same name as in the refused attempt. This creation can go through only because nothing of
  // the first one was kept.
  err = db->Apply(*newEnclave("e"));
  EXPECT_TRUE(Is(err, refused));
  EXPECT_EQ(db->Commit().N, 1u);
  EXPECT_TRUE(db->GetEnclave("e").ok());
  fail_after = false;
  ASSERT_FALSE(db->Apply(AddNode()));
  EXPECT_EQ(db->Commit().N, 2u);
}

TEST_F(DBTest, StoreCommitErrorKeepsTheNumbering) {
  auto a = fake("hsm:test:a");
  DBOptions opts = withHSMs({a});
  // A small limit makes a failing store commit easy to cause: 256 KiB is 64 pages of 4096 bytes,
  // and the 512 KiB entry below is twice the whole file.
  opts.StoreOptionsForTesting = [](tarrow::Options& o) {
    o.PageSize = 4096;
    o.MaxSize = 256 * 1024;
  };
  auto db = mustOpen(path_, opts);
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Apply(AddNode()));

  // Too large for the file's limit: the store commit fails.
  AddHSM huge;
  huge.msg().set_name("hsm:test:huge");
  huge.msg().set_sealedkey(std::string(512 * 1024, 's'));
  Error err = db->Apply(huge);
  ASSERT_TRUE(err);
  EXPECT_EQ(db->Commit().N, 1u);

  // After a failed store commit Apply reads the latest commit from the file again before it picks
  // a number. The file still says 1, so this change becomes 2.
  ASSERT_FALSE(db->Apply(AddNode()));
  EXPECT_EQ(db->Commit().N, 2u);
  ASSERT_FALSE(db->Close());
  auto reopened = mustOpen(path_, opts);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Commit().N, 2u);
  // The oversized entry left no trace in the file, not even its name.
  EXPECT_EQ(*reopened->ListHSMs(), std::vector<std::string>{"hsm:test:a"});
}

TEST_F(DBTest, UnreadableStoredRecordIsAnInternalError) {
  auto a = fake("hsm:test:a");
  {
    auto db = mustOpen(path_, withHSMs({a}));
    ASSERT_NE(db, nullptr);
    ASSERT_FALSE(db->Apply(*newEnclave("e")));
  }
  // Swap in a value that does not decrypt.
  editStore(path_, [](tarrow::Tx& tx) -> Error {
    tarrow::Bucket* e = tx.Bucket("enclave")->NestedBucket("e");
    return e->Put(".meta", std::string(80, 'x'));
  });
  auto db = mustOpen(path_, withHSMs({a}));
  ASSERT_NE(db, nullptr);
  auto enclave = db->GetEnclave("e");
  ASSERT_FALSE(enclave.ok());
  // No status is attached, unlike the 404 for an enclave that is not there. This enclave exists
  // but its record cannot be read, and the two cases must not look the same to a caller.
  EXPECT_FALSE(FindStatus(enclave.error())) << enclave.error().message();
}

TEST_F(DBTest, CorruptCommitRecordFailsTheOpen) {
  auto a = fake("hsm:test:a");
  {
    auto db = mustOpen(path_, withHSMs({a}));
    ASSERT_FALSE(db->Apply(AddNode()));
  }
  editStore(path_, [](tarrow::Tx& tx) -> Error {
    return tx.Bucket(kClusterBucket)->Put(kCommitKey, std::string(60, 'x'));
  });
  DBOptions opts = withHSMs({a});
  // Open decrypts the latest commit itself, so damage to it shows up here and not at the first
  // Apply, which could not know its next number.
  auto db = DB::Open(Context(), path_, &opts);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message().rfind("db: failed to decrypt latest commit: ", 0), 0u);
  EXPECT_FALSE(FindStatus(db.error()));
}

TEST_F(DBTest, ListEnclaves) {
  auto db = mustOpen(path_, withHSMs({fake("hsm:test:a")}));
  ASSERT_NE(db, nullptr);
  auto names = [&](std::string_view start, int limit = 100) {
    std::vector<std::string> out;
    db->ListEnclaves(start)([&](const Entry<pb::Enclave>* e, const Error& err) {
      EXPECT_FALSE(err) << err.message();
      if (e != nullptr) out.push_back(e->Key);
      // Returning false stops the walk once enough names are collected. With limit 1 the size is 1
      // after "a", 1 < 1 is false, and "b" is never handed over.
      return static_cast<int>(out.size()) < limit;
    });
    return out;
  };
  EXPECT_TRUE(names("").empty());
  auto seq = db->ListEnclaves("");  // made before the changes, run after them
  for (const char* n : {"b", "a", "n", "z"}) ASSERT_FALSE(db->Apply(*newEnclave(n)));
  EXPECT_EQ(names(""), (std::vector<std::string>{"a", "b", "n", "z"}));
  // The start key does not have to exist: no enclave is called "m", so the walk begins at the next
  // name in byte order, "n".
  EXPECT_EQ(names("m"), (std::vector<std::string>{"n", "z"}));
  EXPECT_EQ(names("", 1), (std::vector<std::string>{"a"}));
  int runs = 0;
  // This sequence was made when the database was empty. It still finds all four enclaves, because
  // the state is read when the sequence runs.
  seq([&](const Entry<pb::Enclave>*, const Error&) { return ++runs < 100; });
  EXPECT_EQ(runs, 4);

  // A stopped run released its transaction: the database closes.
  EXPECT_FALSE(db->Close());
}

TEST_F(DBTest, ListingsOfAMissingEnclave) {
  auto db = mustOpen(path_, withHSMs({fake("hsm:test:a")}));
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Apply(*newEnclave("e")));
  int calls = 0;
  db->ListSecretKeys("e", "")([&](const Entry<pb::SecretKeyRing>*, const Error&) {
    ++calls;
    return true;
  });
  // An enclave that exists but holds no key rings ends the listing without a single call. Only a
  // missing enclave, checked next, produces a call, with a null entry and the error.
  EXPECT_EQ(calls, 0);
  Error seen;
  db->ListSecretKeys("missing", "")([&](const Entry<pb::SecretKeyRing>* e, const Error& err) {
    ++calls;
    EXPECT_EQ(e, nullptr);
    seen = err;
    return true;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(FindStatus(seen).status(), 404);
}

// Reads a snapshot stream to its end in small pieces.
std::string drain(SnapshotReader& r, Error* err) {
  std::string out;
  uint8_t buf[1000];
  for (;;) {
    auto n = r.Read(buf);
    if (!n.ok()) {
      *err = n.error();
      return out;
    }
    // A read of zero bytes without an error marks the end of the stream.
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
    // Gives the writer thread a chance to run between two reads, so that its commits fall into the
    // middle of the copy.
    std::this_thread::yield();
  }
}

TEST_F(DBTest, SnapshotIsAConsistentCopyWhileWritesGoOn) {
  auto a = fake("hsm:test:a");
  auto db = mustOpen(path_, withHSMs({a}));
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(db->Apply(*newEnclave("before-" + std::to_string(i))));
  uint64_t at_snapshot = db->Commit().N;

  auto stream = db->Snapshot();
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  // Started only after Snapshot has returned. The copy's read transaction is then already fixed,
  // so no "after-" enclave can belong to it.
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(db->Apply(*newEnclave("after-" + std::to_string(i))));
  });
  Error err;
  std::string copy = drain(*stream->reader, &err);
  // Joined before any ASSERT below can leave the test, since destroying a std::thread that is
  // still joinable terminates the program.
  writer.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(copy.size(), stream->size);

  std::string copy_path = dir_.File("copy.db");
  // The temporary stream is closed at the end of this statement, which puts the bytes in the file
  // before Verify opens it.
  std::ofstream(copy_path, std::ios::binary) << copy;
  EXPECT_FALSE(Verify(copy_path));
  // The copy includes the sealed root keys, so the backend of the original database opens it as
  // well.
  auto restored = mustOpen(copy_path, withHSMs({a}));
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->Commit().N, at_snapshot);
  EXPECT_EQ(restored->Info().ID, db->Info().ID);
  EXPECT_FALSE(restored->GetEnclave("after-0").ok());
  EXPECT_TRUE(restored->GetEnclave("before-19").ok());
}

TEST_F(DBTest, ClosingASnapshotEarlyReleasesItsTransaction) {
  auto db = mustOpen(path_, withHSMs({fake("hsm:test:a")}));
  ASSERT_NE(db, nullptr);
  auto stream = db->Snapshot();
  ASSERT_TRUE(stream.ok());
  EXPECT_FALSE(stream->reader->Close());
  // Close waits for every transaction; it returns once the copy has ended.
  auto closed = std::async(std::launch::async, [&] { return db->Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(closed.get());
}

TEST_F(DBTest, WriteToWritesTheAnnouncedSize) {
  auto db = mustOpen(path_, withHSMs({fake("hsm:test:a")}));
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->Apply(*newEnclave("e")));
  std::string copy;
  auto n = db->WriteTo([&](std::span<const uint8_t> p) {
    copy.append(reinterpret_cast<const char*>(p.data()), p.size());
    return Error();
  });
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, copy.size());
  auto stream = db->Snapshot();
  ASSERT_TRUE(stream.ok());
  // Nothing was applied between the two copies, so the size the stream announces must equal the
  // number of bytes WriteTo produced.
  EXPECT_EQ(stream->size, copy.size());

  const Error broken = Error::New("broken writer");
  auto failed = db->WriteTo([&](std::span<const uint8_t>) { return broken; });
  ASSERT_FALSE(failed.ok());
  // The writer's error may be wrapped on its way out, so the check looks for its text anywhere in
  // the message.
  EXPECT_NE(failed.error().message().find("broken writer"), std::string::npos);
}

TEST_F(DBTest, OfflineOperations) {
  auto a = fake("hsm:test:a");
  auto b = fake("hsm:test:b");
  {
    auto db = mustOpen(path_, withHSMs({a, b}));
    ASSERT_NE(db, nullptr);
  }
  EXPECT_FALSE(Verify(path_));
  auto keys = ListSealedKeys(path_);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->size(), 2u);

  ASSERT_FALSE(RemoveSealedKey(path_, "hsm:test:a"));
  keys = ListSealedKeys(path_);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 1u);  // the tombstone is left out
  EXPECT_EQ(keys->begin()->first, "hsm:test:b");
  // A tombstone counts as no entry: removing a name a second time gives the same error as a name
  // that was never there.
  EXPECT_TRUE(Is(RemoveSealedKey(path_, "hsm:test:a"), kErrNoSealedKeyEntry));
  EXPECT_TRUE(Is(RemoveSealedKey(path_, "hsm:test:x"), kErrNoSealedKeyEntry));
  EXPECT_TRUE(Is(RemoveSealedKey(path_, "hsm:test:b"), kErrLastSealedKeyEntry));
  // The refused removal must leave the last entry whole. The map read straight from the store and
  // the offline listing have to agree on its bytes.
  EXPECT_EQ(storedMap(path_).keys().at("hsm:test:b"), ListSealedKeys(path_)->at("hsm:test:b"));
}

TEST_F(DBTest, OfflineOperationsNeverCreateAFile) {
  std::string missing = dir_.File("typo.db");
  Error err = Verify(missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("db: failed to open database: ", 0), 0u);
  EXPECT_FALSE(ListSealedKeys(missing).ok());
  err = RemoveSealedKey(missing, "hsm:test:a");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("db: failed to open database: ", 0), 0u);
  // Opening a store for writing can create the file, as editStore does. The offline functions must
  // not, or a mistyped path would leave an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(DBTest, VerifyRefusesFilesThatAreNoStateDatabase) {
  // Not a store file at all.
  std::string garbage = dir_.File("garbage.db");
  std::ofstream(garbage, std::ios::binary) << std::string(20000, '\x5a');
  EXPECT_TRUE(Verify(garbage));
  std::string empty = dir_.File("empty.db");
  std::ofstream(empty, std::ios::binary).flush();
  EXPECT_TRUE(Verify(empty));

  // A store file whose pages past the meta pages are damaged.
  {
    std::string damaged = dir_.File("damaged.db");
    {
      auto db = mustOpen(damaged, withHSMs({fake("hsm:test:a")}));
      ASSERT_NE(db, nullptr);
    }
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Skips two pages of 4096 bytes and then overwrites the next four, bytes 8192 to 24575. The
    // start of the file stays intact, so the damage lies in the content behind it.
    f.seekp(2 * 4096);
    std::string junk(4 * 4096, '\xa5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    f.close();
    EXPECT_TRUE(Verify(damaged));
    EXPECT_FALSE(ListSealedKeys(damaged).ok());
  }

  // A store file without the state database's records.
  struct Case {
    const char* what;
    std::function<Error(tarrow::Tx&)> fill;
    std::string error;
  } cases[] = {
      {"no cluster bucket", [](tarrow::Tx& tx) { return tx.CreateBucket("other").error(); },
       "db: no cluster information found"},
      {"no root keys",
       [](tarrow::Tx& tx) { return (*tx.CreateBucket(kClusterBucket))->Put(kInfoKey, "i"); },
       "db: no sealed root encryption keys found"},
      {"no information",
       [](tarrow::Tx& tx) { return (*tx.CreateBucket(kClusterBucket))->Put(kRootKey, "r"); },
       "db: no cluster information found"},
  };
  for (const Case& c : cases) {
    // Each case needs a new file: the records of an earlier case would fill the very gap the next
    // one tests.
    TempDir dir;
    std::string path = dir.File("kms.db");
    editStore(path, c.fill);
    // The planted values are single letters and no real records. Verify still names the record
    // that is missing, because it checks presence and decrypts nothing.
    Error err = Verify(path);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.message(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace quarn::db
