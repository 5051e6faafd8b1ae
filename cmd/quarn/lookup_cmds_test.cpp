// The policy and identity lookups, run as the real executable against a
// real node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quarn/node_test_util.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Runs the lookup commands against one node shared by the whole suite, inside an enclave of its
// own. The suite setup writes three policy files and uploads them, and the cases read them back
// through In, which adds the enclave option. Expected output is compared as exact text where it is
// stable and as a pattern where it holds timestamps. The identity case registers two new
// identities before it assigns a policy to one of them, so its steps depend on their order. Plain
// argument mistakes go through RunQuarn, since they are reported before a server is needed.
class LookupCmdsTest : public NodeTest {
 protected:
  // This static function hides the one in NodeTest, so the base version has to be called by name,
  // and first, because the steps below use node_.
  static void SetUpTestSuite() {
    NodeTest::SetUpTestSuite();
    dir_ = new TempDir;
    // Without a running node there is nothing to upload to. The directory already exists by then,
    // and the teardown deletes it either way.
    if (!node_->ok()) return;
    // The enclave must exist before policies can be added to it with -e.
    node_->Run({"add-enclave", "lookup"});
    // The input has a lower-case command name and patterns out of order. The lookup returns
    // KEY:DECRYPT in capitals and the list as a*, b*.
    WriteFile(dir_->Path("both.json"),
              R"({"allow": {"KEY:ENCRYPT": ["b*", "a*"], "key:decrypt": "a*"}, "deny": {"KEY:DELETE": "*"}})");
    WriteFile(dir_->Path("deny.json"), R"({"deny": {"KEY:DELETE": "*"}})");
    WriteFile(dir_->Path("empty.json"), "{}");
    for (const char* p : {"both", "deny", "empty"}) {
      node_->Run({"add-policy", "-e", "lookup", p, dir_->Path(std::string(p) + ".json")});
    }
  }
  static void TearDownTestSuite() {
    // The base teardown runs while the directory still exists, and the directory goes afterwards.
    // Clearing the pointer keeps the static from referring to a deleted object.
    NodeTest::TearDownTestSuite();
    delete dir_;
    dir_ = nullptr;
  }
  static RunResult In(std::vector<std::string> args) {
    // The option goes in right after the command word, so get-policy deny becomes get-policy -e
    // lookup deny. args must hold at least the command word, or begin() + 1 would lie past the
    // end.
    args.insert(args.begin() + 1, {"-e", "lookup"});
    return Run(args);
  }
  static inline TempDir* dir_ = nullptr;
};

