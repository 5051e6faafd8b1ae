/*
 * Runs the policy handlers against a test environment and checks replies, error codes and
 * messages. The fixture's helpers build requests with fixed content, so that a test varies only
 * names, identities and callers. An Error converts to true when it holds a failure, which is why
 * success is written as ASSERT_FALSE.
 */
#include "policy_cmds.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "enclave_cmds.h"
#include "identity_cmds.h"
#include "kms/cmds/command.h"
#include "kms/protobuf/response.pb.h"

namespace quarn::testing {
namespace {

class PolicyCmdsTest : public ::testing::Test {
 protected:
  // Makes the enclave that the callers name. This is itself one applied change, which matters to
  // tests that count applies.
  void SetUp() override { ASSERT_FALSE(testing::CreateEnclave(env, admin, "e")); }
  // The rules are the same for each policy; only the name and the caller, who becomes the creator,
  // differ.
  Error Create(const std::string& name, const Caller& by) {
    kms::CreatePolicyRequest req;
    req.name = name;
    req.allow[cmds::kKeyEncrypt] = kms::RuleSet{"app-*", "db"};
    req.deny[cmds::kKeyDelete] = kms::RuleSet{"*"};
    return createPolicy(env, by.Call(), req);
  }
  Result<pb::PolicyResponse> Get(const std::string& name) {
    kms::PolicyRequest req;
    req.name = name;
    return testing::OneReply<pb::PolicyResponse>(readPolicy, env, caller, req, cmds::kPolicyGet);
  }
  Result<pb::PolicyStatusResponse> Status(const std::string& name) {
    kms::PolicyRequest req;
    req.name = name;
    return testing::OneReply<pb::PolicyStatusResponse>(policyStatus, env, caller, req,
                                                       cmds::kPolicyStatus);
  }
  Error Assign(const std::string& policy, const mtls::Identity& id) {
    kms::AssignPolicyRequest req;
    req.policy = policy;
    req.identity = id;
    return assignPolicy(env, caller.Call(), req);
  }
  // Assignment needs an identity that already exists, so the tests register one here with the
  // privilege they want to try.
  Error NewIdentity(const mtls::Identity& id, kms::Privilege p) {
    CreateIdentityRequest req;
    req.request.identity = id;
    req.request.privilege = p;
    return createIdentity(env, admin.Call(), req);
  }

  TestEnv env;
  Caller admin{TestEnv::Identity(0xad), "e"};
  Caller caller{TestEnv::Identity(0x11), "e", kms::Privilege::kAdmin};
};

TEST_F(PolicyCmdsTest, CreateGetStatusReplaceDelete) {
  ASSERT_FALSE(Create("p", caller));
  auto got = Get("p");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->name(), "p");
  ASSERT_EQ(got->allow().size(), 1u);
  // The keys are spelled out instead of using the command constants, so a changed command name in
  // the reply would be noticed.
  const auto& rules = got->allow().at("KEY:ENCRYPT").rules();
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_TRUE(rules.contains("app-*") && rules.contains("db"));
  EXPECT_TRUE(got->deny().at("KEY:DELETE").rules().contains("*"));
  EXPECT_EQ(got->createdby(), caller.identity.String());

  auto st = Status("p");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->name(), "p");
  EXPECT_EQ(st->createdat().seconds(), got->createdat().seconds());

  // Creating it again replaces it, creator included.
  ASSERT_FALSE(Create("p", admin));
  // The second Create succeeded under the same name, and the creator is now admin, so the old
  // record was overwritten and not kept.
  EXPECT_EQ(Status("p")->createdby(), admin.identity.String());

  kms::DeletePolicyRequest del;
  del.name = "p";
  ASSERT_FALSE(deletePolicy(env, caller.Call(), del));
  ExpectAPIError(Get("p").error(), 404, "policy does not exist");
  ExpectAPIError(Status("p").error(), 404, "policy does not exist");
  // Deleting is not idempotent: the second attempt reports the missing policy.
  ExpectAPIError(deletePolicy(env, caller.Call(), del), 404, "policy does not exist");
}

