/*
 * Keeps one node's role in a replicated cluster. Start runs a loop driven by two tickers: an
 * election tick with no heartbeat since the last one opens a vote, and a heartbeat tick makes a
 * leader send its latest commit to the other members. Both rounds have two phases: the network
 * calls run under the read lock and touch only atomics, then the write lock is taken to update
 * leader_id and the replication flags, unless the state moved in between. Stop clears the role,
 * and Vote answers another node's candidacy from the same state.
 */
#include "internal/cluster/state.h"

#include <climits>

#include "internal/base/format.h"
#include "internal/cluster/fanout.h"
#include "internal/cluster/wipe.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"

namespace quarn::cluster {

namespace rpc = zorvasrv::kms::rpc;

const Error kErrLeaderUnknown = Error::WithStatus(503, "cluster leader is unknown");
const Error kErrWriteQuorum = Error::WithStatus(503, "write quorum not met");
const Error kErrNotReplicated = Error::WithStatus(500, "change committed but not replicated");
const Error kErrChangeTooLarge = Error::WithStatus(413, "change exceeds the replication limit");

void Signal::Raise() {
  MutexLock l(&mu_);
  raised_ = true;
  cv_.SignalAll();
}

bool Signal::raised() const {
  MutexLock l(&mu_);
  return raised_;
}

void Signal::Wait() const {
  MutexLock l(&mu_);
  while (!raised_) cv_.Wait(&mu_);
}

bool Signal::WaitFor(Duration d) const {
  auto deadline = std::chrono::steady_clock::now() + d.chrono();
  MutexLock l(&mu_);
  while (!raised_) {
    // On timeout the flag is read once more under the mutex, so a raise that coincides with the
    // deadline still counts.
    if (!cv_.WaitUntil(&mu_, deadline)) return raised_;
  }
  return true;
}

State::State() : start_ch_(std::make_shared<Signal>()) {}

State::~State() { Stop(); }

// Returns the signal that Start raises. Waiters share ownership of it, so Stop can put a new one
// in place without pulling the old one from under them.
std::shared_ptr<Signal> State::Running() {
  StateWriteLock l(&mu_);
  if (!start_ch_) start_ch_ = std::make_shared<Signal>();
  return start_ch_;
}

Context State::loopContext() const {
  if (ctx_) return *ctx_;
  // No loop: calls made now end at once instead of reaching out.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  return ctx;
}

std::string State::clusterPath() const { return dir + "/" + std::string(kClusterFile); }

Error State::Start(const Context& parent, Ticks& heartbeat_ticks, Ticks& election_ticks) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return Error::New("cluster: already started");

  Context loop;
  {
    StateWriteLock l(&mu_);
    auto [ctx, cancel] = Context::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    loop = ctx;
    resetRole();
    if (!start_ch_) start_ch_ = std::make_shared<Signal>();
    start_time_ = Time::Now();
    int self = cluster.Find(addr);
    if (self >= 0) {
      id = self;
      // A node that is the whole cluster has nobody to ask, so it leads at once instead of waiting
      // for an election tick.
      if (cluster.size() == 1) {
        leader_id = id;
        is_leader_.store(true);
        last_heartbeat_ = start_time_;
      }
    }
    start_ch_->Raise();
  }

  auto waker = std::make_shared<Waker>();
  heartbeat_ticks.SetWaker(waker);
  election_ticks.SetWaker(waker);
  Error result;
  {
    // Cancellation has to wake the loop too, or it would sleep in Wait until the next tick before
    // noticing.
    auto reg = loop.OnDone([waker] { waker->Wake(); });
    for (;;) {
      if (loop.Done()) {
        result = loop.Err();
        break;
      }
      if (heartbeat_ticks.closed() || election_ticks.closed()) break;
      bool ticked = false;
      if (election_ticks.Take()) {
        ticked = true;
        // No heartbeat since the last election tick: the leader is gone.
        if (started_.load() && !received_heartbeat_.exchange(false)) election();
      }
      if (heartbeat_ticks.Take()) {
        ticked = true;
        if (started_.load() && is_leader_.load()) heartbeat();
      }
      if (!ticked) waker->Wait();
    }
  }
  heartbeat_ticks.SetWaker(nullptr);
  election_ticks.SetWaker(nullptr);
  // A loop that ended is stopped, whatever ended it: it leads no more.
  Stop();
  return result;
}

