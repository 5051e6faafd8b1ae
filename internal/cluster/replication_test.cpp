// A cluster of nodes on loopback over mutual TLS: elections, heartbeats,
// replication of every change type, forwarding, joins and removals, lost
// and returning nodes, and broken links.
#include <sys/stat.h>

#include <filesystem>

#include "internal/cluster/cluster_testing.h"
#include "internal/protobuf/db.pb.h"

namespace quarn::cluster::testing {
namespace {

using std::chrono::milliseconds;

std::unique_ptr<db::AddNode> AddNodeChange(const Addr& a) {
  auto c = std::make_unique<db::AddNode>();
  EXPECT_FALSE(a.MarshalPB(c->msg().mutable_node()));
  return c;
}

std::unique_ptr<db::RemoveNode> RemoveNodeChange(const Addr& a, bool delete_cluster) {
  auto c = std::make_unique<db::RemoveNode>();
  EXPECT_FALSE(a.MarshalPB(c->msg().mutable_node()));
  c->msg().set_deleteclusteronnode(delete_cluster);
  return c;
}

class ReplicationTest : public ClusterFixture {};

// Three nodes elect one leader that holds its place by heartbeats; every
// change type, applied on the leader or on a follower, reaches every node
// before Apply returns.
TEST_F(ReplicationTest, EveryChangeReachesEveryNode) {
  StartCluster(3);
  int leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  // The leadership holds across heartbeat cycles.
  uint64_t cycles = node(leader).state().HeartbeatCycles();
  ASSERT_TRUE(Eventually([&] { return node(leader).state().HeartbeatCycles() >= cycles + 5; }));
  EXPECT_EQ(WaitForLeader(), leader);
  std::string text = node(leader).metrics().Expose();
  EXPECT_NE(text.find("consens_elections_total{status=\"won\"}"), std::string::npos) << text;
  EXPECT_NE(text.find("consens_heartbeats_total{io=\"send\"}"), std::string::npos) << text;
  EXPECT_NE(text.find("rpc_http_request_total{io=\"send\",api=\"/v1/rpc/replicate\",status=\"200\"}"),
            std::string::npos);

  const std::string user = "h1:" + std::string("B") + std::string(42, 'A');
  std::vector<std::unique_ptr<db::Change>> changes;
  changes.push_back(NewEnclave("e"));
  changes.push_back(NewKey("e", "k"));
  {
    auto c = std::make_unique<db::CreateSecretKeyRing>();
    c->msg().set_enclave("e");
    c->msg().set_name("ring");
    (*c->msg().mutable_versions())[1] = NewVersion();
    (*c->msg().mutable_versions())[4] = NewVersion();
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<db::DeleteSecretKey>();
    c->msg().set_enclave("e");
    c->msg().set_name("ring");
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<db::CreateIdentity>();
    c->msg().set_enclave("e");
    c->msg().set_identity(user);
    c->msg().set_privilege(3);
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<db::CreatePolicy>();
    c->msg().set_enclave("e");
    c->msg().set_name("p");
    (*(*c->msg().mutable_policy()->mutable_allow())["KEY:ENCRYPT"].mutable_rules())["*"];
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<db::AssignPolicy>();
    c->msg().set_enclave("e");
    c->msg().set_policy("p");
    c->msg().set_identity(user);
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<db::AddHSM>();
    c->msg().set_name("hsm:test:second");
    c->msg().set_sealedkey("sealed elsewhere");
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<db::RemoveHSM>();
    c->msg().set_name("hsm:test:second");
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<db::DeletePolicy>();
    c->msg().set_enclave("e");
    c->msg().set_name("p");
    changes.push_back(std::move(c));
  }
  {
    auto c = std::make_unique<db::DeleteIdentity>();
    c->msg().set_enclave("e");
    c->msg().set_identity(user);
    changes.push_back(std::move(c));
  }
  changes.push_back(NewEnclave("gone"));
  {
    auto c = std::make_unique<db::DeleteEnclave>();
    c->msg().set_name("gone");
    changes.push_back(std::move(c));
  }

  uint64_t n = node(leader).Commit();
  for (size_t i = 0; i < changes.size(); ++i) {
    // Every other change enters at a follower and is forwarded.
    size_t at = i % 2 == 0 ? static_cast<size_t>(leader) : Follower(leader);
    Error err = node(at).state().Apply(*changes[i]);
    ASSERT_FALSE(err) << changes[i]->ProtoReflect().GetTypeName() << ": " << err.message();
    ++n;
    for (size_t j = 0; j < 3; ++j) {
      db::Commit c = node(j).DB()->Commit();
      EXPECT_EQ(c.N, n) << "node " << j << " after " << changes[i]->ProtoReflect().GetTypeName();
      EXPECT_EQ(c.Type, changes[i]->Type());
    }
  }
  for (size_t j = 0; j < 3; ++j) {
    auto db = node(j).DB();
    EXPECT_TRUE(db->GetSecretKeyRing("e", "k").ok()) << j;
    auto ring = db->GetSecretKeyRing("e", "ring");
    ASSERT_TRUE(ring.ok()) << j;
    EXPECT_EQ(ring->latest(), 1u);
    EXPECT_EQ(db->GetEnclave("gone").error().status(), 404);
    EXPECT_EQ(*db->ListHSMs(), std::vector<std::string>{"hsm:zorva:soft"});
  }

  // The leader's refusal reaches the caller on a follower unchanged.
  ExpectAPIError(node(Follower(leader)).state().Apply(*NewEnclave("e")), 409, "enclave already exists");
  EXPECT_EQ(node(leader).Commit(), n);
}

// An import of 10000 versions commits about 1.5 MB; it replicates, and a
// change too large to replicate is refused before anything is committed.
TEST_F(ReplicationTest, LargeChangesReplicateOrAreRefusedBeforeCommit) {
  StartCluster(3);
  int leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  ASSERT_FALSE(node(leader).state().Apply(*NewEnclave("e")));

  auto ring = std::make_unique<db::CreateSecretKeyRing>();
  ring->msg().set_enclave("e");
  ring->msg().set_name("imported");
  for (uint32_t v = 1; v <= 10000; ++v) {
    auto version = NewVersion();
    version.set_createdby("h1:" + std::string(43, 'A'));
    version.mutable_createdat()->set_seconds(1700000000);
    (*ring->msg().mutable_versions())[v] = version;
  }
  ASSERT_GT(ring->ProtoReflect().ByteSizeLong(), 1000000u);
  Error err = node(Follower(leader)).state().Apply(*ring);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(WaitForCommit(2));

  auto huge = std::make_unique<db::AddHSM>();
  huge->msg().set_name("hsm:test:huge");
  huge->msg().set_sealedkey(std::string(kMaxReplicateBody, 'x'));
  ExpectAPIError(node(leader).state().Apply(*huge), 413, "change exceeds the replication limit");
  ExpectAPIError(node(Follower(leader)).state().Apply(*huge), 413, "change exceeds the replication limit");
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(node(j).Commit(), 2u);
  // The cluster goes on.
  EXPECT_FALSE(node(leader).state().Apply(*NewEnclave("after")));
  EXPECT_TRUE(WaitForCommit(3));
}

// A lost node stops the leadership: writes answer 503 until it returns. It
// comes back one commit behind and catches up with the next heartbeat.
TEST_F(ReplicationTest, LostNodeBlocksWritesAndCatchesUpOnReturn) {
  // The first write after the loss must reach the leader before a heartbeat
  // finds the node gone; slow heartbeats keep that true on a loaded machine.
  NodeOptions slow;
  slow.heartbeat = Duration::Milliseconds(500);
  slow.election = Duration::Milliseconds(1000);
  StartCluster(3, slow);
  int leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  ASSERT_FALSE(node(leader).state().Apply(*NewEnclave("a")));
  size_t lost = Follower(leader);
  size_t other = 3 - static_cast<size_t>(leader) - lost;
  StopNode(lost);

  // The write is committed on the nodes that are up, but it is not replicated.
  ExpectAPIError(node(leader).state().Apply(*NewEnclave("b")), 500, "change committed but not replicated");
  EXPECT_EQ(node(leader).Commit(), 2u);
  // The leader steps down at its next heartbeat; no election can succeed.
  ASSERT_TRUE(Eventually([&] { return !node(leader).state().IsLeader(); }));
  ASSERT_TRUE(Eventually([&] {
    return node(leader).LeaderID() < 0 && node(other).LeaderID() < 0;
  }));
  for (size_t i : {static_cast<size_t>(leader), other}) {
    ExpectAPIError(node(i).state().Apply(*NewEnclave("c")), 503, "cluster leader is unknown");
  }
  EXPECT_GE(node(leader).state().Stepdowns(), 1u);

  // Back with its own directory, one commit behind.
  StartNode(lost, slow);
  EXPECT_EQ(node(lost).Commit(), 1u);
  int again = WaitForLeader();
  ASSERT_GE(again, 0);
  EXPECT_NE(static_cast<size_t>(again), lost) << "a node behind cannot win";
  ASSERT_TRUE(WaitForCommit(2));
  ASSERT_FALSE(node(again).state().Apply(*NewEnclave("c")));
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(node(j).Commit(), 3u);
}

// A node joins with a copy of the leader's database; then the leader removes
// itself, its loop ends, and the others elect a new leader; then a follower
// is removed.
TEST_F(ReplicationTest, JoinAndRemoval) {
  StartCluster(2);
  int leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  ASSERT_FALSE(node(leader).state().Apply(*NewEnclave("before-join")));

  // A new node runs alone and leads itself until it is added.
  size_t joiner = AddSlot();
  StartNode(joiner);
  ASSERT_TRUE(Eventually([&] { return node(joiner).state().IsLeader(); }));
  Error err = node(Follower(leader)).state().Apply(*AddNodeChange(AddrOf(joiner)));
  ASSERT_FALSE(err) << err.message();
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(node(j).Commit(), 2u);
    EXPECT_EQ(node(j).Membership().size(), 3u);
  }
  EXPECT_FALSE(node(joiner).state().IsLeader());
  EXPECT_EQ(node(joiner).ID(), 2);
  EXPECT_TRUE(node(joiner).DB()->GetEnclave("before-join").ok());
  auto file = ReadCluster(slots_[joiner].dir->path() + "/cluster.json");
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(*file == node(leader).Membership());

