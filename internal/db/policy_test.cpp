/*
 * Exercises storing, replacing, reading, deleting, assigning and listing policies through the
 * shared store fixture. SetUp gives each test one enclave, "e"; a test builds policies and
 * identities in it and checks the outcome through the typed getters or the API error returned. The
 * name "x" is an enclave that was not created, which shows which lookup fails first. Some tests
 * overwrite raw records to see how a damaged entry is reported.
 */
#include "internal/db/policy.h"

#include <gtest/gtest.h>

#include "internal/db/enclave_testing.h"
#include "internal/iam/policy.h"
#include "kms/error.h"

namespace quarn::db {
namespace {

using testing::ExpectAPIError;
using testing::Id;
using testing::IdValue;

class PolicyStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before the enclave is created in it. A failed ASSERT here makes
    // gtest skip the test body.
    StoreTest::SetUp();
    ASSERT_TRUE(CreateEnclave("e").ok());
  }

  // Returns "" for an identity without a policy and also for a failed read. The EXPECT marks the
  // test failed in the second case, so in a passing test "" means that no policy is assigned.
  std::string PolicyOf(const std::string& id) {
    Result<zorvasrv::kms::Identity> r = GetIdentity("e", id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->policy() : "";
  }
};

TEST_F(PolicyStoreTest, CreateReplaceReadDelete) {
  ASSERT_TRUE(CreatePolicy("e", "p", "KEY:ENCRYPT", "first").ok());
  ASSERT_TRUE(CreatePolicy("e", "p", "KEY:DECRYPT", "second").ok());
  Result<zorvasrv::kms::Policy> p = GetPolicy("e", "p");
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The second create replaces the whole record: rules of the first are gone, not merged.
  EXPECT_FALSE(p->allow().contains("KEY:ENCRYPT"));
  EXPECT_TRUE(p->allow().at("KEY:DECRYPT").rules().contains("second"));

  ASSERT_TRUE(DeletePolicy("e", "p").ok());
  ExpectAPIError(GetPolicy("e", "p").error(), 404, "policy does not exist");
  ExpectAPIError(DeletePolicy("e", "p"), 404, "policy does not exist");
  // Enclave "x" holds no policy "p" either, yet the error names the enclave, so that lookup comes
  // first.
  ExpectAPIError(DeletePolicy("x", "p"), 404, "enclave does not exist");
  ExpectAPIError(CreatePolicy("x", "p", "KEY:ENCRYPT", "*"), 404, "enclave does not exist");
}

TEST_F(PolicyStoreTest, StoredPolicyEvaluates) {
  iam::Policy policy;
  policy.Allow[kms::cmds::kKeyEncrypt] = {"*"};
  // "secret-1" matches both the "*" of Allow and this pattern. The check below expects Deny to
  // win.
  policy.Deny[kms::cmds::kKeyEncrypt] = {"secret-*"};
  policy.CreatedAt = Time::Unix(1700000000);
  policy.CreatedBy = IdValue(7);
  zorvasrv::kms::Policy pb;
  ASSERT_TRUE(policy.MarshalPB(&pb).ok());
  ASSERT_TRUE(CreatePolicy("e", "p", pb).ok());
  // Makes the read below depend on what was stored, not on state left over from the write.
  ReopenStore();

  Result<zorvasrv::kms::Policy> stored = GetPolicy("e", "p");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  iam::Policy loaded;
  ASSERT_TRUE(loaded.UnmarshalPB(*stored).ok());
  EXPECT_EQ(loaded.CreatedBy, IdValue(7));
  EXPECT_TRUE(loaded.Verify(kms::cmds::kKeyEncrypt, "public-1").ok());
  EXPECT_TRUE(Is(loaded.Verify(kms::cmds::kKeyEncrypt, "secret-1"), kms::kErrAccessDenied));
  // Rules count per command: "public-1" matches "*" for encryption, but decryption has no Allow
  // entry and is refused.
  EXPECT_TRUE(Is(loaded.Verify(kms::cmds::kKeyDecrypt, "public-1"), kms::kErrAccessDenied));
}

TEST_F(PolicyStoreTest, Assign) {
  const std::string admin = Id(1), user = Id(2), sa1 = Id(3), sa2 = Id(4);
  ASSERT_TRUE(CreateIdentity("e", admin, kPrivilegeAdmin, 0).ok());
  ASSERT_TRUE(CreateIdentity("e", user, kPrivilegeUser, kPrivilegeAdmin).ok());
  ASSERT_TRUE(CreateIdentity("e", sa1, kPrivilegeUser, kPrivilegeUser, true, user).ok());
  ASSERT_TRUE(CreateIdentity("e", sa2, kPrivilegeUser, kPrivilegeUser, true, user).ok());

  // A missing policy is reported before the identity is looked up.
  ExpectAPIError(AssignPolicy("e", "p", Id(99)), 404, "policy does not exist");
  ASSERT_TRUE(CreatePolicy("e", "p", "KEY:ENCRYPT", "*").ok());
  // Same call as before, but the policy now exists, so the identity lookup is reached and fails.
  ExpectAPIError(AssignPolicy("e", "p", Id(99)), 404, "identity does not exist");
  ExpectAPIError(AssignPolicy("x", "p", user), 404, "enclave does not exist");
  ExpectAPIError(AssignPolicy("e", "p", admin), 409,
                 "cannot assign policy to identity with admin privileges");
  // A service account cannot be given a policy directly; it gets one through the identity it
  // belongs to, as below.
  ExpectAPIError(AssignPolicy("e", "p", sa1), 409,
                 "cannot assign policy to service account identity");

  ASSERT_TRUE(AssignPolicy("e", "p", user).ok());
  // One assignment to the user reaches both of its service accounts as well.
  for (const std::string& id : {user, sa1, sa2}) EXPECT_EQ(PolicyOf(id), "p") << id;
  EXPECT_TRUE(PolicyOf(admin).empty());

  // A service account made after the assignment starts without a policy.
  const std::string sa3 = Id(5);
  ASSERT_TRUE(CreateIdentity("e", sa3, kPrivilegeUser, kPrivilegeUser, true, user).ok());
  EXPECT_TRUE(PolicyOf(sa3).empty());
}

TEST_F(PolicyStoreTest, AssignReadsEveryServiceAccount) {
  const std::string user = Id(1), sa1 = Id(2), sa2 = Id(3);
  ASSERT_TRUE(CreateIdentity("e", user, kPrivilegeUser, kPrivilegeAdmin).ok());
  ASSERT_TRUE(CreateIdentity("e", sa1, kPrivilegeUser, kPrivilegeUser, true, user).ok());
  ASSERT_TRUE(CreateIdentity("e", sa2, kPrivilegeUser, kPrivilegeUser, true, user).ok());
  ASSERT_TRUE(CreatePolicy("e", "p", "KEY:ENCRYPT", "*").ok());
  // A service account that does not decrypt fails the whole assignment.
  const std::string saved = Raw({kEnclaveBucket, "e", kIdentityBucket}, sa2);
  // Only sa2 is damaged; the user's own record and sa1 still decrypt.
  ASSERT_TRUE(PutRaw({kEnclaveBucket, "e", kIdentityBucket}, sa2, "garbage").ok());
  EXPECT_EQ(AssignPolicy("e", "p", user).message(),
            "db: failed to decrypt service account " + sa2 + ": invalid ciphertext");
  // The failure leaves no partial assignment: neither the user nor the intact sa1 has changed.
  EXPECT_TRUE(PolicyOf(user).empty());
  EXPECT_TRUE(PolicyOf(sa1).empty());
  // The saved ciphertext goes back under the same bucket path and key it was read from, so it
  // decrypts again.
  ASSERT_TRUE(PutRaw({kEnclaveBucket, "e", kIdentityBucket}, sa2, saved).ok());
  ASSERT_TRUE(AssignPolicy("e", "p", user).ok());
  for (const std::string& id : {user, sa1, sa2}) EXPECT_EQ(PolicyOf(id), "p") << id;
}

TEST_F(PolicyStoreTest, DeleteLeavesIdentities) {
  ASSERT_TRUE(CreateIdentity("e", Id(1), kPrivilegeUser, kPrivilegeAdmin).ok());
  ASSERT_TRUE(CreatePolicy("e", "p", "KEY:ENCRYPT", "*").ok());
  ASSERT_TRUE(AssignPolicy("e", "p", Id(1)).ok());
  ASSERT_TRUE(DeletePolicy("e", "p").ok());
  // The identity keeps the name of the deleted policy. Reading the identity alone still works;
  // resolving its policy fails.
  EXPECT_EQ(PolicyOf(Id(1)), "p");
  ExpectAPIError(GetIdentityAndPolicy("e", Id(1)).error(), 404, "policy does not exist");
  // A damaged stored policy is an internal error for its reader.
  ASSERT_TRUE(CreatePolicy("e", "p", "KEY:ENCRYPT", "*").ok());
  ASSERT_TRUE(PutRaw({kEnclaveBucket, "e", kPolicyBucket}, "p", "garbage").ok());
  Error err = GetPolicy("e", "p").error();
  EXPECT_EQ(err.message(), "db: failed to decrypt policy p: invalid ciphertext");
  // Status 0 shows that the error carries no API status, unlike the 404 for a missing policy.
  EXPECT_EQ(FindStatus(err).status(), 0);
  EXPECT_EQ(GetIdentityAndPolicy("e", Id(1)).error().message(),
            "db: failed to decrypt policy p: invalid ciphertext");
}

TEST_F(PolicyStoreTest, Listing) {
  // Created out of order, so the sorted result comes from the store's key order.
  for (const char* name : {"p2", "p1", "q"})
    ASSERT_TRUE(CreatePolicy("e", name, "KEY:MAC", "*").ok());
  EXPECT_EQ(PolicyNames("e"), (std::vector<std::string>{"p1", "p2", "q"}));
  // The start name is inclusive: "p2" itself is listed.
  EXPECT_EQ(PolicyNames("e", "p2"), (std::vector<std::string>{"p2", "q"}));
  int calls = 0;
  ASSERT_TRUE(View([&](tarrow::Tx& tx) {
                listPolicies(tx, "e", "", root_,
                             [&](const Entry<zorvasrv::kms::Policy>* e, const Error& err) {
                               EXPECT_TRUE(err.ok());
                               EXPECT_TRUE(e->Value.allow().contains("KEY:MAC"));
                               // Returns true for "p1" and false for "p2", which stops the run
                               // before "q"; calls ends at 2.
                               return ++calls < 2;
                             });
                return Error();
              }).ok());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quarn::db
