// Three servers, each in a network namespace of its own, split by cutting
// the links between them. No node leads without every member's vote and no
// write is acknowledged before every member holds it, so no side of a
// partition takes writes: the leader commits at most one change that it
// cannot hand on (answered 500 "change committed but not replicated"), and
// every node then answers 503 "cluster leader is unknown". A cut in one
// direction only leaves a node that still reaches everyone free to lead.
// After healing, every member holds the same commit and the same keys: no
// acknowledged write is lost and no commit number holds two changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "e2e/partition_net.h"
#include "kms/error.h"

namespace quarn::e2e {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kEnclave = "partition";
const char* const kNotReplicated = "500: change committed but not replicated";
const char* const kNoLeader = "503: cluster leader is unknown";

const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

uint16_t PortOf(const std::string& host) {
  return static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
}

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    std::vector<uint16_t> ports;
    for (int i = 0; i < cluster_.size(); i++) ports.push_back(PortOf(cluster_.node(i).host()));
    auto net = PartitionNet::New(ports);
    ASSERT_TRUE(net.ok()) << net.error().message();
    net_ = std::move(*net);
    for (int i = 0; i < cluster_.size(); i++) ASSERT_TRUE(StartNode(i)) << cluster_.node(i).log();
    auto first = ClientOf(0);
    for (int i = 1; i < cluster_.size(); i++) {
      Error err = first->AddNode(Ctx(), kms::AddClusterNodeRequest{cluster_.node(i).host()});
      ASSERT_FALSE(err) << Describe(err) << cluster_.Logs();
    }
    ASSERT_GE(cluster_.WaitLeader(), 0) << cluster_.Logs();
    ASSERT_FALSE(first->CreateEnclave(Ctx(), kms::CreateEnclaveRequest{kEnclave}));
    ASSERT_TRUE(Write(cluster_.Leader(), "before"));
    std::optional<uint64_t> base = cluster_.Commit(0);
    ASSERT_TRUE(base.has_value());
    first_key_commit_ = *base;  // the commit of "before"
  }

  void TearDown() override {
    // The servers go before the namespaces whose threads forked them.
    for (int i = 0; i < cluster_.size(); i++) cluster_.node(i).Kill();
  }

  // Started from the node's namespace, so that the server and every call it
  // makes live there.
  bool StartNode(int i) {
    bool ok = false;
    net_->ns(i).Run([&] { ok = cluster_.node(i).Start(); });
    return ok;
  }

  std::unique_ptr<kms::Client> ClientOf(int i) { return NewClient(cluster_.keys(), {cluster_.node(i).host()}); }

  // Creates a key through node `i`; true when acknowledged. Every answer
  // but success is kept by its key name, to be checked after healing.
  bool Write(int i, const std::string& name) {
    Error err = ClientOf(i)->CreateKey(Ctx(), kEnclave, kms::CreateKeyRequest{name});
    if (!err) {
      acked_.insert(name);
      return true;
    }
    refused_[name] = Describe(err);
    return false;
  }

  // Writes through every node in `nodes` until each one answers `want` and
  // reports no leader; false when one never does. A follower keeps its
  // last leader until an election tick finds no heartbeat since the one
  // before, so this takes up to two election time-outs.
  bool UntilEveryNodeAnswers(const std::vector<int>& nodes, const std::string& want) {
    for (int i : nodes) {
      std::string last;
      bool ok = Eventually(
          [&] {
            const std::string name = "wait-" + std::to_string(i) + "-" + std::to_string(writes_++);
            Write(i, name);
            last = refused_.count(name) ? refused_[name] : "acknowledged";
            if (last != want) return false;
            if (cluster_.node(i).Probe("/v1/health/ready?write") == 200) {
              last += ", but reports a leader: " + StatusOf(i);
              return false;
            }
            return true;
          },
          Duration::Seconds(10));
      if (!ok) {
        ADD_FAILURE() << "node " << i << " answers " << last << " instead of " << want;
        return false;
      }
    }
    return true;
  }

  // For `window`, through each node in turn: no write is acknowledged, each
  // is answered `want`, no node is ready for writes and no node's commit
  // moves past `max_commit`.
  void ExpectNoWrites(const std::vector<int>& nodes, const std::string& want, uint64_t max_commit,
                      Duration window) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(window.nanos());
    while (std::chrono::steady_clock::now() < end) {
      for (int i : nodes) {
        const std::string name = "cut-" + std::to_string(i) + "-" + std::to_string(writes_++);
        EXPECT_FALSE(Write(i, name)) << "a write was acknowledged through node " << i << " during the partition";
        if (refused_.count(name)) {
          EXPECT_EQ(refused_[name], want) << "through node " << i;
        }
        EXPECT_NE(cluster_.node(i).Probe("/v1/health/ready?write"), 200)
            << "node " << i << " reports a leader: " << StatusOf(i);
        std::optional<uint64_t> commit = cluster_.Commit(i);
        ASSERT_TRUE(commit.has_value()) << "node " << i << " gave no status";
        EXPECT_LE(*commit, max_commit) << "node " << i << " committed more than one change it could not hand on";
      }
    }
  }

  // Node `i`'s own view of the cluster, for failure messages.
  std::string StatusOf(int i) {
    auto up = NodesUp(*ClientOf(i));
    if (!up.ok()) return Describe(up.error());
    for (const auto& [id, st] : *up) {
      if (st.host.ends_with(cluster_.node(i).host())) {
        return "id " + std::to_string(st.id) + " role " + st.role + " leader " + std::to_string(st.leader_id) +
               " commit " + std::to_string(st.commit) + " last heartbeat " + st.last_heartbeat.String();
      }
    }
    return "no own status";
  }

  // Every key of the enclave on node `i`, by name, with its creation time:
  // a key made twice, once on each side, differs there.
  std::map<std::string, int64_t> KeysOn(int i) {
    std::map<std::string, int64_t> keys;
    auto client = ClientOf(i);
    kms::ListRequest req{kEnclave, "", "", 0};
    for (int pages = 0; pages < 100; pages++) {
      auto page = client->ListKeys(Ctx(), req);
      if (!page.ok()) {
        ADD_FAILURE() << "listing keys on node " << i << ": " << Describe(page.error());
        return keys;
      }
      for (const kms::KeyStatusResponse& k : page->items) keys[k.name] = k.created_at.UnixNanos();
      if (page->continue_at.empty()) return keys;
      req.continue_at = page->continue_at;
    }
    ADD_FAILURE() << "listing keys on node " << i << " never ended";
    return keys;
  }

  // After healing: one leader, writes through every node, and every
  // member with the same latest commit and the same keys. Each commit since
  // "before" created one key, so the commit number counts the keys: a lost
  // or doubled commit shows there. Last, each database file passes the
  // store's check. `exact`: every write was sent while no link changed, so
  // only a 500 "change committed but not replicated" may have committed;
  // otherwise a forwarded write may also have lost its answer to a cut.
  void ExpectConverged(bool exact = true) {
    ASSERT_GE(cluster_.WaitLeader(), 0) << cluster_.Logs();
    for (int i = 0; i < cluster_.size(); i++) {
      EXPECT_TRUE(Write(i, "healed-" + std::to_string(i))) << refused_["healed-" + std::to_string(i)];
    }
    std::vector<uint64_t> commits;
    ASSERT_TRUE(Eventually(
        [&] {
          commits.clear();
          for (int i = 0; i < cluster_.size(); i++) commits.push_back(cluster_.Commit(i).value_or(0));
          return std::set<uint64_t>(commits.begin(), commits.end()).size() == 1;
        },
        Duration::Seconds(10)))
        << ::testing::PrintToString(commits);

    const std::map<std::string, int64_t> keys = KeysOn(0);
    for (int i = 1; i < cluster_.size(); i++) EXPECT_EQ(KeysOn(i), keys) << "node " << i << " differs from node 0";
    std::vector<std::string> lost;
    for (const std::string& name : acked_) {
      if (!keys.count(name)) lost.push_back(name);
    }
    EXPECT_THAT(lost, IsEmpty()) << "acknowledged writes lost";
    for (const auto& [name, created] : keys) {
      if (acked_.count(name)) continue;
      const std::string& answer = refused_[name];
      if (exact) {
        EXPECT_EQ(answer, kNotReplicated) << name << " is held although it was answered so";
      } else {
        EXPECT_FALSE(answer.starts_with("503") || answer.starts_with("4"))
            << name << " is held although it was answered " << answer;
      }
    }
    EXPECT_EQ(commits[0], first_key_commit_ + keys.size() - 1) << "commits and keys disagree";

    // The tool lists the same keys on every node.
    std::vector<std::string> listed;
    for (int i = 0; i < cluster_.size(); i++) {
      CliResult ls = RunCli({"ls-key", "-k", "-e", kEnclave},
                            {{"ZORVA_KMS_SERVER", cluster_.node(i).host()},
                             {"ZORVA_KMS_API_KEY", cluster_.keys().admin_api_key},
                             {"NO_COLOR", "1"}});
      EXPECT_EQ(ls.status, 0) << "node " << i << ": " << ls.err;
      listed.push_back(ls.out);
    }
    for (const std::string& name : acked_) EXPECT_THAT(listed[0], HasSubstr(name));
    EXPECT_EQ(listed[1], listed[0]);
    EXPECT_EQ(listed[2], listed[0]);

    for (int i = 0; i < cluster_.size(); i++) {
      cluster_.node(i).Stop(SIGINT);
      EXPECT_EQ(CheckDatabase(cluster_.node(i).db_path()), "") << "node " << i;
    }
  }

  TestCluster cluster_{3};
  std::unique_ptr<PartitionNet> net_;
  uint64_t first_key_commit_ = 0;
  int writes_ = 0;
  std::set<std::string> acked_;
  std::map<std::string, std::string> refused_;
};