// Creation times change from run to run, so only their shape is matched. Braces are repeat counts
// in these patterns, which is why the literal braces of the JSON are escaped below.
constexpr const char* kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST_F(LookupCmdsTest, Policies) {
  // JSON is indented also off a terminal; the commands in ascending order.
  RunResult j = In({"get-policy", "--json", "both", "deny", "empty"});
  ASSERT_EQ(j.status, 0) << j.err;
  // A lone pattern is written as a string and several as an array. A section without rules is left
  // out, so the empty policy comes back as {}.
  EXPECT_EQ(j.out,
            "{\n"
            "    \"allow\": {\n"
            "        \"KEY:DECRYPT\": \"a*\",\n"
            "        \"KEY:ENCRYPT\": [\n"
            "            \"a*\",\n"
            "            \"b*\"\n"
            "        ]\n"
            "    },\n"
            "    \"deny\": {\n"
            "        \"KEY:DELETE\": \"*\"\n"
            "    }\n"
            "}\n"
            "{\n"
            "    \"deny\": {\n"
            "        \"KEY:DELETE\": \"*\"\n"
            "    }\n"
            "}\n"
            "{}\n");

  RunResult t = In({"get-policy", "deny", "empty"});
  ASSERT_EQ(t.status, 0) << t.err;
  const std::string owner = node_->admin_identity();
  // The pattern has to match the whole output, so it also pins the one blank line between the
  // blocks and its absence after the last.
  EXPECT_THAT(t.out, MatchesRegex("Name     deny\nDate     " + std::string(kTime) + "\nOwner    " + owner +
                                  "\n\\{\n    \"deny\": \\{\n        \"KEY:DELETE\": \"\\*\"\n    \\}\n\\}\n\n"
                                  "Name     empty\nDate     " + kTime + "\nOwner    " + owner + "\n\\{\\}\n"));

  // One missing name fails the whole batch and prints nothing.
  RunResult missing = In({"get-policy", "deny", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, StartsWith("Error: \"" + node_->addr() + "\": "));
  EXPECT_EQ(RunQuarn({"get-policy"}).err, "Error: no policy name specified\n");
}

TEST_F(LookupCmdsTest, IdentitiesAndAssignment) {
  // Each run of identity creates a new key, so the two runs give two different identities to
  // register.
  RunResult key = RunQuarn({"identity", "--json"});
  const std::string id = nlohmann::json::parse(key.out)["identity"].get<std::string>();
  RunResult bare_key = RunQuarn({"identity", "--json"});
  const std::string bare = nlohmann::json::parse(bare_key.out)["identity"].get<std::string>();
  // The tags are given with team first, but the text output lists them by key, so a comes first
  // there. The second identity gets no tags and no policy, which shows the lines that are dropped.
  ASSERT_EQ(In({"add-identity", "--tag", "team:blue,a:1", id}).status, 0);
  ASSERT_EQ(In({"add-identity", bare}).status, 0);

  RunResult set = In({"set-policy", "both", id});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "");

  RunResult t = In({"get-identity", id, bare});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_THAT(t.out, MatchesRegex("Identity     " + id + "\nPrivilege    User\nPolicy       both\nDate         " +
                                  kTime + "\nOwner        " + node_->admin_identity() +
                                  "\nTags         a    : 1\n             team : blue\n\n"
                                  "Identity     " + bare + "\nPrivilege    User\nDate         " + kTime +
                                  "\nOwner        h1:.*\n"));

  RunResult j = In({"get-identity", "--json", id, bare});
  ASSERT_EQ(j.status, 0) << j.err;
  // The output holds two JSON documents, which a single parse would refuse, so the first is cut
  // out at the first line end. This works because off a terminal each document is on one line.
  const size_t nl = j.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  nlohmann::json first = nlohmann::json::parse(j.out.substr(0, nl));
  EXPECT_EQ(first["policy"], "both");
  EXPECT_EQ(first["identity"], id);
  EXPECT_TRUE(first.contains("created_at")) << j.out;
  EXPECT_EQ(j.out.back(), '\n');

  // A malformed argument fails before any request, by name.
  RunResult bad = In({"get-identity", id, "h1:nope"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("Error: identity h1:nope: "));

  // The identity is valid here, so the failure comes from the assignment itself and the message
  // names the policy.
  RunResult unknown = In({"set-policy", "no-such-policy", id});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, StartsWith("Error: failed to assign policy 'no-such-policy': "));

  EXPECT_EQ(RunQuarn({"set-policy"}).err, "Error: no policy provided\n");
  EXPECT_EQ(RunQuarn({"set-policy", "p"}).err, "Error: no identity provided\n");
  // The argument count is checked before the identity is parsed, so the malformed "bad" is not
  // what gets reported. With only two arguments, as in the next check, it is.
  EXPECT_EQ(RunQuarn({"set-policy", "p", "bad", "x"}).err, "Error: too many arguments\n");
  EXPECT_THAT(RunQuarn({"set-policy", "p", "bad"}).err, StartsWith("Error: mtls: "));
  EXPECT_EQ(RunQuarn({"get-identity"}).err, "Error: no identity specified\n");
}

}  // namespace
}  // namespace quarn::cli::testing
