/*
 * Checks creation, reading, deletion and listing of identities in an enclave "e" that the fixture
 * creates. The tests work through the fixture's wrappers, and where those could not produce a
 * state, such as a damaged record or an impossible privilege, they write the entry directly with
 * PutSealed or PutRaw. Refusals are compared by status and message, often followed by a read
 * showing that the store did not change.
 */
#include "internal/db/identity.h"

#include <gtest/gtest.h>

#include "internal/db/enclave_testing.h"
#include "kms/error.h"

namespace quarn::db {
namespace {

using testing::ExpectAPIError;
using testing::Id;

constexpr uint32_t kSys = kPrivilegeSysAdmin, kAdmin = kPrivilegeAdmin, kUser = kPrivilegeUser;

// Other enclave names, such as "x", are not created here, and the missing-enclave checks depend on
// that.
class IdentityTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test works on a missing
    // enclave.
    ASSERT_TRUE(CreateEnclave("e").ok());
  }

  // A failed read is recorded and an empty record returned, so the calling test goes on without
  // dereferencing an error.
  zorvasrv::kms::Identity Read(const std::string& id) {
    Result<zorvasrv::kms::Identity> r = GetIdentity("e", id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : zorvasrv::kms::Identity();
  }

  // The names come in stored order, which is creation order because new accounts are appended. The
  // comparisons below rely on it.
  std::vector<std::string> Accounts(const std::string& id) {
    auto r = Read(id);
    return {r.serviceaccounts().begin(), r.serviceaccounts().end()};
  }
};

// The creation rules by the creator's privilege.
TEST_F(IdentityTest, CreationRules) {
  // These seeds stay below 10, where the seeds for the table rows start.
  const std::string admin = Id(1), user = Id(2), admin_sa = Id(3);
  ASSERT_TRUE(CreateIdentity("e", admin, kAdmin, 0).ok());
  ASSERT_TRUE(CreateIdentity("e", user, kUser, kAdmin).ok());
  // This account is the first entry in the admin's list and later serves as a creator that must be
  // refused.
  ASSERT_TRUE(CreateIdentity("e", admin_sa, kAdmin, kAdmin, true, admin).ok());

  struct Case {
    const char* name;
    uint32_t privilege, parent;
    bool service_account;
    std::string created_by;
    int status;  // 0: created
    std::string message;
  };
  const std::string denied = "access denied: insufficient permissions";
  const Case cases[] = {
      {"sysadmin by admin", kSys, kAdmin, false, "", 422, "cannot create sysadmin within enclave"},
      {"sysadmin by sysadmin", kSys, kSys, false, "", 422, "cannot create sysadmin within enclave"},
      {"sysadmin by nobody", kSys, 0, false, "", 422, "cannot create sysadmin within enclave"},
      {"sa by sysadmin", kAdmin, kSys, true, admin, 422,
       "cannot create sysadmin service account within enclave"},
      {"user by user", kUser, kUser, false, "", 403, denied},
      {"admin sa by user", kAdmin, kUser, true, user, 403, denied},
      {"sa of unknown creator", kAdmin, kAdmin, true, Id(99), 403, denied},
      {"sa of the system administrator", kAdmin, 0, true, "", 403, denied},
      {"sa of a service account", kAdmin, kAdmin, true, admin_sa, 403, denied},
      {"privilege zero", 0, kAdmin, false, "", 403, denied},
      {"privilege four", 4, kAdmin, false, "", 403, denied},
      {"creator privilege four", kUser, 4, false, "", 403, denied},
      {"admin by nobody", kAdmin, 0, false, "", 0, ""},
      {"user by sysadmin", kUser, kSys, false, "", 0, ""},
      {"user by admin", kUser, kAdmin, false, "", 0, ""},
      {"user sa by user", kUser, kUser, true, user, 0, ""},
      {"admin sa by admin", kAdmin, kAdmin, true, admin, 0, ""},
      {"sa of admin by nobody", kUser, 0, true, admin, 0, ""},
  };
  // The row at index n gets Id(10 + n), so "user sa by user" at index 15 becomes Id(25). Adding or
  // moving a row shifts the identities expected in the lists at the end.
  uint8_t seed = 10;
  for (const Case& c : cases) {
    const std::string id = Id(seed++);
    Error err = CreateIdentity("e", id, c.privilege, c.parent, c.service_account, c.created_by);
    if (c.status == 0) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(Read(id).privilege(), c.privilege) << c.name;
    } else {
      ExpectAPIError(err, c.status, c.message);
      // A refusal must also leave no record behind, whichever rule caused it.
      EXPECT_TRUE(Is(GetIdentity("e", id).error(), kms::kErrIdentityMissing)) << c.name;
    }
  }
  // The refused service accounts left the creators' lists as they were.
  EXPECT_EQ(Accounts(user), (std::vector<std::string>{Id(25)}));
  // The first name comes from the setup; the other two are the last rows of the table, at indexes
  // 16 and 17. The creator is linked even when the parent privilege is 0.
  EXPECT_EQ(Accounts(admin), (std::vector<std::string>{admin_sa, Id(26), Id(27)}));
}

