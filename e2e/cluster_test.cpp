// Three servers on loopback form a cluster and keep to its rules: a write
// is acknowledged only once every member holds it, a follower forwards
// writes to the leader, a lost leader leaves the cluster without one (every
// member must vote) until it returns, a lost follower stops writes until it
// returns and catches up, and membership changes while writes go on lose no
// acknowledged write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "kms/error.h"
#include "kms/iter.h"

namespace quarn::e2e {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;

constexpr const char* kEnclave = "e2e";

const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

Error CreateKey(kms::Client& client, const std::string& name) {
  return client.CreateKey(Ctx(), kEnclave, kms::CreateKeyRequest{name});
}

// The names of `want` that `host` does not hold, each checked there alone.
std::vector<std::string> MissingOn(const ClusterKeys& keys, const std::string& host,
                                   const std::vector<std::string>& want) {
  auto client = NewClient(keys, {host});
  std::vector<std::string> missing;
  for (const std::string& name : want) {
    auto st = client->KeyStatus(Ctx(), kEnclave, {kms::KeyStatusRequest{name, 0}});
    if (!st.ok()) missing.push_back(name + " (" + Describe(st.error()) + ")");
  }
  return missing;
}

// Waits until every running node reports the same latest commit.
bool CommitsConverge(TestCluster& c, Duration deadline) {
  return Eventually(
      [&] {
        std::optional<uint64_t> first;
        for (int i = 0; i < c.size(); i++) {
          if (!c.node(i).Running()) continue;
          std::optional<uint64_t> commit = c.Commit(i);
          if (!commit) return false;
          if (first && *first != *commit) return false;
          first = commit;
        }
        return true;
      },
      deadline);
}

class E2EClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.Form());
    auto client = NewClient(cluster_.keys(), cluster_.hosts());
    ASSERT_FALSE(client->CreateEnclave(Ctx(), kms::CreateEnclaveRequest{kEnclave}));
  }
  std::unique_ptr<kms::Client> ClientOf(int i) { return NewClient(cluster_.keys(), {cluster_.node(i).host()}); }

  TestCluster cluster_{3};
};

// Every member reports one membership and leader; writes sent to a follower
// reach the leader and are then on every member.
TEST_F(E2EClusterTest, WritesThroughEveryNode) {
  auto up = NodesUp(*ClientOf(1));
  ASSERT_TRUE(up.ok()) << Describe(up.error());
  ASSERT_EQ(up->size(), 3u);
  int leaders = 0;
  for (const auto& [id, st] : *up) {
    EXPECT_EQ(st.nodes.size(), 3u) << "node " << id;
    EXPECT_EQ(st.leader_id, up->begin()->second.leader_id) << "node " << id;
    leaders += st.role == "Leader" ? 1 : 0;
  }
  EXPECT_EQ(leaders, 1);

  std::vector<std::string> names;
  for (int i = 0; i < cluster_.size(); i++) {
    names.push_back("via-" + std::to_string(i));
    ASSERT_FALSE(CreateKey(*ClientOf(i), names.back())) << "through node " << i;
  }
  for (int i = 0; i < cluster_.size(); i++) {
    EXPECT_THAT(MissingOn(cluster_.keys(), cluster_.node(i).host(), names), ::testing::IsEmpty()) << "node " << i;
  }
  EXPECT_TRUE(CommitsConverge(cluster_, Duration::Seconds(5)));
}


