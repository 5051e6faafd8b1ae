// The rules of the cluster state, one node at a time, with its peers
// played by a fake client: votes, the acceptance of replications, the loop
// and its elections and heartbeats, and the forwarding of writes.
#include "internal/cluster/state.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/cluster/cluster_testing.h"
#include "internal/db/db.h"

namespace quarn::cluster::testing {
namespace {

namespace rpc = zorvasrv::kms::rpc;

class FakeClient final : public Client {
 public:
  using VoteFn = std::function<Error(const Context&, const Addr&)>;
  using ReplicateFn = std::function<Error(const Context&, const Addr&, const rpc::ReplicateRequest&)>;

  Error Forward(const Context&, const Addr& addr, const rpc::ForwardRequest& req) override {
    forwards.fetch_add(1);
    MutexLock l(&mu_);
    forwarded_to = addr.String();
    last_forward = req;
    return forward_result;
  }
  Error Replicate(const Context& ctx, const Addr& addr, const rpc::ReplicateRequest& req) override {
    replications.fetch_add(1);
    return replicate ? replicate(ctx, addr, req) : Error();
  }
  Error RequestVote(const Context& ctx, const Addr& addr, const rpc::VoteRequest&) override {
    votes.fetch_add(1);
    return vote ? vote(ctx, addr) : Error();
  }
  Error Restart(const Context&, const Addr&) override { return Error(); }
  Result<zorva::kms::ServerStatusResponse> Status(const Context&, const Addr&) override {
    return zorva::kms::ServerStatusResponse();
  }
  Error WriteDB(const Context&, const Addr&, Reader, uint64_t) override { return Error::New("no"); }

  VoteFn vote;
  ReplicateFn replicate;
  Error forward_result;
  std::atomic<int> forwards{0}, replications{0}, votes{0};
  Mutex mu_;
  std::string forwarded_to;
  rpc::ForwardRequest last_forward;
};

// One node with a database of its own and fake peers.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = hsm::GenerateKey();
    ASSERT_TRUE(key.ok());
    db::DBOptions opts;
    opts.HSMs = {std::make_shared<hsm::Key>(*key)};
    auto d = db::DB::Open(Context::Background(), dir_.path() + "/kms.db", &opts);
    ASSERT_TRUE(d.ok()) << d.error().message();
    db_ = WrapDB(std::move(*d));
    client_ = std::make_shared<FakeClient>();
    Configure(Cluster(Cluster::Map{{0, self_}, {1, peer1_}, {2, peer2_}}));
  }
  void TearDown() override {
    StopLoop();
    (void)db_->Close();
  }

  void Configure(const Cluster& c) {
    StateWriteLock l(&state_.lock());
    state_.addr = self_;
    state_.dir = dir_.path();
    state_.client = client_;
    state_.db = db_;
    state_.cluster = c;
    state_.id = c.Find(self_);
  }
  // Brings the database to commit `n`.
  void CommitTo(uint64_t n) {
    while (db_->Commit().N < n) {
      ASSERT_FALSE(db_->Apply(*NewEnclave("e" + std::to_string(db_->Commit().N))));
    }
  }
  void StartLoop() {
    loop_ = std::thread([this] { loop_result_ = state_.Start(Context::Background(), heartbeat_, election_); });
    ASSERT_TRUE(state_.Running()->WaitFor(Duration::Seconds(10)));
  }
  void StopLoop() {
    if (!loop_.joinable()) return;
    heartbeat_.Close();
    loop_.join();
  }
  int LeaderID() {
    StateReadLock l(&state_.lock());
    return state_.leader_id;
  }
  rpc::ReplicateRequest Heartbeat(uint32_t from, uint64_t commit, bool with_cluster = false) {
    rpc::ReplicateRequest r;
    r.set_nodeid(from);
    r.set_commit(commit);
    if (with_cluster) {
      EXPECT_FALSE(Cluster(Cluster::Map{{0, self_}, {1, peer1_}, {2, peer2_}}).MarshalMap(r.mutable_cluster()));
    }
    return r;
  }
  rpc::ReplicateRequest Next(uint32_t from) {
    auto c = NewEnclave("next" + std::to_string(db_->Commit().N));
    rpc::ReplicateRequest r = Heartbeat(from, db_->Commit().N + 1);
    r.set_type(c->Type());
    EXPECT_TRUE(c->msg().SerializeToString(r.mutable_change()));
    return r;
  }