TEST_F(IdentityTest, ExistingIdentity) {
  ASSERT_TRUE(CreateIdentity("e", Id(1), kAdmin, 0).ok());
  ASSERT_TRUE(CreateIdentity("e", Id(2), kAdmin, kAdmin, true, Id(1)).ok());
  // The repeated request is valid in every other respect, so only the existing entry can be the
  // cause of the 409.
  ExpectAPIError(CreateIdentity("e", Id(2), kAdmin, kAdmin, true, Id(1)), 409,
                 "identity already exists");
  // A different privilege makes no difference: the key alone decides, and the stored record is not
  // replaced.
  ExpectAPIError(CreateIdentity("e", Id(1), kUser, 0), 409, "identity already exists");
  // The name appears once, which shows that the refused second creation did not append it again.
  EXPECT_EQ(Accounts(Id(1)), (std::vector<std::string>{Id(2)}));
  zorvasrv::kms::Identity sa = Read(Id(2));
  EXPECT_TRUE(sa.isserviceaccount());
  EXPECT_EQ(sa.createdby(), Id(1));
  EXPECT_EQ(sa.tags().at("team"), "storage");
  // The creator's policy is not copied into the account's record; an account created without one
  // stays without one.
  EXPECT_TRUE(sa.policy().empty());
}

TEST_F(IdentityTest, MissingIdentityOrEnclave) {
  ExpectAPIError(GetIdentity("e", Id(1)).error(), 404, "identity does not exist");
  ExpectAPIError(DeleteIdentity("e", Id(1)), 404, "identity does not exist");
  // The enclave is looked up before the identity, so its error wins when both are missing.
  ExpectAPIError(GetIdentity("x", Id(1)).error(), 404, "enclave does not exist");
  ExpectAPIError(DeleteIdentity("x", Id(1)), 404, "enclave does not exist");
  ExpectAPIError(CreateIdentity("x", Id(1), kAdmin, 0), 404, "enclave does not exist");
  // The empty identity is never stored.
  ExpectAPIError(GetIdentity("e", "").error(), 404, "identity does not exist");
  ExpectAPIError(DeleteIdentity("e", ""), 404, "identity does not exist");
}

TEST_F(IdentityTest, DeleteServiceAccountsWithCreator) {
  const std::string owner = Id(1), sa1 = Id(2), sa2 = Id(3);
  ASSERT_TRUE(CreateIdentity("e", owner, kAdmin, 0).ok());
  ASSERT_TRUE(CreateIdentity("e", sa1, kAdmin, kAdmin, true, owner).ok());
  ASSERT_TRUE(CreateIdentity("e", sa2, kAdmin, kAdmin, true, owner).ok());
  EXPECT_EQ(Accounts(owner), (std::vector<std::string>{sa1, sa2}));

  // Deleting one service account takes it off its creator's list.
  ASSERT_TRUE(DeleteIdentity("e", sa1).ok());
  // The account's own deletion rewrites the creator's record, so the later deletion of the owner
  // has only sa2 left to follow.
  EXPECT_EQ(Accounts(owner), (std::vector<std::string>{sa2}));

  // Deleting the creator deletes the rest.
  ASSERT_TRUE(DeleteIdentity("e", owner).ok());
  // Neither the owner nor sa2 may remain, and sa1 was already gone.
  EXPECT_TRUE(IdentityNames("e").empty());
}

