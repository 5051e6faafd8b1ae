/*
 * Runs the cluster commands against a real database in a temporary directory and a real cluster
 * state, with peers faked by a table of status replies. The fixture starts as a lone node without
 * a leader, and SetMembers adds peers that exist only in the membership and that table. A change
 * that passes a command's checks then ends in 503 "cluster leader is unknown", which several tests
 * use as proof that the checks passed. Tests that need a change to take effect call Lead first,
 * which runs the state's loop on a thread that TearDown stops.
 */
#include "cluster_cmds.h"

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "hsm/hsm.h"
#include "internal/base/mutex.h"
#include "internal/cluster/cluster.h"
#include "internal/cluster/cluster_testing.h"
#include "internal/cluster/database.h"
#include "internal/cluster/state.h"
#include "internal/cluster/ticks.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"
#include "kms/error.h"

namespace quarn::testing {
namespace {

using cluster::Addr;

// Answers the status calls from a table by address; a missing address
// fails like an unreachable node.
class FakeClient final : public cluster::Client {
 public:
  Error Forward(const Context&, const Addr&, const zorvasrv::kms::rpc::ForwardRequest&) override {
    return Error::New("fake: no forwarding");
  }
  Error Replicate(const Context&, const Addr&, const zorvasrv::kms::rpc::ReplicateRequest&) override {
    return Error::New("fake: no replication");
  }
  Error RequestVote(const Context&, const Addr&, const zorvasrv::kms::rpc::VoteRequest&) override {
    return Error::New("fake: no votes");
  }
  Error Restart(const Context&, const Addr&) override { return Error::New("fake: no restart"); }
  Result<pb::ServerStatusResponse> Status(const Context&, const Addr& addr) override {
    // askMembers calls this from several threads at once, so the counter and the table lookup
    // share one lock. Tests fill the table between commands, when those threads are joined.
    MutexLock l(&mu_);
    // Counted before the lookup, so calls to unreachable peers count as well.
    ++calls;
    auto it = statuses.find(addr.String());
    if (it == statuses.end()) return Error::New("dial tcp " + addr.String() + ": connection refused");
    return it->second;
  }
  Error WriteDB(const Context&, const Addr&, cluster::Reader, uint64_t) override {
    return Error::New("fake: no uploads");
  }

  Mutex mu_;
  std::map<std::string, pb::ServerStatusResponse> statuses;
  int calls = 0;
};

// Builds the status record from the fixture's live state, so a change to the membership, the
// database or hsms shows up in the next command. Signals are recorded in order, and an empty list
// proves that none was raised.
class TestClusterEnv final : public ClusterEnv {
 public:
  cluster::State& State() override { return state; }
  Result<pb::ServerStatusResponse> Status() override {
    pb::ServerStatusResponse out;
    // Taken here, so a caller must not already hold the state's lock.
    cluster::StateReadLock l(&state.lock());
    out.set_id(static_cast<uint32_t>(state.id));
    for (const auto& [id, a] : state.cluster) (*out.mutable_nodes())[id] = a.String();
    auto sealed = state.db->ListHSMs();
    if (!sealed.ok()) return sealed.error();
    for (const auto& n : *sealed) out.add_hsms(n);
    for (const auto& h : hsms) out.add_configuredhsms(h->Name());
    return out;
  }
  std::vector<std::shared_ptr<hsm::HSM>> HSMs() override { return hsms; }
  void Signal(uint32_t s) override { signals.push_back(s); }

  cluster::State state;
  std::vector<std::shared_ptr<hsm::HSM>> hsms;
  std::vector<uint32_t> signals;
};

// The first list is what the peer has sealed entries for, the second what it has configured; the
// checks read them separately. The id and node list stay unset, which the HSM checks do not look
// at.
pb::ServerStatusResponse PeerStatus(std::vector<std::string> sealed, std::vector<std::string> configured) {
  pb::ServerStatusResponse s;
  for (auto& n : sealed) s.add_hsms(n);
  for (auto& n : configured) s.add_configuredhsms(n);
  return s;
}

constexpr const char* kSoft = "hsm:zorva:soft";
constexpr const char* kVault = "hsm:hashicorp:vault";

class ClusterCmdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    soft = std::make_shared<db::dbtest::FakeHSM>(kSoft);
    vault = std::make_shared<db::dbtest::FakeHSM>(kVault);
    db::DBOptions opts;
    // Opened with soft alone, so the database starts with one sealed entry, while the environment
    // below offers both backends. That leaves vault as the one a test can add.
    opts.HSMs = {soft};
    auto opened = db::DB::Open(Context::Background(), dir.path() + "/kms.db", &opts);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    client = std::make_shared<FakeClient>();
    env.hsms = {soft, vault};
    // The state is shared with command threads and the loop, so even setup writes it under the
    // write lock.
    cluster::StateWriteLock l(&env.state.lock());
    env.state.addr = self;
    env.state.dir = dir.path();
    env.state.db = cluster::WrapDB(std::move(*opened));
    env.state.client = client;
    env.state.cluster = cluster::Cluster({{0, self}});
    env.state.id = 0;
  }
  void TearDown() override {
    // Joinable only after Lead. The loop is stopped and joined before the database closes, so it
    // cannot use a closed one, and a std::thread destroyed while still joinable would end the
    // process.
    if (loop.joinable()) {
      env.state.Stop();
      loop.join();
    }
    cluster::StateWriteLock l(&env.state.lock());
    (void)env.state.db->Close();
  }