// The leader is cut off from both followers. Its first write commits but
// cannot reach them; its next fails before it commits; its next heartbeat
// fails and it steps down. The followers elect no one without its vote.
// After healing the old leader alone holds the newest commit, so it alone
// can win the election, and the change it could not hand on reaches both.
TEST_F(PartitionTest, LeaderCutOff) {
  const int leader = cluster_.Leader();
  ASSERT_GE(leader, 0);
  const int f1 = (leader + 1) % 3, f2 = (leader + 2) % 3;
  net_->Isolate(leader);

  const bool first_acked = Write(leader, "on-leader");
  ASSERT_FALSE(first_acked) << "a write was acknowledged by the leader alone";
  EXPECT_THAT(refused_["on-leader"], AnyOf(kNotReplicated, kNoLeader));
  ASSERT_TRUE(UntilEveryNodeAnswers({leader, f1, f2}, kNoLeader)) << cluster_.Logs();
  ExpectNoWrites({leader, f1, f2}, kNoLeader, first_key_commit_ + 1, Duration::Seconds(2));
  const uint64_t leader_commit = cluster_.Commit(leader).value_or(0);
  EXPECT_EQ(cluster_.Commit(f1), first_key_commit_);
  EXPECT_EQ(cluster_.Commit(f2), first_key_commit_);

  net_->HealAll();
  const int healed = cluster_.WaitLeader();
  ASSERT_GE(healed, 0) << cluster_.Logs();
  // Answered 500, the change was committed on the leader alone.
  EXPECT_EQ(leader_commit, first_key_commit_ + (refused_["on-leader"] == kNotReplicated ? 1 : 0));
  if (leader_commit > first_key_commit_) {
    EXPECT_EQ(healed, leader) << "a member one commit behind won the election";
    // The next heartbeat hands the change on to both followers.
    for (int f : {f1, f2}) {
      EXPECT_TRUE(Eventually([&] { return KeysOn(f).count("on-leader") == 1; }, Duration::Seconds(5)))
          << "node " << f;
    }
  }
  ExpectConverged();
}