TEST_F(IdentityTest, ReadIdentityAndPolicy) {
  const std::string admin = Id(1), user = Id(2), bare = Id(3);
  ASSERT_TRUE(CreateIdentity("e", admin, kAdmin, 0).ok());
  ASSERT_TRUE(CreateIdentity("e", user, kUser, kAdmin).ok());
  ASSERT_TRUE(CreateIdentity("e", bare, kUser, kAdmin).ok());
  ASSERT_TRUE(CreatePolicy("e", "p", "KEY:ENCRYPT", "*").ok());
  ASSERT_TRUE(AssignPolicy("e", "p", user).ok());

  Result<IdentityAndPolicy> u = GetIdentityAndPolicy("e", Id(2));
  ASSERT_TRUE(u.ok()) << u.error().message();
  ASSERT_TRUE(u->policy.has_value());
  EXPECT_TRUE(u->policy->allow().contains("KEY:ENCRYPT"));

  // A User without a policy is a success with no policy, not a 404; that error is kept for a name
  // that leads nowhere.
  Result<IdentityAndPolicy> b = GetIdentityAndPolicy("e", Id(3));
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->policy.has_value());

  Result<IdentityAndPolicy> a = GetIdentityAndPolicy("e", Id(1));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->policy.has_value());
  EXPECT_EQ(a->identity.privilege(), kAdmin);

  // An Admin is never evaluated: a policy name on its record, as an older
  // file might hold, brings no policy.
  zorvasrv::kms::Identity record = *GetIdentity("e", admin);
  record.set_policy("p");
  // The policy "p" still exists at this point, so an empty result shows that the Admin's policy
  // was never looked up, not that the lookup failed.
  ASSERT_TRUE(PutSealed("e", kIdentityBucket, admin, record).ok());
  a = GetIdentityAndPolicy("e", Id(1));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->policy.has_value());

  // A policy deleted after it was assigned leaves a dangling name.
  ASSERT_TRUE(DeletePolicy("e", "p").ok());
  ExpectAPIError(GetIdentityAndPolicy("e", Id(2)).error(), 404, "policy does not exist");
}

// The three accounts take the three ways through deleteServiceAccounts: failed decryption, failed
// decoding and ordinary deletion.
TEST_F(IdentityTest, DeleteDamagedServiceAccounts) {
  const std::string owner = Id(1), sa1 = Id(2), sa2 = Id(3), sa3 = Id(4);
  ASSERT_TRUE(CreateIdentity("e", owner, kAdmin, 0).ok());
  for (const std::string& sa : {sa1, sa2, sa3}) {
    ASSERT_TRUE(CreateIdentity("e", sa, kAdmin, kAdmin, true, owner).ok());
  }
  // One account no longer decrypts, another decrypts to bytes that do not
  // decode: both go with their creator all the same.
  ASSERT_TRUE(PutRaw({kEnclaveBucket, "e", kIdentityBucket}, sa1, "garbage").ok());
  // These bytes are sealed properly and do decrypt. Both have the varint continuation bit set, so
  // the protobuf tag is cut short and parsing fails.
  ASSERT_TRUE(PutSealed("e", kIdentityBucket, sa2, std::string_view("\xff\xff")).ok());

  ASSERT_TRUE(DeleteIdentity("e", owner).ok());
  EXPECT_TRUE(IdentityNames("e").empty());
}

TEST_F(IdentityTest, DeleteRefusesOrdinaryIdentityInList) {
  const std::string owner = Id(1), sa = Id(2), other = Id(3);
  ASSERT_TRUE(CreateIdentity("e", owner, kAdmin, 0).ok());
  ASSERT_TRUE(CreateIdentity("e", sa, kAdmin, kAdmin, true, owner).ok());
  ASSERT_TRUE(CreateIdentity("e", other, kAdmin, 0).ok());
  // Make the owner list an ordinary identity, as a damaged file might.
  zorvasrv::kms::Identity record = *GetIdentity("e", owner);
  // The list now reads sa, other. The valid account comes first, so it is deleted before the
  // ordinary identity is refused.
  record.add_serviceaccounts(other);
  ASSERT_TRUE(PutSealed("e", kIdentityBucket, owner, record).ok());
  // By the time this error is returned, sa has been deleted inside the transaction. The count of
  // three below therefore holds only because the failed operation is rolled back as a whole.
  EXPECT_EQ(DeleteIdentity("e", owner).message(), "db: failed to delete service account " + other +
                                                      ": identity is not a service account");
  // Nothing was deleted.
  EXPECT_EQ(IdentityNames("e").size(), 3u);
}

