/*
 * Exercises the enclave operations at two levels. The EnclaveTest cases go through the StoreTest
 * helpers, which run the operations in transactions on a store file in a temporary directory, and
 * some cases rewrite stored bytes with PutRaw in between to see how later reads answer. The last
 * case sends change records through DB::Apply instead and reads them back through the DB after a
 * close and reopen. Expected errors come in two kinds: those for a client carry a status and are
 * checked with ExpectAPIError, while internal ones carry none, so FindStatus gives status 0 for
 * them.
 */
#include "internal/db/enclave.h"

#include <gtest/gtest.h>

#include "hsm/soft.h"
#include "internal/base/context.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "internal/db/enclave_testing.h"
#include "kms/error.h"

namespace quarn::db {
namespace {

using testing::ExpectAPIError;
using testing::Id;
using testing::IdValue;

using EnclaveTest = testing::StoreTest;

TEST_F(EnclaveTest, CreateReadDelete) {
  // The first enclave of a new file creates the bucket "enclave" too.
  ASSERT_TRUE(CreateEnclave("e1").ok());
  Result<zorvasrv::kms::Enclave> e1 = GetEnclave("e1");
  ASSERT_TRUE(e1.ok()) << e1.error().message();
  // NewEnclave generates an AES-256 key, hence 32 bytes.
  EXPECT_EQ(e1->key().key().size(), 32u);
  EXPECT_EQ(e1->createdby(), Id(42));

  // A second create fails and leaves the first as it was.
  ExpectAPIError(CreateEnclave("e1"), 409, "enclave already exists");
  // ExpectAPIError compares status and text; Is checks the identity of the error, which callers
  // can branch on.
  EXPECT_TRUE(Is(CreateEnclave("e1"), kms::kErrEnclaveAlreadyExists));
  Result<zorvasrv::kms::Enclave> still = GetEnclave("e1");
  ASSERT_TRUE(still.ok());
  // The second CreateEnclave call brought a newly generated key, so an equal key here shows that
  // the failed create did not overwrite the record.
  EXPECT_EQ(still->key().key(), e1->key().key());

  ASSERT_TRUE(DeleteEnclave("e1").ok());
  EXPECT_TRUE(Is(GetEnclave("e1").error(), kms::kErrEnclaveMissing));
  ExpectAPIError(DeleteEnclave("e1"), 404, "enclave does not exist");
}

TEST_F(EnclaveTest, MissingEnclave) {
  // Also in a file that has no enclave at all.
  ExpectAPIError(DeleteEnclave("nope"), 404, "enclave does not exist");
  ExpectAPIError(GetEnclave("nope").error(), 404, "enclave does not exist");
  EXPECT_TRUE(Enclaves().empty());
  // From here on the top-level bucket exists, so the lookups below fail on the enclave's name and
  // not for want of that bucket.
  ASSERT_TRUE(CreateEnclave("e").ok());
  ExpectAPIError(DeleteEnclave("nope"), 404, "enclave does not exist");
  ExpectAPIError(CreateKey("nope", "k"), 404, "enclave does not exist");
  ExpectAPIError(GetRing("nope", "k").error(), 404, "enclave does not exist");
  ExpectAPIError(GetPolicy("nope", "p").error(), 404, "enclave does not exist");
  ExpectAPIError(GetIdentity("nope", Id(1)).error(), 404, "enclave does not exist");
  // One error per listing, so that a listing which wrongly succeeds is not covered by the error of
  // another.
  Error keys_err, identities_err, policies_err;
  EXPECT_TRUE(KeyNames("nope", "", &keys_err).empty());
  EXPECT_TRUE(IdentityNames("nope", "", &identities_err).empty());
  EXPECT_TRUE(PolicyNames("nope", "", &policies_err).empty());
  for (const Error& err : {keys_err, identities_err, policies_err}) {
    ExpectAPIError(err, 404, "enclave does not exist");
  }
}

TEST_F(EnclaveTest, DeleteRemovesEverything) {
  ASSERT_TRUE(CreateEnclave("e").ok());
  // Kept to show that the enclave created again under the same name has a key of its own.
  const std::string old_key = GetEnclave("e")->key().key();
  ASSERT_TRUE(CreateKey("e", "k1").ok());
  ASSERT_TRUE(CreateIdentity("e", Id(1), kPrivilegeAdmin, 0).ok());
  ASSERT_TRUE(CreatePolicy("e", "p", "KEY:ENCRYPT", "*").ok());

  ASSERT_TRUE(DeleteEnclave("e").ok());
  ASSERT_TRUE(CreateEnclave("e").ok());
  EXPECT_NE(GetEnclave("e")->key().key(), old_key);
  // Shared by the three listings: Keys writes to it on failure only, so an error from any of them
  // is still there at the final check.
  Error err;
  EXPECT_TRUE(KeyNames("e", "", &err).empty());
  EXPECT_TRUE(IdentityNames("e", "", &err).empty());
  EXPECT_TRUE(PolicyNames("e", "", &err).empty());
  EXPECT_TRUE(err.ok()) << err.message();
  // The enclave exists again but has no "key" bucket yet; that must read as a missing key, not as
  // a missing enclave.
  ExpectAPIError(GetRing("e", "k1").error(), 404, "key does not exist");
}

TEST_F(EnclaveTest, Listing) {
  // Created out of order, so the sorted result below cannot come from the order of insertion.
  for (const char* name : {"c", "a", "b"}) ASSERT_TRUE(CreateEnclave(name).ok());
  EXPECT_EQ(Enclaves(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Enclaves("b"), (std::vector<std::string>{"b", "c"}));
  // "bb" names no enclave; it sorts after "b" and before "c", so the run begins at "c".
  EXPECT_EQ(Enclaves("bb"), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(Enclaves("d").empty());

  // A consumer that stops gets exactly one item.
  int calls = 0;
  // Calls listEnclaves directly, because the consumer behind Enclaves stops only on an error.
  ASSERT_TRUE(View([&](tarrow::Tx& tx) {
                listEnclaves(tx, "", root_,
                             [&](const Entry<zorvasrv::kms::Enclave>* e, const Error& err) {
                               EXPECT_TRUE(err.ok());
                               EXPECT_EQ(e->Key, "a");
                               EXPECT_EQ(e->Value.key().key().size(), 32u);
                               ++calls;
                               return false;
                             });
                return Error();
              }).ok());
  EXPECT_EQ(calls, 1);
}

TEST_F(EnclaveTest, BucketWithoutMetadata) {
  ASSERT_TRUE(CreateEnclave("a").ok());
  ASSERT_TRUE(CreateEnclave("c").ok());
  // Makes a nested bucket with no ".meta" in it. The top-level bucket is there because "a" and "c"
  // were created first.
  ASSERT_TRUE(Update([](tarrow::Tx& tx) {
                return tx.Bucket(kEnclaveBucket)->CreateBucket("b").error();
              }).ok());
  // A stray plain value in the enclave bucket is no enclave either.
  ASSERT_TRUE(PutRaw({kEnclaveBucket}, "a0", "x").ok());

  Error err = GetEnclave("b").error();
  // The text names the enclave, while the wrapped error still matches kErrEnclaveMissing, so a
  // client gets the plain 404.
  EXPECT_EQ(err.message(), "db: no metadata for enclave b found: enclave does not exist");
  EXPECT_TRUE(Is(err, kms::kErrEnclaveMissing));
  // In byte order the run meets a, a0, b, c, so it has to step over two entries in a row and still
  // reach "c".
  EXPECT_EQ(Enclaves(), (std::vector<std::string>{"a", "c"}));
  // Items of such an enclave cannot be read: its key is missing.
  Error list_err;
  KeyNames("b", "", &list_err);
  EXPECT_EQ(list_err.message(), "db: no metadata for enclave b found");
  // Unlike GetEnclave on the same bucket, reading items reports the missing metadata as an
  // internal error without a status.
  EXPECT_EQ(FindStatus(list_err).status(), 0);
}

// A stored value only decrypts at its own place, and a damaged one is an
// internal error, not the client's "invalid ciphertext".
TEST_F(EnclaveTest, MovedOrDamagedMetadata) {
  ASSERT_TRUE(CreateEnclave("a").ok());
  ASSERT_TRUE(CreateEnclave("b").ok());
  // Both records are encrypted under the same root key, so only the associated data tells them
  // apart: enclave/a/.meta was used to encrypt and enclave/b/.meta is used to decrypt.
  ASSERT_TRUE(PutRaw({kEnclaveBucket, "b"}, kMetaKey, Raw({kEnclaveBucket, "a"}, kMetaKey)).ok());

  Error err = GetEnclave("b").error();
  EXPECT_EQ(err.message(), "db: failed to decrypt enclave b: invalid ciphertext");
  EXPECT_EQ(FindStatus(err).status(), 0);
  Error list_err;
  // "a" sorts first and is delivered before the damaged "b" ends the run, so a listing can yield
  // both items and an error.
  EXPECT_EQ(Enclaves("", &list_err), (std::vector<std::string>{"a"}));
  EXPECT_EQ(list_err.message(), "db: failed to decrypt enclave b: invalid ciphertext");
  EXPECT_TRUE(CreateKey("a", "k").ok());
  // Creating an item needs the enclave key, so the damage in "b" shows up here as well, with the
  // same text as in GetEnclave.
  EXPECT_EQ(CreateKey("b", "k").message(), "db: failed to decrypt enclave b: invalid ciphertext");

  // Bytes that decrypt but do not decode.
  std::vector<uint8_t> junk = *root_.Encrypt(std::string_view("\xff\xff\xff"), "enclave/b/.meta");
  // Encrypted with the right key and the associated data of "b", so decryption passes and the
  // decoding step is the one that fails.
  ASSERT_TRUE(PutRaw({kEnclaveBucket, "b"}, kMetaKey, asText(junk)).ok());
  // Only the start is compared, since the rest of the message comes from the decoder.
  EXPECT_TRUE(GetEnclave("b").error().message().starts_with("db: failed to unmarshal enclave b: "));

  // Deleting needs no key and works all the same.
  ASSERT_TRUE(DeleteEnclave("b").ok());
  EXPECT_EQ(Enclaves(), (std::vector<std::string>{"a"}));
}

// The associated data names the bucket as well as the item: a value copied
// to another kind of item or another identity of the same enclave, under the
// same enclave key, does not decrypt there.
TEST_F(EnclaveTest, ItemsOnlyDecryptAtTheirPlace) {
  ASSERT_TRUE(CreateEnclave("a").ok());
  ASSERT_TRUE(CreateKey("a", "x").ok());
  // Key ring and policy share the name "x", so their places differ in the bucket alone:
  // enclave/a/key/x and enclave/a/policy/x.
  ASSERT_TRUE(CreatePolicy("a", "x", "KEY:ENCRYPT", "*").ok());
  ASSERT_TRUE(CreateIdentity("a", Id(1), kPrivilegeAdmin, 0).ok());
  ASSERT_TRUE(CreateIdentity("a", Id(2), kPrivilegeAdmin, 0).ok());
  // All three values are read before the first write. The ring and the policy are swapped, so
  // reading the policy later would return the ring.
  const std::string ring = Raw({kEnclaveBucket, "a", kKeyBucket}, "x");
  const std::string policy = Raw({kEnclaveBucket, "a", kPolicyBucket}, "x");
  const std::string identity = Raw({kEnclaveBucket, "a", kIdentityBucket}, Id(1));
  ASSERT_TRUE(PutRaw({kEnclaveBucket, "a", kPolicyBucket}, "x", ring).ok());
  ASSERT_TRUE(PutRaw({kEnclaveBucket, "a", kKeyBucket}, "x", policy).ok());
  // Same bucket this time, so only the identity in the associated data differs.
  ASSERT_TRUE(PutRaw({kEnclaveBucket, "a", kIdentityBucket}, Id(2), identity).ok());

  const struct {
    Error err;
    std::string message;
  } cases[] = {
      {GetPolicy("a", "x").error(), "db: failed to decrypt policy x: invalid ciphertext"},
      {GetRing("a", "x").error(), "db: failed to decrypt secret key ring x: invalid ciphertext"},
      {GetIdentity("a", Id(2)).error(),
       "db: failed to decrypt identity " + Id(2) + ": invalid ciphertext"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.message);
  // The copied value still opens at its own place, so the failures above come from the place and
  // not from the value.
  EXPECT_TRUE(GetIdentity("a", Id(1)).ok());
}

// The whole path as the server runs it: change records through DB::Apply,
// reads and listings of the DB, and a close and reopen in between.
TEST(EnclaveContentTest, ChangeRecordsSurviveReopen) {
  // Declared before `db`, so it is destroyed after it and the directory outlives the open file.
  testing::TempDir dir;
  Result<hsm::Key> soft = hsm::GenerateKey();
  ASSERT_TRUE(soft.ok());
  DBOptions options;
  // Both opens use these options, and so the same HSM key.
  options.HSMs = {std::make_shared<hsm::Key>(*soft)};
  const std::string path = (dir.path() / "kms.db").string();
  auto open = [&] {
    Result<std::unique_ptr<DB>> db = DB::Open(Context::Background(), path, &options);
    // An ASSERT cannot be used in a lambda that returns a value, so a failed open is recorded here
    // and the null result stops the test at the caller's ASSERT_NE.
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? std::move(*db) : nullptr;
  };
  std::unique_ptr<DB> db = open();
  ASSERT_NE(db, nullptr);

  // Outside the StoreTest fixture this name means the change record type, not the helper method.
  CreateEnclave enclave;
  enclave.msg().set_name("e");
  *enclave.msg().mutable_enclave() = testing::NewEnclave();
  ASSERT_TRUE(db->Apply(enclave).ok());
  ExpectAPIError(db->Apply(enclave), 409, "enclave already exists");
  // The second record with the same name adds a version to the ring, which gives the total and
  // latest of 2 checked after the reopen.
  for (int i = 0; i < 2; ++i) {
    CreateSecretKey k;
    k.msg().set_enclave("e");
    k.msg().set_name("k");
    *k.msg().mutable_key() = testing::NewVersion();
    ASSERT_TRUE(db->Apply(k).ok());
  }
  CreateSecretKeyRing ring;
  ring.msg().set_enclave("e");
  // A ring whose only version has the number 3: its latest must be 3, taken from the number and
  // not from the count of versions.
  ring.msg().set_name("imported");
  (*ring.msg().mutable_versions())[3] = testing::NewVersion(true);
  ASSERT_TRUE(db->Apply(ring).ok());
  for (uint8_t seed : {1, 2}) {
    // The variable `db` does not get in the way of the namespace: name lookup before :: ignores
    // variables.
    db::CreateIdentity id;
    id.msg().set_enclave("e");
    id.msg().set_identity(Id(seed));
    id.msg().set_privilege(kPrivilegeUser);
    id.msg().set_parentprivilege(seed == 1 ? kPrivilegeAdmin : kPrivilegeUser);
    id.msg().set_isserviceaccount(seed == 2);
    // Links the service account to identity 1, through which it gets its policy below.
    if (seed == 2) id.msg().set_createdby(Id(1));
    ASSERT_TRUE(db->Apply(id).ok());
  }
  db::CreatePolicy policy;
  policy.msg().set_enclave("e");
  policy.msg().set_name("p");
  (*(*policy.msg().mutable_policy()->mutable_allow())["KEY:ENCRYPT"].mutable_rules())["k*"];
  ASSERT_TRUE(db->Apply(policy).ok());
  db::AssignPolicy assign;
  assign.msg().set_enclave("e");
  assign.msg().set_policy("p");
  // Assigned to identity 1 only. The later read of identity 2 must still find "p", by way of its
  // creator.
  assign.msg().set_identity(Id(1));
  ASSERT_TRUE(db->Apply(assign).ok());
  const std::string enclave_key = db->GetEnclave("e")->key().key();
  // Compared after the reopen, which must not count as a change, and again after the delete.
  const uint64_t commit = db->Commit().N;

  ASSERT_TRUE(db->Close().ok());
  // The new DB is opened before the assignment destroys the old object, so the explicit Close
  // above has to come first.
  db = open();
  ASSERT_NE(db, nullptr);

  EXPECT_EQ(db->Commit().N, commit);
  EXPECT_EQ(db->GetEnclave("e")->key().key(), enclave_key);
  Result<zorvasrv::kms::SecretKeyRing> k = db->GetSecretKeyRing("e", "k");
  ASSERT_TRUE(k.ok()) << k.error().message();
  EXPECT_EQ(k->total(), 2u);
  EXPECT_EQ(k->latest(), 2u);
  EXPECT_EQ(db->GetSecretKeyRing("e", "imported")->latest(), 3u);
  Result<IdentityAndPolicy> sa = db->GetIdentityAndPolicy("e", IdValue(2));
  ASSERT_TRUE(sa.ok()) << sa.error().message();
  EXPECT_EQ(sa->identity.policy(), "p");
  ASSERT_TRUE(sa->policy.has_value());
  EXPECT_TRUE(sa->policy->allow().contains("KEY:ENCRYPT"));

  std::vector<std::string> names;
  // ListIdentities returns a function, and the listing runs when that is called with a consumer.
  db->ListIdentities("e", "")([&](const Entry<zorvasrv::kms::Identity>* e, const Error& err) {
    EXPECT_TRUE(err.ok()) << err.message();
    // The entry is null when the run reports an error.
    if (e) names.push_back(e->Key);
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{Id(1), Id(2)}));

  // Deleting the enclave is one change that removes everything in it.
  DeleteEnclave del;
  del.msg().set_name("e");
  ASSERT_TRUE(db->Apply(del).ok());
  EXPECT_EQ(db->Commit().N, commit + 1);
  // The enclave is looked up before the key, so the answer names the enclave.
  ExpectAPIError(db->GetSecretKeyRing("e", "k").error(), 404, "enclave does not exist");
  ASSERT_TRUE(db->Close().ok());
}

}  // namespace
}  // namespace quarn::db