// One follower is cut off from both others. The leader cannot hand writes
// to it and steps down at its next heartbeat; no election can succeed on
// either side, so no node takes writes until the follower is back.
TEST_F(PartitionTest, FollowerCutOff) {
  const int leader = cluster_.Leader();
  ASSERT_GE(leader, 0);
  const int lost = (leader + 1) % 3, other = (leader + 2) % 3;
  net_->Isolate(lost);

  EXPECT_FALSE(Write(leader, "on-leader")) << "a write was acknowledged by two of three members";
  EXPECT_FALSE(Write(other, "on-follower")) << "a write was acknowledged by two of three members";
  ASSERT_TRUE(UntilEveryNodeAnswers({leader, other, lost}, kNoLeader)) << cluster_.Logs();
  ExpectNoWrites({leader, other, lost}, kNoLeader, first_key_commit_ + 1, Duration::Seconds(2));
  EXPECT_EQ(cluster_.Commit(lost), first_key_commit_);

  net_->HealAll();
  ExpectConverged();
}

// The leader's calls to one follower fail while that follower still
// reaches the leader. The leader steps down and cannot come back (its vote
// request to that follower fails), but another node reaches every member,
// wins and takes writes, which are on all three members although the cut
// still holds.
TEST_F(PartitionTest, OneWayCutMovesTheLeader) {
  const int leader = cluster_.Leader();
  ASSERT_GE(leader, 0);
  const int cut_off = (leader + 1) % 3;
  net_->Cut(leader, cut_off);

  int next = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        next = cluster_.Leader();
        return next >= 0 && next != leader;
      },
      Duration::Seconds(15)))
      << "no other node leads" << cluster_.Logs();
  ASSERT_TRUE(Write(next, "on-new-leader")) << refused_["on-new-leader"];
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(KeysOn(i).count("on-new-leader"), 1u) << "node " << i << " lacks an acknowledged write";
  }
  // Writes sent to the old leader are forwarded: they succeed when the new
  // leader is the node it still reaches.
  if (next != cut_off) {
    EXPECT_TRUE(Write(leader, "via-old-leader")) << refused_["via-old-leader"];
  }
  EXPECT_NE(cluster_.Leader(), leader);

  net_->HealAll();
  ExpectConverged();
}