TEST_F(PolicyCmdsTest, NamesAreCheckedFirst) {
  const std::string want = "policy name 'a-' is empty, too long or contains invalid characters";
  ExpectAPIError(Create("a-", caller), 400, want);
  ExpectAPIError(Get("a-").error(), 400, want);
  ExpectAPIError(Status("a-").error(), 400, want);
  kms::DeletePolicyRequest del;
  del.name = "a-";
  ExpectAPIError(deletePolicy(env, caller.Call(), del), 400, want);
  // A valid identity with a bad policy name: the policy is named.
  ExpectAPIError(Assign("a-", TestEnv::Identity(1)), 400, want);
  ExpectAPIError(Assign("p", mtls::Identity()), 400,
                 "identity '' is empty, too long or contains invalid characters");
  // The one apply is the enclave from SetUp, so none of the refused commands above reached Apply.
  EXPECT_EQ(env.applies, 1);
}

TEST_F(PolicyCmdsTest, Assign) {
  const mtls::Identity user = TestEnv::Identity(0x21);
  const mtls::Identity adm = TestEnv::Identity(0x22);
  ASSERT_FALSE(NewIdentity(user, kms::Privilege::kUser));
  ASSERT_FALSE(NewIdentity(adm, kms::Privilege::kAdmin));
  // The identity exists here but the policy does not yet, so the error is about the policy.
  ExpectAPIError(Assign("p", user), 404, "policy does not exist");
  ASSERT_FALSE(Create("p", caller));
  ASSERT_FALSE(Assign("p", user));
  // Reads the identity record from the database, since that is where the assignment is stored; the
  // policy itself does not list its users.
  EXPECT_EQ(env.db().GetIdentity("e", user)->policy(), "p");
  // Policy and identity both exist, so privilege is the only reason left to refuse.
  ExpectAPIError(Assign("p", adm), 409, "cannot assign policy to identity with admin privileges");
  ExpectAPIError(Assign("p", TestEnv::Identity(0x23)), 404, "identity does not exist");
}

TEST_F(PolicyCmdsTest, AUserListsOnlyWhatItsPolicyAllows) {
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_FALSE(Create(name, caller));
  Caller user(TestEnv::Identity(0x33), "e", kms::Privilege::kUser);
  user.access.policy.Allow[cmds::kPolicyList] = kms::RuleSet{"b", "d"};
  kms::ListRequest req;
  // With a limit of 1, a is hidden, b fills the page, c is hidden and d is where the next page
  // starts. Naming c instead would reveal a policy that the user may not list.
  req.limit = 1;
  std::vector<uint8_t> reply;
  ASSERT_FALSE(listPolicies(env, user.Call(), req, &reply));
  auto page = OneFrame<pb::ListPoliciesResponse>(reply, cmds::kPolicyList);
  ASSERT_EQ(page.policies_size(), 1);
  EXPECT_EQ(page.policies(0).name(), "b");
  EXPECT_EQ(page.continueat(), "d") << "hidden items count toward no limit";

  // An Admin sees them all.
  reply.clear();
  // A limit of 0 does not mean an empty page: all four policies come back. The buffer was cleared
  // first because handlers append to it, and the earlier frame would still be there.
  req.limit = 0;
  ASSERT_FALSE(listPolicies(env, caller.Call(), req, &reply));
  page = OneFrame<pb::ListPoliciesResponse>(reply, cmds::kPolicyList);
  EXPECT_EQ(page.policies_size(), 4);
  EXPECT_EQ(page.policies(2).createdby(), caller.identity.String());

  // The dot makes the prefix invalid, and the handler refuses it before listing or appending
  // anything.
  req.prefix = "a.b";
  ExpectAPIError(listPolicies(env, caller.Call(), req, &reply), 400,
                 "prefix 'a.b' is too long or contains invalid characters");
}

}  // namespace
}  // namespace quarn::testing