  // Runs the loop of a lone node, which leads at once.
  void Lead() {
    loop = std::thread([this] { (void)env.state.Start(Context::Background(), heartbeat, election); });
    // Start runs on the other thread, so the test waits until the state reports that it is running
    // before it checks for leadership.
    ASSERT_TRUE(env.state.Running()->WaitFor(Duration::Seconds(10)));
    ASSERT_TRUE(env.state.IsLeader());
  }
  // Replaces the membership directly, without Apply, so it works without a leader. Maps passed
  // here keep id 0 for this node, the id askMembers skips.
  void SetMembers(cluster::Cluster::Map m) {
    cluster::StateWriteLock l(&env.state.lock());
    env.state.cluster = cluster::Cluster(std::move(m));
  }
  // Reads ctx at the time of the call, so a test can swap in a cancelled context first.
  CommandCall Call() { return CommandCall{ctx, "", admin, access, "POST", "/v1/kms", "127.0.0.1:9"}; }
  Error AddHSM(const std::string& name, bool overwrite = false) {
    kms::AddHSMRequest req;
    req.name = name;
    req.overwrite = overwrite;
    return addHSM(env, Call(), req);
  }
  Error RemoveHSM(const std::string& name) {
    kms::RemoveHSMRequest req;
    req.name = name;
    return removeHSM(env, Call(), req);
  }
  std::vector<std::string> Sealed() {
    cluster::StateReadLock l(&env.state.lock());
    return *env.state.db->ListHSMs();
  }

  cluster::testing::TempDir dir;
  std::shared_ptr<db::dbtest::FakeHSM> soft, vault;
  std::shared_ptr<FakeClient> client;
  TestClusterEnv env;
  cluster::Ticks heartbeat, election;
  std::thread loop;
  const Addr self{"127.0.0.1", "7001"};
  const Addr peer1{"127.0.0.1", "7002"};
  const Addr peer2{"127.0.0.1", "7003"};
  Context ctx = Context::Background();
  mtls::Identity admin;
  accessInfo access;
};

// The own record lists one node, so clusterStatus answers before any fan-out, and the call counter
// stays at 0.
TEST_F(ClusterCmdsTest, StatusOfALoneNodeAsksNoOne) {
  std::vector<uint8_t> reply;
  ASSERT_FALSE(clusterStatus(env, Call(), &reply));
  pb::ClusterStatusResponse msg;
  ASSERT_TRUE(kms::cmds::DecodePB(reply, kms::cmds::kClusterStatus, &msg).ok());
  ASSERT_EQ(msg.nodesup_size(), 1);
  EXPECT_TRUE(msg.nodesup().contains(0));
  EXPECT_EQ(msg.nodesdown_size(), 0);
  EXPECT_EQ(client->calls, 0);
}

// Peer 1 has a table entry and peer 2 has none. With this node's own record that makes ids 0 and 1
// up and id 2 down, listed with its address.
TEST_F(ClusterCmdsTest, StatusListsUnreachableMembersAsDown) {
  SetMembers({{0, self}, {1, peer1}, {2, peer2}});
  client->statuses[peer1.String()] = PeerStatus({kSoft}, {kSoft});
  client->statuses[peer1.String()].set_id(1);
  std::vector<uint8_t> reply;
  ASSERT_FALSE(clusterStatus(env, Call(), &reply));
  pb::ClusterStatusResponse msg;
  ASSERT_TRUE(kms::cmds::DecodePB(reply, kms::cmds::kClusterStatus, &msg).ok());
  EXPECT_EQ(msg.nodesup_size(), 2);
  EXPECT_TRUE(msg.nodesup().contains(0) && msg.nodesup().contains(1));
  ASSERT_EQ(msg.nodesdown_size(), 1);
  EXPECT_EQ(msg.nodesdown().at(2), "127.0.0.1:7003");
}