// Start and Stop call this with mu_ held for writing, since leader_id, last_heartbeat_ and the
// replication flags are not atomic.
void State::resetRole() {
  is_leader_.store(false);
  is_candidate_.store(false);
  received_heartbeat_.store(false);
  leader_id = -1;
  last_heartbeat_ = Time();
  replicated_ = false;
  replicated_cluster_ = false;
}

void State::Stop() {
  bool expected = true;
  // Only the call that flips started_ cleans up, so the loop's own Stop after an outside one does
  // nothing.
  if (!started_.compare_exchange_strong(expected, false)) return;
  StateWriteLock l(&mu_);
  cancel_();
  ctx_.reset();
  cancel_ = CancelFunc();
  resetRole();
  start_time_ = Time();
  // An unraised signal is kept because a caller of Running may be waiting on it; a raised one is
  // replaced so that later waiters block until the next Start.
  if (!start_ch_ || start_ch_->raised()) start_ch_ = std::make_shared<Signal>();
}

void State::election() {
  std::optional<Time> result = electionPhase1();
  if (!result) return;
  StateWriteLock l(&mu_);
  // A leader's replication that came in meanwhile decides instead.
  if (last_heartbeat_ != *result) return;
  if (is_leader_.load()) {
    leader_id = id;
    last_heartbeat_ = Time::Now();
  } else {
    leader_id = -1;
  }
  replicated_ = false;
  replicated_cluster_ = false;
}

// Returns nullopt when no vote was held, otherwise last_heartbeat_ as it stood under the read
// lock, win or lose; election compares it to detect a leader that appeared meanwhile.
std::optional<Time> State::electionPhase1() {
  StateReadLock l(&mu_);
  if (is_leader_.load() || !ctx_) return std::nullopt;

  // While this is set, Vote refuses other candidates, so two nodes standing at the same moment
  // turn each other down. The guard clears it on return.
  is_candidate_.store(true);
  struct ClearCandidate {
    std::atomic<bool>* flag;
    ~ClearCandidate() { flag->store(false); }
  } clear{&is_candidate_};

  rpc::VoteRequest req;
  req.set_nodeid(static_cast<uint32_t>(id));
  if (const Addr* self = cluster.Get(id)) req.set_node(self->String());
  req.set_commit(db->Commit().N);

  std::vector<Addr> peers;
  for (const auto& [nid, a] : cluster) {
    if (nid != id) peers.push_back(a);
  }
  // Plain names, not a structured binding, so that the lambda may capture them.
  std::pair<Context, CancelFunc> election_ctx = Context::WithCancel(*ctx_);
  const Context& ectx = election_ctx.first;
  const CancelFunc& cancel = election_ctx.second;
  std::shared_ptr<Client> c = client;
  // The vote must be unanimous: in a cluster of three, one refusal or unreachable peer loses the
  // election and cancels the other request.
  Error err = fanOut(
      peers, [&](const Addr& a) { return c->RequestVote(ectx, a, req); }, &cancel);
  cancel();
  if (err) {
    log::Debugf("Failed to request vote: %v", err);
    elections_lost_.fetch_add(1);
    if (Metrics) Metrics->ConsElections->With({"lost"})->Add(1);
  } else {
    is_leader_.store(true);
    received_heartbeat_.store(true);
    log::Debugf("Node %d won leader election is now the cluster leader", id);
    elections_won_.fetch_add(1);
    if (Metrics) Metrics->ConsElections->With({"won"})->Add(1);
  }
  return last_heartbeat_;
}

