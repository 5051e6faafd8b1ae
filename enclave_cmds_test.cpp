/*
 * Runs the enclave handlers against a TestEnv, which counts read locks and applied changes. The
 * fixture wraps create, status and list as the administrator and decodes the single reply frame,
 * while deletes call the handler directly. The tests cover the life of an enclave, name and prefix
 * rules, paging, and cancellation.
 */
#include "enclave_cmds.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "kms/cmds/command.h"
#include "kms/protobuf/response.pb.h"

namespace quarn::testing {
namespace {

class EnclaveCmdsTest : public ::testing::Test {
 protected:
  Error Create(const std::string& name) { return testing::CreateEnclave(env, admin, name); }
  Result<pb::EnclaveStatusResponse> Status(const std::string& name) {
    kms::EnclaveStatusRequest req;
    req.name = name;
    return testing::OneReply<pb::EnclaveStatusResponse>(enclaveStatus, env, admin, req,
                                                        cmds::kEnclaveStatus);
  }
  // The default limit of 0 sets no small page: the listing of four enclaves below comes back
  // whole.
  Result<pb::ListEnclavesResponse> List(const std::string& prefix, const std::string& continue_at,
                                        int64_t limit = 0) {
    return testing::OneReply<pb::ListEnclavesResponse>(listEnclaves, env, admin,
                                                       testing::ListPage(prefix, continue_at, limit),
                                                       cmds::kEnclaveList);
  }
  static std::vector<std::string> Names(const pb::ListEnclavesResponse& r) {
    std::vector<std::string> out;
    for (const auto& e : r.enclaves()) out.push_back(e.name());
    return out;
  }

  TestEnv env;
  Caller admin{TestEnv::Identity(0xad), ""};
};

TEST_F(EnclaveCmdsTest, CreateStatusDelete) {
  ASSERT_FALSE(Create("tenant-1"));
  auto st = Status("tenant-1");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->name(), "tenant-1");
  EXPECT_EQ(st->createdby(), admin.identity.String());
  EXPECT_GT(st->createdat().seconds(), 0);
  EXPECT_TRUE(env.Unlocked());
  // The count is 1 because only the status call locks for reading; the create before it goes
  // through Apply.
  EXPECT_EQ(env.rlocks, 1) << "the status read takes the read lock";

  ExpectAPIError(Create("tenant-1"), 409, "enclave already exists");
  kms::DeleteEnclaveRequest del;
  del.name = "tenant-1";
  ASSERT_FALSE(deleteEnclave(env, admin.Call(), del));
  ExpectAPIError(Status("tenant-1").error(), 404, "enclave does not exist");
  // Deleting twice is an error, not a silent success.
  ExpectAPIError(deleteEnclave(env, admin.Call(), del), 404, "enclave does not exist");
}

TEST_F(EnclaveCmdsTest, NamesAreCheckedFirst) {
  // 80 characters is the longest accepted name; the loop starts at 81 to pin the boundary from
  // both sides.
  const std::string longest(80, 'a');
  EXPECT_FALSE(Create(longest));
  for (const std::string& bad : {std::string(81, 'a'), std::string("-a"), std::string(""),
                                std::string("a.b"), std::string("_")}) {
    std::string want = "enclave name '" + bad + "' is empty, too long or contains invalid characters";
    ExpectAPIError(Create(bad), 400, want);
    ExpectAPIError(Status(bad).error(), 400, want);
    kms::DeleteEnclaveRequest del;
    del.name = bad;
    ExpectAPIError(deleteEnclave(env, admin.Call(), del), 400, want);
  }
  // The one apply is the create of the 80-character name. Five bad names through create and delete
  // add nothing, so validation must stay ahead of Apply.
  EXPECT_EQ(env.applies, 1) << "refused names never reach the cluster";
}

TEST_F(EnclaveCmdsTest, ListPagesWithPrefixAndContinueAt) {
  for (const char* name : {"a1", "a2", "a3", "b1"}) ASSERT_FALSE(Create(name));

  auto all = List("", "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Names(*all), (std::vector<std::string>{"a1", "a2", "a3", "b1"}));
  EXPECT_EQ(all->continueat(), "");
  EXPECT_EQ(all->enclaves(0).createdby(), admin.identity.String());

  // With a limit of 2, the prefix "a" matches a1, a2 and a3. The page holds the first two, and
  // continueat names a3, the first entry not yet sent, so the next request starts at that name and
  // not after it.
  auto first = List("a", "", 2);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(first->continueat(), "a3");
  auto second = List("a", first->continueat(), 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Names(*second), (std::vector<std::string>{"a3"}));
  EXPECT_EQ(second->continueat(), "");

  // A continue position beyond the prefix range yields an empty, finished page, not an error and
  // not b1 itself.
  auto outside = List("a", "b1");
  ASSERT_TRUE(outside.ok());
  EXPECT_TRUE(outside->enclaves().empty());
  EXPECT_EQ(outside->continueat(), "");
}

// Prefixes are checked more loosely than names: "-a" is refused as a name, yet "-a-" passes here,
// and the listing test relies on an empty prefix matching everything. Length and character limits
// still apply.
TEST_F(EnclaveCmdsTest, ListPrefixRule) {
  EXPECT_TRUE(List("-a-", "").ok()) << "a prefix may begin or end with '-'";
  for (const std::string& bad : {std::string(81, 'a'), std::string("a.b")}) {
    ExpectAPIError(List(bad, "").error(), 400,
                   "enclave prefix '" + bad + "' is empty, too long or contains invalid characters");
  }
}

TEST_F(EnclaveCmdsTest, ListStopsWhenTheRequestEnds) {
  // One enclave exists, so the listing has an entry to visit when it meets the canceled context.
  ASSERT_FALSE(Create("a1"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  admin.ctx = ctx;
  kms::ListRequest req;
  std::vector<uint8_t> reply;
  Error err = listEnclaves(env, admin.Call(), req, &reply);
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.message();
  // The frame is appended only after the whole page was built, so a canceled listing leaves no
  // partial reply.
  EXPECT_TRUE(reply.empty());
}

}  // namespace
}  // namespace quarn::testing