  TempDir dir_;
  Addr self_{"127.0.0.1", "7373"}, peer1_{"127.0.0.1", "7374"}, peer2_{"127.0.0.1", "7375"};
  std::shared_ptr<Database> db_;
  std::shared_ptr<FakeClient> client_;
  State state_;
  Ticks heartbeat_, election_;
  std::thread loop_;
  Error loop_result_;
};

TEST_F(StateTest, VoteRules) {
  CommitTo(5);
  struct Case {
    uint32_t node;
    uint64_t commit;
    std::string refusal;  // empty: granted
  } cases[] = {
      {9, 5, "vote not granted: not part of the cluster"},
      {1, 4, "vote not granted: ahead of commit '4'"},
      {1, 7, "vote not granted: missing commit '6'"},
      {1, 5, ""},
      {2, 6, ""},
  };
  for (const auto& c : cases) {
    rpc::VoteRequest req;
    req.set_nodeid(c.node);
    req.set_node(peer1_.String());  // never consulted
    req.set_commit(c.commit);
    Error err = state_.Vote(req);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ExpectAPIError(err, 409, c.refusal);
    }
  }
  // Granting records nothing.
  EXPECT_EQ(LeaderID(), -1);
}

// While its own election runs a node refuses votes; a leader refuses too.
TEST_F(StateTest, CandidateAndLeaderRefuseVotes) {
  Signal release;
  std::atomic<int> asked{0};
  client_->vote = [&](const Context&, const Addr&) {
    asked.fetch_add(1);
    release.Wait();
    return Error();
  };
  StartLoop();
  election_.Tick();
  ASSERT_TRUE(Eventually([&] { return asked.load() == 2; }));
  rpc::VoteRequest req;
  req.set_nodeid(1);
  ExpectAPIError(state_.Vote(req), 409, "vote not granted: already voted");
  release.Raise();
  ASSERT_TRUE(Eventually([&] { return LeaderID() == 0; }));
  EXPECT_TRUE(state_.IsLeader());
  EXPECT_EQ(state_.ElectionsWon(), 1u);
  ExpectAPIError(state_.Vote(req), 409, "vote not granted: not a follower");
}

// The first refusal ends the election and cancels the calls in flight.
TEST_F(StateTest, ElectionLostOnFirstRefusal) {
  std::atomic<bool> cancelled{false};
  client_->vote = [&](const Context& ctx, const Addr& a) -> Error {
    if (a.Equal(peer1_)) return Error::WithStatus(409, "vote not granted: already voted");
    ctx.Wait();
    cancelled.store(true);
    return ctx.Err();
  };
  StartLoop();
  election_.Tick();
  ASSERT_TRUE(Eventually([&] { return state_.ElectionsLost() == 1; }));
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(state_.IsLeader());
  EXPECT_EQ(LeaderID(), -1);
}

// Ticks that arrive while an election runs make one more election, not one
// per tick.
TEST_F(StateTest, TicksDuringACycleCoalesce) {
  Signal release;
  std::atomic<bool> first{true};
  client_->vote = [&](const Context&, const Addr&) -> Error {
    if (first.exchange(false)) release.Wait();
    return Error::WithStatus(409, "vote not granted: already voted");
  };
  StartLoop();
  election_.Tick();
  ASSERT_TRUE(Eventually([&] { return client_->votes.load() >= 1; }));
  for (int i = 0; i < 3; ++i) election_.Tick();
  release.Raise();
  ASSERT_TRUE(Eventually([&] { return state_.ElectionsLost() >= 2 && !election_.pending(); }));
  StopLoop();
  EXPECT_EQ(state_.ElectionsLost(), 2u);
}