void State::heartbeat() {
  std::optional<HeartbeatResult> result = heartbeatPhase1();
  if (!result || result->last_heartbeat.IsZero()) return;
  StateWriteLock l(&mu_);
  // A write or a membership change came in between: it decides instead.
  if (last_heartbeat_ != result->last_heartbeat || db->Commit().N != result->commit ||
      cluster_updates_ != result->cluster_updates) {
    return;
  }
  if (is_leader_.load()) {
    last_heartbeat_ = Time::Now();
    replicated_ = true;
    replicated_cluster_ = true;
  } else {
    leader_id = -1;
    replicated_ = false;
    replicated_cluster_ = false;
  }
}

db::Commit State::setLatestCommit(rpc::ReplicateRequest* req) const {
  db::Commit commit = db->Commit();
  req->set_nodeid(static_cast<uint32_t>(id));
  req->set_commit(commit.N);
  req->set_type(commit.Type);
  req->set_change(std::string(commit.change()));
  return commit;
}

std::optional<State::HeartbeatResult> State::heartbeatPhase1() {
  StateReadLock l(&mu_);
  if (!is_leader_.load() || !ctx_) return std::nullopt;

  rpc::ReplicateRequest req;
  const db::Commit commit = setLatestCommit(&req);
  // Declared after req, so its destructor runs while the change string it points to still exists.
  WipeOnExit wipe(req.mutable_change());
  // Membership travels with the heartbeat only until one round has reached every peer.
  if (!replicated_cluster_) {
    if (Error err = cluster.MarshalMap(req.mutable_cluster())) {
      log::Errorf("Failed to replicate change [ commit=%d ]: %v", commit.N, err);
    }
  }

  std::vector<Addr> peers;
  for (const auto& [nid, a] : cluster) {
    if (nid != id) peers.push_back(a);
  }
  Context ctx = *ctx_;
  std::shared_ptr<Client> c = client;
  heartbeat_cycles_.fetch_add(1);
  if (Metrics) Metrics->ConsHeartbeats->With({"send"})->Add(1);
  // Unlike the election, no cancel is passed: one failing follower must not stop the commit from
  // reaching the others, though it still costs the leadership.
  Error err = fanOut(peers, [&](const Addr& a) { return c->Replicate(ctx, a, req); });
  if (err) {
    log::Debugf("Failed to replicate change [ commit=%d ]: %v", commit.N, err);
    stepdowns_.fetch_add(1);
    if (Metrics) Metrics->ConsLeaderStepdown->With({})->Add(1);
    is_leader_.store(false);
  } else {
    received_heartbeat_.store(true);
  }
  // Identifies the state that was sent. If commit 7 went out and a write made it 8 before the
  // write lock was taken, heartbeat sees the mismatch and leaves the flags alone.
  return HeartbeatResult{last_heartbeat_, commit.N, cluster_updates_};
}

Error State::Vote(const rpc::VoteRequest& req) {
  StateReadLock l(&mu_);
  // The range check comes first, as a larger id would not survive the cast to int.
  if (req.nodeid() > static_cast<uint32_t>(INT_MAX) || !cluster.Contains(static_cast<int>(req.nodeid()))) {
    return Error::WithStatus(409, "vote not granted: not part of the cluster");
  }
  if (is_candidate_.load()) return Error::WithStatus(409, "vote not granted: already voted");
  if (is_leader_.load()) return Error::WithStatus(409, "vote not granted: not a follower");
  uint64_t n = db->Commit().N;
  if (n > req.commit()) {
    return Error::WithStatus(409, Format("vote not granted: ahead of commit '%d'", req.commit()));
  }
  // With n = 5 here, candidates at 5 or 6 get the vote, 4 is behind, and 7 is refused because this
  // node lacks commit 6.
  if (req.commit() > n + 1) {
    return Error::WithStatus(409, Format("vote not granted: missing commit '%d'", n + 1));
  }
  return Error();
}

}  // namespace quarn::cluster