// The two followers lose each other but both still reach the leader, which
// is all this cluster needs: no node steps down, and every write, through
// any node, is acknowledged and held by all three.
TEST_F(PartitionTest, FollowersCutFromEachOther) {
  const int leader = cluster_.Leader();
  ASSERT_GE(leader, 0);
  const int f1 = (leader + 1) % 3, f2 = (leader + 2) % 3;
  net_->CutBoth(f1, f2);

  for (int round = 0; round < 10; round++) {
    for (int i : {leader, f1, f2}) {
      const std::string name = "split-" + std::to_string(round) + "-" + std::to_string(i);
      EXPECT_TRUE(Write(i, name)) << refused_[name];
    }
  }
  EXPECT_EQ(cluster_.Leader(), leader);
  for (int i = 0; i < 3; i++) {
    std::map<std::string, int64_t> keys = KeysOn(i);
    std::vector<std::string> missing;
    for (const std::string& name : acked_) {
      if (!keys.count(name)) missing.push_back(name);
    }
    EXPECT_THAT(missing, IsEmpty()) << "node " << i;
  }

  net_->HealAll();
  ExpectConverged();
}

// A stream of writes through all three nodes goes on while the cluster is
// split and healed again and again: a leader cut off, a follower cut off,
// a one-way cut, the followers cut from each other. No write that was sent
// after a node was cut off and answered before it was back is ever
// acknowledged; after each healing writes are acknowledged again; at the
// end every member holds every acknowledged write and the same commit.
TEST_F(PartitionTest, WritesWhileSplitAndHealed) {
  struct Sent {
    std::string name;
    int started, ended;  // phases, see below
    Error err;
  };
  // Odd phases cut a node off from both others; the phase moves on after
  // a cut is made and before it is healed.
  std::atomic<int> phase{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Sent> sent;
  size_t acked = 0;
  std::jthread writer([&] {
    std::vector<std::unique_ptr<kms::Client>> clients;
    for (int i = 0; i < 3; i++) clients.push_back(ClientOf(i));
    for (int n = 0; !stop.load(); n++) {
      Sent s{"churn-" + std::to_string(n), phase.load(), 0, Error()};
      s.err = clients[static_cast<size_t>(n % 3)]->CreateKey(Ctx(), kEnclave, kms::CreateKeyRequest{s.name});
      s.ended = phase.load();
      std::lock_guard<std::mutex> lock(mu);
      if (!s.err) acked++;
      sent.push_back(std::move(s));
    }
  });
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
  } stop_writer{stop};
  auto acked_more = [&](size_t more) {
    size_t target;
    {
      std::lock_guard<std::mutex> lock(mu);
      target = acked + more;
    }
    return Eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          return acked >= target;
        },
        Duration::Seconds(15));
  };
  auto hold = [] { std::this_thread::sleep_for(std::chrono::milliseconds(800)); };

  ASSERT_TRUE(acked_more(3));
  for (int round = 0; round < 4; round++) {
    const int leader = cluster_.WaitLeader();
    ASSERT_GE(leader, 0) << cluster_.Logs();
    const int follower = (leader + 1 + round % 2) % 3, other = 3 - leader - follower;
    switch (round) {
      case 0:
        net_->Isolate(leader);
        break;
      case 1:
        net_->Isolate(follower);
        break;
      case 2:
        net_->Cut(leader, follower);
        break;
      case 3:
        net_->CutBoth(follower, other);
        break;
    }
    if (round < 2) phase++;  // odd: a node is cut off
    hold();
    if (round < 2) phase++;
    net_->HealAll();
    ASSERT_TRUE(acked_more(3)) << "no write acknowledged after healing round " << round << cluster_.Logs();
  }
  stop = true;
  writer.join();

  size_t during = 0;
  for (const Sent& s : sent) {
    if (s.err) {
      refused_[s.name] = Describe(s.err);
      continue;
    }
    acked_.insert(s.name);
    if (s.started == s.ended && s.started % 2 == 1) {
      ADD_FAILURE() << s.name << " was acknowledged while a node was cut off";
      during++;
    }
  }
  EXPECT_EQ(during, 0u);
  ExpectConverged(false);
}

}  // namespace
}  // namespace quarn::e2e
