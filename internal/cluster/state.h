// State is the cluster state of one server: its membership, its own ID, the
// known leader, and the loop that runs elections and heartbeats. Its
// reader/writer lock guards the database for every read and write of the
// server: reads hold the read lock, and every change goes through Apply,
// which holds the write lock for the whole write, its replication to every
// member included.
//
// There are no terms and no log. Leadership rests on the number of each
// node's latest commit: a node leads only when every other member grants
// its vote, and a member grants only a candidate whose latest commit equals
// its own or is one ahead. Heartbeats carry the leader's latest commit, so a
// follower one commit behind catches up with the next one; a leader that
// fails to reach any member steps down at once.
//
// Lock order: the state lock, then the database's apply lock. The flags
// (leader, candidate, heartbeat received, started) are sequentially
// consistent atomics that change under the read lock or under none.
#ifndef QUARN_INTERNAL_CLUSTER_STATE_H_
#define QUARN_INTERNAL_CLUSTER_STATE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/cluster/addr.h"
#include "internal/cluster/client.h"
#include "internal/cluster/cluster.h"
#include "internal/cluster/database.h"
#include "internal/cluster/state_lock.h"
#include "internal/cluster/ticks.h"
#include "internal/db/change.h"
#include "internal/protobuf/rpc.pb.h"

namespace quarn::metrics {
class Metrics;
}  // namespace quarn::metrics

namespace quarn::cluster {

// A signal that is raised once and then stays raised.
class Signal {
 public:
  void Raise();
  bool raised() const;
  void Wait() const;
  // True when raised within `d`.
  bool WaitFor(Duration d) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

// Refusals and failures of the cluster, all API errors.
extern const Error kErrLeaderUnknown;        // 503 "cluster leader is unknown"
extern const Error kErrWriteQuorum;          // 503 "write quorum not met"
extern const Error kErrNotReplicated;        // 500 "change committed but not replicated"
extern const Error kErrChangeTooLarge;       // 413 "change exceeds the replication limit"

class State {
 public:
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The state lock.
  void Lock() ACQUIRE(mu_) { mu_.Lock(); }
  void Unlock() RELEASE(mu_) { mu_.Unlock(); }
  void RLock() ACQUIRE_SHARED(mu_) { mu_.RLock(); }
  void RUnlock() RELEASE_SHARED(mu_) { mu_.RUnlock(); }
  bool TryLock() TRY_ACQUIRE(true, mu_) { return mu_.TryLock(); }
  bool TryRLock() TRY_ACQUIRE_SHARED(true, mu_) { return mu_.TryRLock(); }
  StateLock& lock() RETURN_CAPABILITY(mu_) { return mu_; }

  // Where the consensus metrics are counted; null counts none. Set before
  // Start.
  metrics::Metrics* Metrics = nullptr;

 private:
  mutable StateLock mu_;

 public:
  // Settings the server fills in before Start (under the write lock).
  Addr addr GUARDED_BY(mu_);
  std::string dir GUARDED_BY(mu_);  // the data directory, with "cluster.json"
  std::shared_ptr<Client> client GUARDED_BY(mu_);
  std::shared_ptr<Database> db GUARDED_BY(mu_);
  Cluster cluster GUARDED_BY(mu_);
  int id GUARDED_BY(mu_) = -1;                // -1 while the address is no member
  int min_write_quorum GUARDED_BY(mu_) = 0;   // 0: no minimum
  int leader_id GUARDED_BY(mu_) = -1;         // -1 while no leader is known

  // Runs the loop on the caller's thread until the context ends (its
  // error), the state cancels itself (removed from the membership), or a
  // tick source closes (no error).
  Error Start(const Context& ctx, Ticks& heartbeat, Ticks& election);
  // Ends a running loop and forgets the leadership.
  void Stop();
  // Raised once the loop runs; a fresh one after each Stop.
  std::shared_ptr<Signal> Running();