// The leader is killed. The followers cannot elect a new one: a candidate
// needs every other member's vote, and the dead leader gives none. Writes
// on either follower are refused with 503 "cluster leader is unknown" for
// as long as it is gone (reads go on); once it returns a leader is elected
// again, writes succeed and every member holds them.
TEST_F(E2EClusterTest, LeaderLossAndReturn) {
  ASSERT_FALSE(CreateKey(*ClientOf(0), "before"));
  const int leader = cluster_.Leader();
  ASSERT_GE(leader, 0);
  const int f1 = (leader + 1) % 3, f2 = (leader + 2) % 3;
  cluster_.node(leader).Kill();

  auto c1 = ClientOf(f1), c2 = ClientOf(f2);
  int n = 0;
  std::string last;
  for (kms::Client* c : {c1.get(), c2.get()}) {
    ASSERT_TRUE(Eventually(
        [&] {
          last = Describe(CreateKey(*c, "lost-" + std::to_string(n++)));
          return last == "503: cluster leader is unknown";
        },
        Duration::Seconds(10)))
        << last;
  }
  // Many election rounds (the election time-out is 300ms and a bit): no
  // write is ever taken, no node claims to lead.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    for (kms::Client* c : {c1.get(), c2.get()}) {
      Error err = CreateKey(*c, "lost-" + std::to_string(n++));
      ASSERT_TRUE(err) << "a write was acknowledged without the leader";
      EXPECT_EQ(Describe(err), "503: cluster leader is unknown");
    }
    EXPECT_NE(cluster_.node(f1).Probe("/v1/health/ready?write"), 200);
    EXPECT_NE(cluster_.node(f2).Probe("/v1/health/ready?write"), 200);
  }
  EXPECT_THAT(MissingOn(cluster_.keys(), cluster_.node(f2).host(), {"before"}), ::testing::IsEmpty());

  ASSERT_TRUE(cluster_.node(leader).Start()) << cluster_.node(leader).run_log();
  ASSERT_GE(cluster_.WaitLeader(), 0);
  ASSERT_FALSE(CreateKey(*c1, "after")) << "through node " << f1;
  for (int i = 0; i < 3; i++) {
    EXPECT_THAT(MissingOn(cluster_.keys(), cluster_.node(i).host(), {"before", "after"}), ::testing::IsEmpty())
        << "node " << i;
  }
  EXPECT_TRUE(CommitsConverge(cluster_, Duration::Seconds(5)));
}

// A follower is killed: the leader cannot hand its writes to every member,
// so none is acknowledged until the follower returns; then it catches up,
// the cluster writes again and every member agrees on the last commit.
TEST_F(E2EClusterTest, FollowerLossAndReturn) {
  ASSERT_FALSE(CreateKey(*ClientOf(0), "before"));
  const int leader = cluster_.Leader();
  ASSERT_GE(leader, 0);
  const int follower = (leader + 1) % 3;
  cluster_.node(follower).Kill();

  auto client = ClientOf(leader);
  std::vector<std::string> refused;
  for (int i = 0; i < 5; i++) {
    refused.push_back("lost-" + std::to_string(i));
    Error err = CreateKey(*client, refused.back());
    ASSERT_TRUE(err) << "a write was acknowledged by two of three members";
    EXPECT_THAT(Describe(err), AnyOf("500: change committed but not replicated", "503: cluster leader is unknown"));
  }
  EXPECT_EQ(CheckDatabase(cluster_.node(follower).db_path()), "");

  ASSERT_TRUE(cluster_.node(follower).Start()) << cluster_.node(follower).run_log();
  ASSERT_GE(cluster_.WaitLeader(), 0);
  ASSERT_FALSE(CreateKey(*ClientOf(follower), "after"));
  EXPECT_TRUE(CommitsConverge(cluster_, Duration::Seconds(5)));
  EXPECT_THAT(MissingOn(cluster_.keys(), cluster_.node(follower).host(), {"before", "after"}), ::testing::IsEmpty());
  // A refused write that the old leader had committed reached every member
  // or none: each member answers the same for each of them.
  for (const std::string& name : refused) {
    std::set<bool> present;
    for (int i = 0; i < 3; i++) present.insert(MissingOn(cluster_.keys(), cluster_.node(i).host(), {name}).empty());
    EXPECT_EQ(present.size(), 1u) << name << " is on some members only";
  }
}