// Identities are stored under their canonical text: a text that is not one
// never names a stored identity.
TEST_F(IdentityTest, CanonicalText) {
  ExpectAPIError(CreateIdentity("e", "h1:nonsense", kAdmin, 0), 400,
                 "db: invalid identity 'h1:nonsense'");
  // The empty identity has a well-formed text that parses, so this reaches the separate check for
  // zero and must give the same 400.
  ExpectAPIError(CreateIdentity("e", testing::IdValue(0).MarshalText(), kAdmin, 0), 400,
                 "db: invalid identity '" + testing::IdValue(0).MarshalText() + "'");
  ASSERT_TRUE(CreateIdentity("e", Id(1), kAdmin, 0).ok());
  ExpectAPIError(GetIdentity("e", "h1:nonsense").error(), 404, "identity does not exist");
  // Neither refused creation left an entry under its own text.
  EXPECT_TRUE(IdentityNames("e") == std::vector<std::string>{Id(1)});

  // The creator is kept as canonical text, empty for the empty identity;
  // one that is no identity would make the record unreadable for replies.
  ASSERT_TRUE(CreateIdentity("e", Id(2), kUser, 0, false, testing::IdValue(0).MarshalText()).ok());
  EXPECT_EQ(Read(Id(2)).createdby(), "");
  // An ordinary identity only records its creator's name; unlike a service account, it is not
  // added to the creator's list.
  ASSERT_TRUE(CreateIdentity("e", Id(3), kUser, kAdmin, false, Id(1)).ok());
  EXPECT_EQ(Read(Id(3)).createdby(), Id(1));
  ExpectAPIError(CreateIdentity("e", Id(4), kUser, kAdmin, false, "h1:nonsense"), 400,
                 "db: invalid identity creator 'h1:nonsense'");
  // The fourth creation fails while its arguments are checked, before anything is written.
  EXPECT_EQ(IdentityNames("e").size(), 3u);
}

// A stored identity whose privilege is none that an enclave may hold gets
// no access: neither an unknown value nor SysAdmin, which no enclave
// identity ever has, passes for one that is not evaluated.
TEST_F(IdentityTest, UnknownStoredPrivilege) {
  ASSERT_TRUE(CreateIdentity("e", Id(1), kUser, kAdmin).ok());
  // The values 0 and 1 are defined but not allowed in an enclave, while 4 and 7 lie beyond the
  // defined range. Each pass rewrites the record left by the one before, changing only the
  // privilege.
  for (uint32_t privilege : {0u, kSys, 4u, 7u}) {
    zorvasrv::kms::Identity record = *GetIdentity("e", Id(1));
    record.set_privilege(privilege);
    ASSERT_TRUE(PutSealed("e", kIdentityBucket, Id(1), record).ok());
    // A plain read still succeeds, so the 403 below comes from the privilege check and not from a
    // record that cannot be opened.
    EXPECT_TRUE(GetIdentity("e", Id(1)).ok()) << privilege;
    ExpectAPIError(GetIdentityAndPolicy("e", Id(1)).error(), 403,
                   "access denied: insufficient permissions");
  }
}

TEST_F(IdentityTest, Listing) {
  // Created out of order, so the sorted result shows that the listing follows the storage keys and
  // not the time of creation.
  for (uint8_t s : {5, 1, 3}) ASSERT_TRUE(CreateIdentity("e", Id(s), kAdmin, 0).ok());
  EXPECT_EQ(IdentityNames("e"), (std::vector<std::string>{Id(1), Id(3), Id(5)}));
  // Nothing is stored under Id(2), so the listing has to begin at the next key, Id(3).
  EXPECT_EQ(IdentityNames("e", Id(2)), (std::vector<std::string>{Id(3), Id(5)}));
}

}  // namespace
}  // namespace quarn::db