TEST_F(StateTest, LoopLifeCycle) {
  // Alone in its membership, a node leads at once and its heartbeats succeed
  // with no one to call; an election tick on the leader does nothing.
  Configure(Cluster(Cluster::Map{{4, self_}}));
  StartLoop();
  EXPECT_TRUE(state_.IsLeader());
  EXPECT_EQ(LeaderID(), 4);
  EXPECT_EQ(state_.Start(Context::Background(), heartbeat_, election_).message(), "cluster: already started");
  heartbeat_.Tick();
  ASSERT_TRUE(Eventually([&] { return state_.HeartbeatCycles() == 1; }));
  election_.Tick();
  heartbeat_.Tick();
  ASSERT_TRUE(Eventually([&] { return state_.HeartbeatCycles() == 2; }));
  EXPECT_EQ(state_.ElectionsWon() + state_.ElectionsLost(), 0u);
  EXPECT_FALSE(state_.Apply(*NewEnclave("x")));

  // Stop ends the loop with the context's error and forgets the leadership;
  // Running blocks again; a second Stop does nothing.
  auto running = state_.Running();
  EXPECT_TRUE(running->raised());
  state_.Stop();
  loop_.join();
  EXPECT_TRUE(Is(loop_result_, kErrCanceled));
  EXPECT_FALSE(state_.IsLeader());
  EXPECT_EQ(LeaderID(), -1);
  EXPECT_FALSE(state_.Running()->raised());
  state_.Stop();
}

// A heartbeat tick on a follower does nothing; a leader that one peer
// refuses steps down in that cycle.
TEST_F(StateTest, HeartbeatRefusedMeansStepDown) {
  StartLoop();
  heartbeat_.Tick();
  ASSERT_TRUE(Eventually([&] { return !heartbeat_.pending(); }));
  EXPECT_EQ(state_.HeartbeatCycles(), 0u);
  election_.Tick();  // no heartbeat since the start: an election, won
  ASSERT_TRUE(Eventually([&] { return LeaderID() == 0; }));

  client_->replicate = [&](const Context&, const Addr& a, const rpc::ReplicateRequest&) -> Error {
    if (a.Equal(peer2_)) return Error::WithStatus(409, "replication rejected: missing commit '3'");
    return Error();
  };
  heartbeat_.Tick();
  ASSERT_TRUE(Eventually([&] { return state_.Stepdowns() == 1; }));
  EXPECT_TRUE(Eventually([&] { return LeaderID() == -1; }));
  EXPECT_FALSE(state_.IsLeader());
  ExpectAPIError(state_.Apply(*NewEnclave("x")), 503, "cluster leader is unknown");
}

TEST_F(StateTest, ReplicateRules) {
  CommitTo(7);
  // Commit 7 only records the heartbeat; 8 applies it; 9 is refused.
  EXPECT_FALSE(state_.Replicate(Heartbeat(1, 7)));
  EXPECT_EQ(LeaderID(), 1);
  EXPECT_EQ(db_->Commit().N, 7u);
  EXPECT_FALSE(state_.Replicate(Next(1)));
  EXPECT_EQ(db_->Commit().N, 8u);
  ExpectAPIError(state_.Replicate(Heartbeat(1, 10)), 409, "replication rejected: missing commit '9'");
  ExpectAPIError(state_.Replicate(Heartbeat(1, 6)), 409, "replication rejected: ahead of commit '6'");
  ExpectAPIError(state_.Replicate(Heartbeat(7, 8)), 409, "replication rejected: not part of the cluster");
  ExpectAPIError(state_.Replicate(Heartbeat(0, 8)), 409, "replication rejected: leader ID conflicts with own ID");

  rpc::ReplicateRequest bad = Heartbeat(1, 8);
  (*bad.mutable_cluster())[0] = "127.0.0.1:7373";
  (*bad.mutable_cluster())[1] = "localhost:7373";
  ExpectAPIError(state_.Replicate(bad), 400, "replication rejected: invalid cluster definition");

  // Unknown types and undecodable changes are refused after the sender was
  // accepted and its membership adopted.
  rpc::ReplicateRequest unknown = Next(2);
  unknown.set_type(99);
  (*unknown.mutable_cluster())[0] = self_.String();
  (*unknown.mutable_cluster())[2] = peer2_.String();
  (*unknown.mutable_cluster())[5] = "127.0.0.1:7399";
  ExpectAPIError(state_.Replicate(unknown), 400, "replication failed: unknown change type '99'");
  EXPECT_EQ(LeaderID(), 2);
  auto file = ReadCluster(dir_.path() + "/cluster.json");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size(), 3u);
  EXPECT_TRUE(file->Contains(5));
  rpc::ReplicateRequest garbage = Next(2);
  garbage.set_change("\xff\xff\xff");
  ExpectAPIError(state_.Replicate(garbage), 400, "replication failed: invalid change");
  // A change that decodes but whose fields are unusable is refused by the
  // database's own checks, with a client error.
  rpc::ReplicateRequest unusable = Next(2);
  db::CreateEnclave nameless;
  unusable.set_type(nameless.Type());
  unusable.set_change(nameless.msg().SerializeAsString());
  Error err = state_.Replicate(unusable);
  ASSERT_TRUE(err);
  EXPECT_GE(FindStatus(err).status(), 400);
  EXPECT_LT(FindStatus(err).status(), 500);
  EXPECT_EQ(db_->Commit().N, 8u);

  // A leader of two or more is no follower.
  state_.Stop();
  client_->vote = nullptr;
  StartLoop();
  election_.Tick();
  ASSERT_TRUE(Eventually([&] { return state_.IsLeader(); }));
  ExpectAPIError(state_.Replicate(Heartbeat(2, 8)), 409, "replication rejected: not a follower");
}

