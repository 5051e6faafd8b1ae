// The cluster administration commands, and the listing and status of a
// three-node cluster, run as the real executable against real nodes on
// loopback ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/quarn/node_test_util.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Runs `args` against `node` until `want` is in its output or 30 seconds
// pass; the last result either way.
RunResult RunUntil(const TestNode& node, const std::vector<std::string>& args, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  RunResult r;
  for (;;) {
    r = node.Run(args);
    if (r.out.find(want) != std::string::npos || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(ClusterCmdsTest, RefusesBadArgumentsBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add"}, "no server address provided"},
      {{"add", "a:1", "b:2"}, "too many arguments"},
      {{"add", "127.0.0.1"}, "cluster: invalid addr: "},
      {{"rm"}, "no host specified"},
      {{"rm", "a:1", "b:2"}, "too many arguments"},
      {{"rm", ":7373"}, "cluster: invalid addr: "},
      {{"edit"}, "no host provided"},
      {{"edit", "a", "b"}, "too many arguments"},
      {{"edit", "a"}, "no nodes to remove provided"},
  };
  // No API key: a command that connected would fail on that instead.
  RunOptions no_key = {.env = {{"ZORVA_KMS_SERVER", "127.0.0.1:1"}}};
  for (const Case& c : cases) {
    RunResult r = RunQuarn(c.args, no_key);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_THAT(r.err, StartsWith("Error: " + c.err)) << c.args[0];
  }
  // restart makes the client first, so the missing key comes before the
  // bad server.
  EXPECT_THAT(RunQuarn({"restart", "nowhere"}, no_key).err, StartsWith("Error: no API key provided"));
  RunOptions with_key = no_key;
  with_key.env["ZORVA_KMS_API_KEY"] = nlohmann::json::parse(RunQuarn({"identity", "--json"}).out)["key"];
  EXPECT_THAT(RunQuarn({"restart", "nowhere"}, with_key).err,
              StartsWith("Error: invalid server 'nowhere': cluster: invalid addr: "));

  EXPECT_EQ(RunQuarn({"edit", "-h"}).out,
            "Usage:\n    quarn edit [-k] [-a KEY] [--rm ID]... HOST[:PORT]\n\nOptions:\n"
            "    -a, --api-key KEY           API key to authenticate to the KMS cluster.\n"
            "                                Defaults to $ZORVA_KMS_API_KEY.\n"
            "    -k, --insecure              Skip server certificate verification.\n"
            "        --rm ID                 Remove the node with the given ID from the cluster.\n"
            "                                Repeat to remove multiple nodes.\n");
}

TEST(ClusterCmdsTest, ThreeNodes) {
  TestNode n0;
  ASSERT_TRUE(n0.ok());
  // Started one after the other: they share the home's certificate.
  TestNode n1(&n0);
  ASSERT_TRUE(n1.ok());
  TestNode n2(&n0);
  ASSERT_TRUE(n2.ok());

  for (const TestNode* n : {&n1, &n2}) {
    RunResult add = n0.Run({"add", "https://" + n->addr()});
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.out, "");
  }
  RunResult again = n0.Run({"add", n1.addr()});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, StartsWith("Error: failed to add node '" + n1.addr() + "': "));

  RunResult ls = RunUntil(n0, {"ls"}, "   2 UP");
  EXPECT_THAT(ls.out, MatchesRegex("Node Status  Role     Uptime      Host\n"
                                   "   0 UP      Leader   [^ ]+ +" + n0.addr() + "\n"
                                   "   1 UP      Follower [^ ]+ +" + n1.addr() + "\n"
                                   "   2 UP      Follower [^ ]+ +" + n2.addr() + "\n"));
  RunResult stat = RunUntil(n0, {"stat"}, "All [3/3] nodes are up ✔\n");
  EXPECT_THAT(stat.out, HasSubstr("\nFetched status information for 3 nodes in "));
  EXPECT_EQ(std::count(stat.out.begin(), stat.out.end(), '\xe2'), 4) << "three dots and the tick:\n" << stat.out;
  RunResult hsm = RunUntil(n0, {"ls-hsm"}, "[3/3]");
  EXPECT_EQ(hsm.out, "HSM            Configured Sealed Key\nhsm:zorva:soft [3/3]   OK [3/3]   OK\n");

  // A node that has a leader refuses an edit of its membership.
  RunResult edit = n0.Run({"edit", "--rm", "1,2", "--rm", "3", n0.addr()});
  EXPECT_EQ(edit.status, 1);
  EXPECT_THAT(edit.err, StartsWith("Error: failed to edit cluster: \"" + n0.addr() + "\": "));

  // A live node leaves the cluster.
  RunResult rm = n0.Run({"rm", n2.addr()});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "");
  RunResult two = RunUntil(n0, {"stat"}, "All [2/2] nodes are up ✔\n");
  EXPECT_THAT(two.out, HasSubstr("All [2/2] nodes are up ✔\n"));
  n2.Stop();

  // One node down.
  const std::string down_addr = n1.addr();
  n1.Stop();
  RunResult ls_down = RunUntil(n0, {"ls"}, "DOWN");
  EXPECT_THAT(ls_down.out, HasSubstr("\n   1 DOWN    ----     ----        " + down_addr + "\n"));
  RunResult stat_down = RunUntil(n0, {"stat"}, "Currently,");
  EXPECT_THAT(stat_down.out, HasSubstr("● Node 1 at " + down_addr + "\n\nFetched status information for 2 nodes in "));
  EXPECT_THAT(stat_down.out,
              HasSubstr("\nCurrently, 1/2 nodes are up and 1/2 nodes are down or not reachable\n"));
  // The total counts the unreachable node, so no column is complete.
  RunResult hsm_down = n0.Run({"ls-hsm"});
  EXPECT_EQ(hsm_down.out, "HSM            Configured Sealed Key\nhsm:zorva:soft [1/2]      [1/2]\n");

  // A restart of several servers reports each failed one on its own line.
  RunResult restart = n0.Run({"restart", down_addr, "127.0.0.1:1"});
  EXPECT_EQ(restart.status, 1);
  EXPECT_THAT(restart.out, MatchesRegex("Error: \"" + down_addr + "\": [^\n]*\nError: \"127.0.0.1:1\": [^\n]*\n"));
}

}  // namespace
}  // namespace quarn::cli::testing