  // The decision on a peer's vote request.
  Error Vote(const zorvasrv::kms::rpc::VoteRequest& req);
  // Applies a change as the next commit of the cluster: on a follower by
  // forwarding it to the leader, on the leader by committing it and sending
  // it to every member. `forwarded_from` is the ID of the node that
  // forwarded the change here, -1 for a change of this node's own caller.
  Error Apply(const db::Change& change, int forwarded_from = -1);
  // A leader's replication or heartbeat, on the receiving node.
  Error Replicate(const zorvasrv::kms::rpc::ReplicateRequest& req);

  bool IsLeader() const { return is_leader_.load(); }
  Time LastHeartbeat() const REQUIRES_SHARED(mu_) { return last_heartbeat_; }
  Time StartedAt() const REQUIRES_SHARED(mu_) { return start_time_; }

  // Counters of the consensus metrics, also kept here for tests.
  uint64_t HeartbeatCycles() const { return heartbeat_cycles_.load(); }
  uint64_t ElectionsWon() const { return elections_won_.load(); }
  uint64_t ElectionsLost() const { return elections_lost_.load(); }
  uint64_t Stepdowns() const { return stepdowns_.load(); }

 private:
  struct HeartbeatResult {
    Time last_heartbeat;
    uint64_t commit = 0;
    uint64_t cluster_updates = 0;
  };

  // Neither leader nor candidate, with no leader known and nothing
  // replicated yet: the role at a start and after a stop.
  void resetRole() REQUIRES(mu_);
  void election();
  std::optional<Time> electionPhase1();
  void heartbeat();
  std::optional<HeartbeatResult> heartbeatPhase1();

  // The forwarding branch of Apply, with the values read under a lock.
  Error forward(const Context& ctx, const std::shared_ptr<Client>& c, const Addr& leader, int self,
                const db::Change& change);
  // The result of a forward, `err`, as the caller should see it.
  Error settleForward(const db::Change& change, Error err);
  // The leader's part of Apply, under the write lock.
  Error applyAsLeader(const db::Change& change, std::function<void()>* after) REQUIRES(mu_);
  Error addNode(const db::AddNode& change) REQUIRES(mu_);
  Error removeNode(const db::RemoveNode& change, std::function<void()>* after) REQUIRES(mu_);
  // Sends the latest commit to every member of `target` but this node.
  Error replicate(const Cluster& target) REQUIRES(mu_);
  // Fills `req` with this node's ID and the latest commit, which it
  // returns; the caller wipes the copy of the change in `req`.
  db::Commit setLatestCommit(zorvasrv::kms::rpc::ReplicateRequest* req) const REQUIRES_SHARED(mu_);
  std::string clusterPath() const REQUIRES_SHARED(mu_);
  Context loopContext() const REQUIRES_SHARED(mu_);

  std::optional<Context> ctx_ GUARDED_BY(mu_);
  CancelFunc cancel_ GUARDED_BY(mu_);
  std::atomic<bool> started_{false};
  std::shared_ptr<Signal> start_ch_ GUARDED_BY(mu_);
  Time start_time_ GUARDED_BY(mu_);
  std::atomic<bool> is_leader_{false};
  std::atomic<bool> is_candidate_{false};
  std::atomic<bool> received_heartbeat_{false};
  Time last_heartbeat_ GUARDED_BY(mu_);
  bool replicated_ GUARDED_BY(mu_) = false;
  bool replicated_cluster_ GUARDED_BY(mu_) = false;
  uint64_t cluster_updates_ GUARDED_BY(mu_) = 0;

  std::atomic<uint64_t> heartbeat_cycles_{0};
  std::atomic<uint64_t> elections_won_{0};
  std::atomic<uint64_t> elections_lost_{0};
  std::atomic<uint64_t> stepdowns_{0};
};

}  // namespace quarn::cluster

#endif  // QUARN_INTERNAL_CLUSTER_STATE_H_