TEST_F(StateTest, ReplicateOnALoneNode) {
  Configure(Cluster(Cluster::Map{{0, self_}}));
  ExpectAPIError(state_.Replicate(Heartbeat(1, 0)), 409, "replication rejected: not part of the cluster");
  rpc::ReplicateRequest elsewhere = Heartbeat(1, 0);
  (*elsewhere.mutable_cluster())[1] = peer1_.String();
  ExpectAPIError(state_.Replicate(elsewhere), 409, "replication rejected: not part of the cluster");
  rpc::ReplicateRequest no_leader = Heartbeat(7, 0, true);
  ExpectAPIError(state_.Replicate(no_leader), 409, "replication rejected: leader not part of the cluster");
  // Joined: the sent membership is adopted with the own ID in it.
  rpc::ReplicateRequest join = Heartbeat(1, 0);
  (*join.mutable_cluster())[1] = peer1_.String();
  (*join.mutable_cluster())[3] = "localhost:7373";
  EXPECT_FALSE(state_.Replicate(join));
  StateReadLock l(&state_.lock());
  EXPECT_EQ(state_.id, 3);
  EXPECT_EQ(state_.leader_id, 1);
  EXPECT_EQ(state_.cluster.size(), 2u);
}

// A follower forwards a write to the leader it knows, unless the write came
// from that very leader: two nodes with crossed views would bounce it.
TEST_F(StateTest, Forwarding) {
  ExpectAPIError(state_.Apply(*NewEnclave("x")), 503, "cluster leader is unknown");
  ASSERT_FALSE(state_.Replicate(Heartbeat(2, 0)));
  client_->forward_result = Error::WithStatus(409, "enclave already exists");
  ExpectAPIError(state_.Apply(*NewEnclave("x")), 409, "enclave already exists");
  EXPECT_EQ(client_->forwards.load(), 1);
  EXPECT_EQ(client_->forwarded_to, peer2_.String());
  EXPECT_EQ(client_->last_forward.nodeid(), 0u);
  EXPECT_EQ(client_->last_forward.type(), static_cast<uint32_t>(db::kChangeCreateEnclave));

  ExpectAPIError(state_.Apply(*NewEnclave("x"), 2), 503, "cluster leader is unknown");
  EXPECT_EQ(client_->forwards.load(), 1);
  client_->forward_result = Error();
  EXPECT_FALSE(state_.Apply(*NewEnclave("x"), 1));
  EXPECT_EQ(client_->forwards.load(), 2);
  EXPECT_EQ(db_->Commit().N, 0u);
}

// Writers are preferred: once a writer waits, a new reader queues behind it.
TEST(StateLockTest, WaitingWriterBlocksNewReaders) {
  StateLock mu;
  mu.RLock();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    mu.Lock();
    wrote.store(true);
    mu.Unlock();
  });
  // Until the writer queues, a try may still succeed; once it waits, none does.
  bool queued = Eventually([&] {
    if (mu.TryRLock()) {
      mu.RUnlock();
      return false;
    }
    return true;
  });
  EXPECT_FALSE(wrote.load());
  mu.RUnlock();
  writer.join();
  EXPECT_TRUE(queued);
  EXPECT_TRUE(wrote.load());
  if (mu.TryRLock()) {
    mu.RUnlock();
  } else {
    ADD_FAILURE() << "the lock stayed taken";
  }
}

}  // namespace
}  // namespace quarn::cluster::testing