// The fake client ignores the context, and peer 1 has no entry, so its call fails as unreachable.
// The check after the fan-out must still return the cancellation instead of a reply with peer 1
// down.
TEST_F(ClusterCmdsTest, StatusEndsWithTheRequest) {
  SetMembers({{0, self}, {1, peer1}});
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  ctx = cancelled;
  std::vector<uint8_t> reply;
  Error err = clusterStatus(env, Call(), &reply);
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.message();
  EXPECT_TRUE(reply.empty());
}

TEST_F(ClusterCmdsTest, EditOnlyWithoutALeader) {
  const std::string path = dir.path() + "/cluster.json";
  SetMembers({{0, self}, {1, peer1}, {2, peer2}});
  {
    cluster::StateWriteLock l(&env.state.lock());
    // This node has id 0, so it is not the leader itself; knowing of another leader is enough for
    // the refusal.
    env.state.leader_id = 1;
  }
  kms::EditClusterRequest req;
  req.remove = {2};
  ExpectAPIError(editCluster(env, Call(), req), 409, "cluster has a leader");
  EXPECT_FALSE(std::filesystem::exists(path));

  {
    cluster::StateWriteLock l(&env.state.lock());
    env.state.leader_id = -1;
  }
  // 2 is a member and 5 is not: the first removal succeeds on the copy only, and the refusal of 5
  // discards it.
  req.remove = {2, 5};
  ExpectAPIError(editCluster(env, Call(), req), 409, "node '5' is not part of the cluster");
  EXPECT_FALSE(std::filesystem::exists(path)) << "a refused edit writes nothing";

  // An empty list removes nothing but still writes the file, here with all three members.
  req.remove = {};
  ASSERT_FALSE(editCluster(env, Call(), req));
  EXPECT_EQ(cluster::ReadCluster(path)->size(), 3u);

  req.remove = {2};
  ASSERT_FALSE(editCluster(env, Call(), req));
  auto written = cluster::ReadCluster(path);
  ASSERT_TRUE(written.ok());
  EXPECT_FALSE(written->Contains(2));
  // Locked only after the last edit has returned, because editCluster takes the write lock itself.
  cluster::StateReadLock l(&env.state.lock());
  EXPECT_EQ(env.state.cluster.size(), 2u);
  EXPECT_EQ(env.state.leader_id, -1);
}

TEST_F(ClusterCmdsTest, NodeAddresses) {
  kms::AddClusterNodeRequest add;
  add.host = "http://127.0.0.1:7002";
  ExpectAPIError(addClusterNode(env, Call(), add), 400, "invalid node addr http://127.0.0.1:7002");
  // This text parses, but its port does not fit an address that can be marshalled, hence 500 and
  // not 400.
  add.host = "127.0.0.1:99999";
  ExpectAPIError(addClusterNode(env, Call(), add), 500, "invalid node addr");
  kms::RemoveClusterNodeRequest remove;
  remove.host = ":7002";
  ExpectAPIError(removeClusterNode(env, Call(), remove), 400, "invalid node addr :7002");

  // Without a leader the change goes nowhere, and nothing is signalled.
  add.host = "127.0.0.1:7002";
  ExpectAPIError(addClusterNode(env, Call(), add), 503, "cluster leader is unknown");
  EXPECT_TRUE(env.signals.empty());
}

// The address is valid and the node leads, so the refusal comes from Apply, and the signal after
// it is not reached.
TEST_F(ClusterCmdsTest, RemovingAnUnknownNodeSignalsNothing) {
  Lead();
  kms::RemoveClusterNodeRequest remove;
  remove.host = "127.0.0.1:7002";
  ExpectAPIError(removeClusterNode(env, Call(), remove), 409, "node not part of the cluster");
  EXPECT_TRUE(env.signals.empty());
}