// A stream of writes goes on while a fourth node joins and leaves again by
// the tool's add and rm commands:
// every acknowledged write is on every member at the end, the joined node
// held them while it was a member, and the removed node's server ends.
TEST_F(E2EClusterTest, MembershipChangeUnderWrites) {
  ServerProcess& extra = cluster_.NewNode();
  ASSERT_TRUE(extra.Start()) << extra.log();

  std::atomic<bool> stop{false};
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
  };
  std::mutex mu;
  std::vector<std::string> acked;
  std::map<std::string, int> failures;
  std::jthread writer([&] {
    auto client = NewClient(cluster_.keys(), {cluster_.node(0).host(), cluster_.node(1).host()});
    for (int i = 0; !stop.load(); i++) {
      const std::string name = "w-" + std::to_string(i);
      Error err = CreateKey(*client, name);
      std::lock_guard<std::mutex> lock(mu);
      if (!err) {
        acked.push_back(name);
      } else {
        failures[Describe(err)]++;
      }
    }
  });
  StopOnExit stop_writer{stop};  // before the writer's join on every exit
  auto acked_count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return acked.size();
  };
  auto wait_writes = [&](size_t more) {
    const size_t target = acked_count() + more;
    return Eventually([&] { return acked_count() >= target; }, Duration::Seconds(20));
  };

  ASSERT_TRUE(wait_writes(5));
  // The membership changes go through the tool, sent to a follower or the
  // leader alike.
  const std::map<std::string, std::string> tool_env = {{"HOME", cluster_.keys().home},
                                                       {"ZORVA_KMS_SERVER", cluster_.node(2).host()},
                                                       {"ZORVA_KMS_API_KEY", cluster_.keys().admin_api_key}};
  CliResult add = RunCli({"add", extra.host()}, tool_env);
  ASSERT_EQ(add.status, 0) << "add: " << add.err << "\n" << extra.log();
  ASSERT_TRUE(wait_writes(5));
  std::vector<std::string> while_joined;
  {
    std::lock_guard<std::mutex> lock(mu);
    while_joined = acked;
  }
  EXPECT_THAT(MissingOn(cluster_.keys(), extra.host(), while_joined), ::testing::IsEmpty());
  auto up = NodesUp(*ClientOf(0));
  ASSERT_TRUE(up.ok()) << Describe(up.error());
  EXPECT_EQ(up->size(), 4u);

  // Sent to a staying member: a removal sent through the removed node
  // itself is a case of its own below.
  CliResult rm = RunCli({"rm", extra.host()}, tool_env);
  ASSERT_EQ(rm.status, 0) << "rm: " << rm.err << cluster_.Logs();
  ASSERT_TRUE(wait_writes(5));
  stop = true;
  writer.join();
  EXPECT_TRUE(Eventually([&] { return extra.Exited(); }, Duration::Seconds(10))) << "the removed node still runs";

  ASSERT_GE(cluster_.WaitLeader(), 0);
  EXPECT_TRUE(CommitsConverge(cluster_, Duration::Seconds(5)));
  for (int i = 0; i < 3; i++) {
    EXPECT_THAT(MissingOn(cluster_.keys(), cluster_.node(i).host(), acked), ::testing::IsEmpty()) << "node " << i;
    auto members = NodesUp(*ClientOf(i));
    ASSERT_TRUE(members.ok());
    EXPECT_EQ(members->size(), 3u);
  }
  for (const auto& [text, count] : failures) {
    // Writes during the change may be refused, but only as the cluster's
    // rules say.
    EXPECT_THAT(text, AnyOf("500: change committed but not replicated", "503: cluster leader is unknown"))
        << count << " times";
  }
}


// A node is removed by a request sent to that node itself: it forwards the
// removal to the leader, which commits it and hands the commit to every
// member, the removed one included. The removal succeeded, so the caller
// is told so (its own removal cancels the context its forward waits on),
// and the removed node's server ends.
TEST_F(E2EClusterTest, RemovalSentThroughTheRemovedNode) {
  const int leader = cluster_.Leader();
  ASSERT_GE(leader, 0);
  const int follower = (leader + 1) % 3;
  Error rm = ClientOf(follower)->RemoveNode(
      Ctx(), kms::RemoveClusterNodeRequest{cluster_.node(follower).host(), true});
  EXPECT_FALSE(rm) << Describe(rm) << cluster_.Logs();
  EXPECT_TRUE(Eventually([&] { return cluster_.node(follower).Exited(); }, Duration::Seconds(10)))
      << "the removed node still runs" << cluster_.Logs();
  auto up = NodesUp(*ClientOf(leader));
  ASSERT_TRUE(up.ok()) << Describe(up.error());
  EXPECT_EQ(up->size(), 2u);
}

}  // namespace
}  // namespace quarn::e2e
