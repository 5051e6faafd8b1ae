// The status commands, run as the real executable against a real node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quarn/node_test_util.h"

namespace quarn::cli::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The suite shares one running node, and the enclaves and keys below are created once for all its
// tests. Tests that add something, such as the policy in EnclavesAndPolicies, leave it on that
// shared node, so new names must not clash with these.
class StatusCmdsTest : public NodeTest {
 protected:
  static void SetUpTestSuite() {
    NodeTest::SetUpTestSuite();
    // Without a running node the commands below have nothing to talk to.
    if (!node_->ok()) return;
    node_->Run({"add-enclave", "status"});
    node_->Run({"add-enclave", "status2"});
    // No type is given for this key, so the AES256 that Keys expects is the tool's default. Key b
    // names ChaCha20 to cover a type that is asked for.
    node_->Run({"add-key", "-e", "status", "a"});
    node_->Run({"add-key", "-e", "status", "--type", "ChaCha20", "b"});
    // This adds a second version to a key that must already exist, so it has to follow the first
    // add-key. Keys relies on it: a reports version 2 while b stays at 1.
    node_->Run({"add-key", "-e", "status", "--version", "a"});
  }
};

// The pattern carries no zone. Where the whole output must match, a trailing zone has to be
// spelled out, as the enclave test does with " UTC".
constexpr const char* kLocalTime = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST_F(StatusCmdsTest, Cluster) {
  RunResult r = Run({"stat"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The address is compared as literal text, because its dots would match any character in a
  // regular expression.
  EXPECT_THAT(r.out, StartsWith("●  Node 0 at " + node_->addr() + "\n   Version     "));
  // Values that differ from run to run are matched by shape: an uptime may be 5s or 1m5s, a
  // heartbeat 12.5ms. Labels, column widths and line order are fixed text, so a change in layout
  // fails here.
  EXPECT_THAT(r.out, ContainsRegex("\n   Uptime      [0-9hm]*[0-9]+s\n   HSMs        1\n   Commit      [0-9]+\n"
                                   "   State       Leader\n   Leader      Node 0\n"
                                   "   Heartbeat   [0-9hmsµn.]+ ago\n   System\n      OS       linux\n"
                                   "      CPUs     [0-9]+ [a-z0-9_]+\n      Memory   [0-9]+\\.[0-9]{2}[KMG]?i?B\n\n"));
  EXPECT_THAT(r.out, ContainsRegex("\nFetched status information for 1 nodes in [0-9.]+m?s\n"
                                   "All \\[1/1\\] nodes are up ✔\n$"));

  // JSON under the schema's names, one line off a terminal, no line end.
  RunResult j = Run({"stat", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out.find('\n'), std::string::npos);
  nlohmann::json doc = nlohmann::json::parse(j.out);
  ASSERT_TRUE(doc.contains("nodes_up")) << j.out;
  // The nodes are the values of a JSON object, so the single node is taken through the iterator
  // without knowing its key.
  const nlohmann::json& node = doc["nodes_up"].begin().value();
  EXPECT_EQ(node["host"], node_->addr());
  EXPECT_TRUE(node.contains("uptime")) << j.out;
  EXPECT_EQ(node["sys_os"], "linux");

  EXPECT_EQ(Run({"stat", "x"}).err, "Error: too many arguments\n");
}

TEST_F(StatusCmdsTest, Keys) {
  RunResult r = Run({"stat-key", "-e", "status", "a", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string owner = node_->admin_identity();
  // MatchesRegex has to cover the whole output. That pins the order of the arguments, one blank
  // line between two keys and none after the last.
  EXPECT_THAT(r.out, MatchesRegex("Name     a\nVersion  2\nType     AES256\nDate     " + std::string(kLocalTime) +
                                  "\nOwner    " + owner + "\n\n"
                                  "Name     b\nVersion  1\nType     ChaCha20\nDate     " + kLocalTime +
                                  "\nOwner    " + owner + "\n"));
  // Key a is at version 2 by now, so seeing 1 proves that -v picks the older version.
  RunResult v1 = Run({"stat-key", "-e", "status", "-v", "1", "a"});
  EXPECT_THAT(v1.out, HasSubstr("Version  1\n"));

  RunResult j = Run({"stat-key", "-e", "status", "--json", "a", "b"});
  ASSERT_EQ(j.status, 0) << j.err;
  // The two JSON values are parted by a line end, so the text before the first one must parse
  // alone as the value for a.
  const size_t nl = j.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(j.out.back(), '}') << "no line end after the last value";
  nlohmann::json first = nlohmann::json::parse(j.out.substr(0, nl));
  EXPECT_EQ(first["name"], "a");
  EXPECT_TRUE(first.contains("created_at")) << j.out;
  EXPECT_TRUE(first.contains("created_by")) << j.out;

  // Key a exists, yet nothing about it may reach standard output when another name in the same
  // call fails.
  RunResult missing = Run({"stat-key", "-e", "status", "a", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, StartsWith("Error: "));
}

TEST_F(StatusCmdsTest, EnclavesAndPolicies) {
  RunResult e = Run({"stat-enclave", "status", "status2"});
  ASSERT_EQ(e.status, 0) << e.err;
  const std::string utc = std::string(kLocalTime) + " UTC";
  // Enclave dates end in UTC, unlike the key and policy dates in this suite. The first owner is
  // checked against the admin identity, the second only by its h1: prefix.
  EXPECT_THAT(e.out, MatchesRegex("Name    status\nDate    " + utc + "\nOwner   " + node_->admin_identity() +
                                  "\n\nName    status2\nDate    " + utc + "\nOwner   h1:.*\n"));
  RunResult ej = Run({"stat-enclave", "--json", "status", "status2"});
  // Two values need just one separator, so a second line end would mean a trailing one.
  EXPECT_EQ(std::count(ej.out.begin(), ej.out.end(), '\n'), 1);

  TempDir dir;
  WriteFile(dir.Path("p.json"), "{}");
  ASSERT_EQ(Run({"add-policy", "-e", "status", "pol", dir.Path("p.json")}).status, 0);
  RunResult p = Run({"stat-policy", "-e", "status", "pol"});
  EXPECT_THAT(p.out, MatchesRegex("Name    pol\nDate    " + std::string(kLocalTime) + "\nOwner   h1:.*\n"));
}

// The API key is taken out of the environment, so an error about the missing name shows that
// arguments are checked before the key is needed.
TEST_F(StatusCmdsTest, ArgumentErrorsBeforeConnecting) {
  RunOptions no_key = node_->Env();
  no_key.env["ZORVA_KMS_API_KEY"] = std::nullopt;
  EXPECT_EQ(RunQuarn({"stat-enclave"}, no_key).err, "Error: no enclave name specified\n");
  EXPECT_EQ(RunQuarn({"stat-key"}, no_key).err, "Error: no key name specified\n");
  EXPECT_EQ(RunQuarn({"stat-policy"}, no_key).err, "Error: no policy name specified\n");
  // Help goes to standard output and also works without an API key.
  EXPECT_EQ(RunQuarn({"stat", "-h"}).out,
            "Usage:\n    quarn stat [-k] [--json] [-a KEY]\n\nOptions:\n"
            "    -a, --api-key KEY           API key to authenticate to the KMS cluster.\n"
            "                                Defaults to $ZORVA_KMS_API_KEY.\n"
            "    -k, --insecure              Skip server certificate verification.\n"
            "        --json                  Print output in JSON format.\n");
}

}  // namespace
}  // namespace quarn::cli::testing

namespace quarn::cli::testing {
namespace {

// An interrupt while the call waits ends stat quietly with status 2, but
// stat-key through the error, with status 1.
TEST(StatusInterruptTest, StatIsQuietStatKeyReports) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"stat", "-k"}, 2},
      {{"stat-key", "-k", "-e", "x", "a"}, 1},
  };
  for (const Case& c : cases) {
    // Each case gets its own listener, so a client seen by WaitForClient belongs to the child of
    // that case.
    SilentListener silent;
    // The identity command supplies a well-formed API key, so the child gets past its key check
    // and on to the connection.
    RunResult key = RunQuarn({"identity", "--json"});
    RunOptions env = {.env = {{"ZORVA_KMS_SERVER", silent.Addr()},
                              {"ZORVA_KMS_API_KEY", nlohmann::json::parse(key.out)["key"].get<std::string>()}}};
    Child child(c.args, env);
    // The signal may only be sent once the child has connected. Sent earlier, it could hit the
    // process during startup and not test an interrupted call.
    ASSERT_TRUE(silent.WaitForClient(30)) << c.args[0];
    child.Signal(SIGINT);
    RunResult r = child.Wait(30);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
    if (c.status == 2) {
      EXPECT_EQ(r.err, "") << c.args[0];
    } else {
      EXPECT_THAT(r.err, StartsWith("Error: ")) << c.args[0];
    }
  }
}

}  // namespace
}  // namespace quarn::cli::testing