// Follows the order of the checks in addHSM, each step clearing the one before: name, own entry,
// own configuration, then the peer's reachability, entries and configuration.
TEST_F(ClusterCmdsTest, AddHSMChecksHereAndOnEveryMember) {
  ExpectAPIError(AddHSM(""), 400, "HSM name is empty");
  ExpectAPIError(AddHSM(kSoft), 409, "sealed root encryption key entry already exists for HSM");
  // Neither sealed nor configured here, so the message names no node, unlike the refusals that
  // come from a peer.
  ExpectAPIError(AddHSM("hsm:fortanix:dsm"), 400, "no such HSM configured");

  SetMembers({{0, self}, {1, peer1}});
  // Peer 1 has no table entry yet, so its failed status call is returned as the command's error.
  Error unreachable = AddHSM(kVault);
  ASSERT_TRUE(unreachable);
  EXPECT_NE(unreachable.message().find("connection refused"), std::string::npos);

  client->statuses[peer1.String()] = PeerStatus({kSoft, kVault}, {kSoft, kVault});
  ExpectAPIError(AddHSM(kVault), 400,
                 "sealed root encryption key entry already exists for HSM on 127.0.0.1:7002");
  client->statuses[peer1.String()] = PeerStatus({kSoft}, {kSoft});
  ExpectAPIError(AddHSM(kVault), 400, "no such HSM configured on 127.0.0.1:7002");
  EXPECT_EQ(vault->seals, 0) << "every check runs before sealing";

  // All checks pass; without a leader the sealed copy goes nowhere.
  client->statuses[peer1.String()] = PeerStatus({kSoft}, {kSoft, kVault});
  ExpectAPIError(AddHSM(kVault), 503, "cluster leader is unknown");
  // Sealing happens before Apply, so the backend was used once although the database below is
  // unchanged.
  EXPECT_EQ(vault->seals, 1);
  EXPECT_EQ(Sealed(), std::vector<std::string>{kSoft});
}

TEST_F(ClusterCmdsTest, AddAndRemoveHSMOnALoneLeader) {
  Lead();
  vault->fail_seal = true;
  ExpectAPIError(AddHSM(kVault), 500, "failed to seal root encryption key");
  vault->fail_seal = false;
  ASSERT_FALSE(AddHSM(kVault));
  // vault was added last but is listed first, so the list does not follow the order of insertion.
  EXPECT_EQ(Sealed(), (std::vector<std::string>{kVault, kSoft}));
  ExpectAPIError(AddHSM(kVault), 409, "sealed root encryption key entry already exists for HSM");
  // overwrite skips the entry check that refused the line above, and Apply accepts the change as
  // well.
  ASSERT_FALSE(AddHSM(kVault, /*overwrite=*/true));

  ASSERT_FALSE(RemoveHSM(kVault));
  EXPECT_EQ(Sealed(), std::vector<std::string>{kSoft});
  // One entry is left, but it is soft, so the last-entry check does not match the name vault.
  ASSERT_FALSE(RemoveHSM(kVault)) << "an empty entry is removed already";
  ASSERT_FALSE(RemoveHSM("hsm:fortanix:dsm")) << "a backend without an entry";
  // Two backends are configured, so the first check passes, and the entry check refuses with the
  // address of this node.
  ExpectAPIError(RemoveHSM(kSoft), 400,
                 "cannot remove last sealed root encryption key entry on 127.0.0.1:7001");

  // With soft as the only configured backend, the earlier check answers before the entries are
  // read, hence the other message.
  env.hsms = {soft};
  ExpectAPIError(RemoveHSM(kSoft), 400, "cannot remove currently active HSM");
}

TEST_F(ClusterCmdsTest, RemoveHSMKeepsTheLastEntryOfEveryMember) {
  {
    db::AddHSM entry;
    entry.msg().set_name(kVault);
    entry.msg().set_sealedkey("sealed");
    cluster::StateWriteLock l(&env.state.lock());
    // Applied straight to the database, as there is no leader to take the change through the
    // state. This node now holds two entries, so its own check lets the removal pass.
    ASSERT_FALSE(env.state.db->Apply(entry));
  }
  SetMembers({{0, self}, {1, peer1}});
  // Here both entries exist, but the member holds only the one to remove:
  // its replica would refuse the commit.
  client->statuses[peer1.String()] = PeerStatus({kVault}, {kSoft, kVault});
  ExpectAPIError(RemoveHSM(kVault), 400,
                 "cannot remove last sealed root encryption key entry on 127.0.0.1:7002");
  EXPECT_EQ(Sealed(), (std::vector<std::string>{kVault, kSoft}));

  // With an empty table the peer cannot answer, and the removal is refused even though this node
  // has an entry to spare.
  client->statuses.clear();
  Error unreachable = RemoveHSM(kVault);
  ASSERT_TRUE(unreachable);
  EXPECT_NE(unreachable.message().find("connection refused"), std::string::npos);

  // Both nodes now hold two entries, so the checks pass and the command gets as far as Apply,
  // which finds no leader.
  client->statuses[peer1.String()] = PeerStatus({kSoft, kVault}, {kSoft, kVault});
  ExpectAPIError(RemoveHSM(kVault), 503, "cluster leader is unknown");
}

}  // namespace
}  // namespace quarn::testing