  // An address that is a member already, by loopback equality: refused.
  ExpectAPIError(node(leader).state().Apply(*AddNodeChange(Addr("localhost", AddrOf(joiner).Port()))), 409,
                 "node already part of the cluster");

  // The leader removes itself.
  err = node(leader).state().Apply(*RemoveNodeChange(AddrOf(leader), true));
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(Eventually([&] { return node(leader).LoopEnded(); }));
  EXPECT_FALSE(std::filesystem::exists(slots_[leader].dir->path() + "/cluster.json"));
  std::vector<size_t> rest = {Follower(leader), joiner};
  int next = WaitForLeader(rest);
  ASSERT_GE(next, 0);
  for (size_t j : rest) {
    EXPECT_EQ(node(j).Commit(), 3u);
    EXPECT_EQ(node(j).Membership().size(), 2u);
    EXPECT_LT(node(j).Membership().Find(AddrOf(leader)), 0);
  }

  // Then the leader removes its follower, which keeps its file.
  size_t follower = static_cast<size_t>(next) == joiner ? Follower(leader) : joiner;
  err = node(next).state().Apply(*RemoveNodeChange(AddrOf(follower), false));
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(Eventually([&] { return node(follower).LoopEnded(); }));
  EXPECT_TRUE(std::filesystem::exists(slots_[follower].dir->path() + "/cluster.json"));
  EXPECT_EQ(node(next).Membership().size(), 1u);
  EXPECT_FALSE(node(next).state().Apply(*NewEnclave("alone")));
  EXPECT_EQ(node(next).Commit(), 5u);
}

// Adding a node that cannot be reached fails, creates no commit and leaves
// the membership file as it was; a write quorum refuses ordinary writes
// but lets the membership grow.
TEST_F(ReplicationTest, FailedJoinAndWriteQuorum) {
  NodeOptions opts;
  opts.min_write_quorum = 3;
  StartCluster(2, opts);
  int leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  ExpectAPIError(node(leader).state().Apply(*NewEnclave("e")), 503, "write quorum not met");

  const std::string path = slots_[leader].dir->path() + "/cluster.json";
  auto before = ReadCluster(path);
  ASSERT_TRUE(before.ok());
  size_t unreachable = AddSlot();  // a relay with nothing behind it
  ExpectAPIError(node(leader).state().Apply(*AddNodeChange(AddrOf(unreachable))), 500,
                 "failed to add node to cluster");
  EXPECT_EQ(node(leader).Commit(), 0u);
  auto after = ReadCluster(path);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(*after == *before);

  StartNode(unreachable);
  ASSERT_FALSE(node(leader).state().Apply(*AddNodeChange(AddrOf(unreachable))));
  EXPECT_FALSE(node(leader).state().Apply(*NewEnclave("e")));
  EXPECT_TRUE(WaitForCommit(2));
}

// A follower whose replies vanish (one direction blackholed) makes the
// leader step down; once the link heals a leader is elected again and all
// nodes hold the same commits. A slow link only slows writes down.
TEST_F(ReplicationTest, BrokenAndSlowLinks) {
  StartCluster(3);
  int leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  size_t cut = Follower(leader);
  relay(cut).Set(Relay::Mode::kDelay, Relay::Direction::kBoth, Duration::Milliseconds(20));
  ASSERT_FALSE(node(leader).state().Apply(*NewEnclave("slow")));
  EXPECT_EQ(node(cut).Commit(), 1u);
  relay(cut).Heal();

  uint64_t stepdowns = node(leader).state().Stepdowns();
  relay(cut).Set(Relay::Mode::kBlackhole, Relay::Direction::kFromTarget);
  ASSERT_TRUE(Eventually([&] { return node(leader).state().Stepdowns() > stepdowns; }));
  relay(cut).Heal();
  int again = WaitForLeader();
  ASSERT_GE(again, 0);
  ASSERT_FALSE(node(again).state().Apply(*NewEnclave("healed")));
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(node(j).Commit(), 2u);

  // Dropped connections are dialled again. A write that was on its way over
  // a dropped connection may cost the leadership once; the cluster recovers
  // and every node ends with the same commits.
  // Every relay drops its links, as `cut` may lead by now and dial out
  // through the others. New links open at once (heartbeats), so the count
  // of open ones need not reach zero: the drop shows in links dialled anew.
  auto accepted = [&] {
    uint64_t n = 0;
    for (size_t j = 0; j < 3; ++j) n += relay(j).accepted();
    return n;
  };
  const uint64_t before = accepted();
  for (size_t j = 0; j < 3; ++j) relay(j).DropConnections();
  ASSERT_TRUE(Eventually([&] { return accepted() > before; }));
  int attempt = 0;
  ASSERT_TRUE(Eventually([&] {
    int l = WaitForLeader();
    return l >= 0 && !node(l).state().Apply(*NewEnclave("redialled" + std::to_string(attempt++)));
  }));
  EXPECT_TRUE(Eventually([&] {
    return node(0).Commit() == node(1).Commit() && node(1).Commit() == node(2).Commit();
  }));
  EXPECT_GE(node(0).Commit(), 3u);
}

// The membership edited offline on the nodes that stay: they come up as a
// cluster of two.
TEST_F(ReplicationTest, EditedMembership) {
  StartCluster(3);
  ASSERT_GE(WaitForLeader(), 0);
  for (size_t i = 0; i < 3; ++i) StopNode(i);
  NodeOptions opts;
  opts.membership = Cluster(Cluster::Map{{0, AddrOf(0)}, {1, AddrOf(1)}});
  StartNode(0, opts);
  StartNode(1, opts);
  int leader = WaitForLeader({0, 1});
  ASSERT_GE(leader, 0);
  ASSERT_FALSE(node(leader).state().Apply(*NewEnclave("two")));
  EXPECT_TRUE(WaitForCommit(1, {0, 1}));
}

}  // namespace
}  // namespace quarn::cluster::testing
