#include "identity_cmds.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "enclave_cmds.h"
#include "kms/cmds/command.h"
#include "kms/protobuf/response.pb.h"

namespace quarn::testing {
namespace {

using kms::Privilege;

class IdentityCmdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::CreateEnclave(env, admin, "e"));
    ASSERT_FALSE(Create(admin, adm.identity, Privilege::kAdmin, false));
    ASSERT_FALSE(Create(admin, usr.identity, Privilege::kUser, false));
  }
  Error Create(const Caller& by, const mtls::Identity& id, Privilege p, bool account,
               std::map<std::string, std::string> tags = {}) {
    CreateIdentityRequest req;
    req.request.identity = id;
    req.request.privilege = p;
    req.request.is_service_account = account;
    req.request.tags = std::move(tags);
    req.parent_privilege = by.access.privilege;
    return createIdentity(env, by.Call(), req);
  }
  Result<pb::IdentityResponse> Get(const mtls::Identity& id, const std::string& enclave = "e") {
    kms::IdentityRequest req;
    req.identity = id;
    Caller by = adm;
    by.enclave = enclave;
    return testing::OneReply<pb::IdentityResponse>(getIdentity, env, by, req,
                                                   cmds::kIdentityStatus);
  }

  TestEnv env;
  Caller admin{TestEnv::Identity(0xad), "e"};
  Caller adm{TestEnv::Identity(0x22), "e", Privilege::kAdmin};
  Caller usr{TestEnv::Identity(0x33), "e", Privilege::kUser};
};

TEST_F(IdentityCmdsTest, PrivilegeOfTheNewIdentity) {
  struct Case {
    const Caller* by;
    Privilege requested;
    bool account;
    int want;  // stored privilege, or 0 for a refusal with 403
  } cases[] = {
      {&adm, Privilege::kNone, false, 3},    // an Admin makes a User by default
      {&adm, Privilege::kAdmin, false, 2},
      {&adm, Privilege::kAdmin, true, 2},    // an Admin service account
      {&adm, Privilege::kNone, true, 2},     // of its creator's privilege
      {&adm, Privilege::kUser, true, 0},     // another privilege than the creator's
      {&usr, Privilege::kNone, true, 3},
      {&usr, Privilege::kUser, true, 3},
      {&usr, Privilege::kUser, false, 0},    // a User makes no ordinary identity
      {&adm, Privilege::kSysAdmin, false, 0},
      {&adm, static_cast<Privilege>(4), false, 0},
  };
  uint8_t next = 0x40;
  for (const Case& c : cases) {
    const mtls::Identity id = TestEnv::Identity(next++);
    Error err = Create(*c.by, id, c.requested, c.account);
    if (c.want == 0) {
      ExpectAPIError(err, 403, "access denied: insufficient permissions");
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    auto got = Get(id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->privilege(), static_cast<uint32_t>(c.want));
    EXPECT_EQ(got->isserviceaccount(), c.account);
    EXPECT_EQ(got->createdby(), c.by->identity.String());
  }
  auto creator = Get(usr.identity);
  EXPECT_EQ(creator->serviceaccounts_size(), 2) << "a User's service accounts are listed with it";
}

TEST_F(IdentityCmdsTest, RefusalsBeforeTheDatabase) {
  ExpectAPIError(Create(adm, mtls::Identity(), Privilege::kUser, false), 400,
                 "identity name '' is empty, too long or contains invalid characters");
  ExpectAPIError(Create(adm, TestEnv::Identity(0x50), Privilege::kUser, false, {{"a b", "v"}}), 400,
                 "tag a b contains invalid characters");
  std::map<std::string, std::string> many;
  for (int i = 0; i < 33; ++i) many["t" + std::to_string(i)] = "v";
  ExpectAPIError(Create(adm, TestEnv::Identity(0x50), Privilege::kUser, false, many), 400,
                 "too many tags");
  kms::DeleteIdentityRequest del;
  ExpectAPIError(deleteIdentity(env, adm.Call(), del), 400,
                 "identity name '' is empty, too long or contains invalid characters");
  ExpectAPIError(Get(mtls::Identity()).error(), 400,
                 "identity name '' is empty, too long or contains invalid characters");
  EXPECT_EQ(env.applies, 3) << "the enclave and the two fixture identities";
}

TEST_F(IdentityCmdsTest, TagsAndDatabaseRules) {
  const mtls::Identity id = TestEnv::Identity(0x51);
  ASSERT_FALSE(Create(adm, id, Privilege::kUser, false, {{"team", "storage"}}));
  EXPECT_EQ(Get(id)->tags().at("team"), "storage");
  ExpectAPIError(Create(adm, id, Privilege::kUser, false), 409, "identity already exists");
}

TEST_F(IdentityCmdsTest, TheAdministratorIsDescribedWithoutAnEnclave) {
  auto got = Get(env.Admin(), "no-such-enclave");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->identity(), env.Admin().String());
  EXPECT_EQ(got->privilege(), 1u);
  EXPECT_EQ(got->createdat().seconds(), -62135596800);
  EXPECT_TRUE(got->createdby().empty());
  EXPECT_TRUE(got->policy().empty());
  ExpectAPIError(Get(adm.identity, "no-such-enclave").error(), 404, "enclave does not exist");
}

TEST_F(IdentityCmdsTest, DeleteTakesServiceAccountsAlong) {
  const mtls::Identity account = TestEnv::Identity(0x60);
  ASSERT_FALSE(Create(usr, account, Privilege::kNone, true));
  kms::DeleteIdentityRequest del;
  del.identity = usr.identity;
  ASSERT_FALSE(deleteIdentity(env, adm.Call(), del));
  ExpectAPIError(Get(account).error(), 404, "identity does not exist");
  ExpectAPIError(deleteIdentity(env, adm.Call(), del), 404, "identity does not exist");
}

TEST_F(IdentityCmdsTest, List) {
  kms::ListRequest req;
  std::vector<uint8_t> reply;
  ASSERT_FALSE(listIdentities(env, adm.Call(), req, &reply));
  auto page = OneFrame<pb::ListIdentitiesResponse>(reply, cmds::kIdentityList);
  ASSERT_EQ(page.identities_size(), 2);
  std::vector<std::string> texts = {page.identities(0).identity(), page.identities(1).identity()};
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  EXPECT_EQ(page.identities(0).createdby(), admin.identity.String());

  // A User sees the identities its policy allows for IDENTITY:LIST.
  Caller user = usr;
  user.access.policy.Allow[cmds::kIdentityList] = kms::RuleSet{adm.identity.String()};
  reply.clear();
  ASSERT_FALSE(listIdentities(env, user.Call(), req, &reply));
  page = OneFrame<pb::ListIdentitiesResponse>(reply, cmds::kIdentityList);
  ASSERT_EQ(page.identities_size(), 1);
  EXPECT_EQ(page.identities(0).identity(), adm.identity.String());
  EXPECT_EQ(page.identities(0).privilege(), 2u);
}

}  // namespace
}  // namespace quarn::testing
