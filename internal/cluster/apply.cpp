// Writes: Apply on the leader and its forwarding from followers, the
// replication of each commit, and a follower's side of it (Replicate).
#include <cerrno>
#include <climits>
#include <cstdio>

#include "internal/base/format.h"
#include "internal/cluster/fanout.h"
#include "internal/cluster/wipe.h"
#include "internal/cluster/state.h"
#include "internal/log/logger.h"
#include "internal/protobuf/db.pb.h"

namespace quarn::cluster {
namespace {

namespace rpc = zorvasrv::kms::rpc;

// These four types skip the write-quorum check in applyAsLeader, so a cluster that is too small
// can still grow. With min_write_quorum 3 and two nodes, an ordinary write gets kErrWriteQuorum
// while an added node goes through.
bool membershipChange(uint32_t type) {
  return type == db::kChangeAddNode || type == db::kChangeRemoveNode || type == db::kChangeAddHSM ||
         type == db::kChangeRemoveHSM;
}

Error rejected(int status, std::string message) { return Error::WithStatus(status, std::move(message)); }

// Removes a file; a missing one is fine when `missing_ok`.
Error removeFile(const std::string& path, bool missing_ok) {
  if (::remove(path.c_str()) == 0) return Error();
  // errno is copied at once, before another library call can overwrite it.
  int e = errno;
  if (e == ENOENT && missing_ok) return Error();
  return Error::FromErrno("remove", path, e);
}

// The node a membership change names; false, logged, when it has no host.
bool nodeOf(const zorvasrv::kms::Addr& msg, Addr* node) {
  node->UnmarshalPB(msg);
  if (!node->Host().empty()) return true;
  log::Errorf("Failed to unmarshal node address: %v", Error::New("cluster: invalid addr: host is empty"));
  return false;
}

}  // namespace

// Takes copies of the client, the leader's address and the own id, so it runs without mu_. The
// change is encoded straight into the request's field, and the wipe guard is set up before that,
// so its destructor also runs when encoding fails or the request is too large.
Error State::forward(const Context& ctx, const std::shared_ptr<Client>& c, const Addr& leader, int self,
                     const db::Change& change) {
  rpc::ForwardRequest req;
  req.set_nodeid(static_cast<uint32_t>(self));
  req.set_type(change.Type());
  WipeOnExit wipe(req.mutable_change());
  if (!change.ProtoReflect().SerializeToString(req.mutable_change())) {
    return Errorf("cluster: failed to encode change of type %d", change.Type());
  }
  // The leader's route would refuse it anyway; say so without the round trip.
  if (static_cast<int64_t>(req.ByteSizeLong()) > kMaxForwardBody) return kErrChangeTooLarge;
  return c->Forward(ctx, leader, req);
}

Error State::settleForward(const db::Change& change, Error err) {
  // A removal of this node, forwarded to the leader, comes back here as the
  // leader's replication, which ends this node's loop and so the loop
  // context that the forward is still waiting on. The leader committed the
  // change: the caller gets success, not the cancelled call.
  if (!err || change.Type() != db::kChangeRemoveNode || !Is(err, kErrCanceled)) return err;
  // The lock is needed because Replicate swaps the membership under the write lock. Only a
  // cancelled removal gets here, and it counts as success once this node's own address is gone
  // from the cluster; otherwise the caller keeps the cancellation error.
  StateReadLock l(&mu_);
  return cluster.Find(addr) < 0 ? Error() : err;
}

// forwarded_from is the id of the node that passed the change on. A follower copies what it needs
// under the read lock and calls the leader with the lock released: the leader replicates back to
// this node before it answers, and Replicate needs the write lock, so holding mu_ here would stall
// both.
Error State::Apply(const db::Change& change, int forwarded_from) {
  if (!is_leader_.load()) {
    Context ctx;
    std::shared_ptr<Client> c;
    Addr leader;
    int self, leader_node;
    {
      StateReadLock l(&mu_);
      ctx = loopContext();
      c = client;
      self = id;
      leader_node = leader_id;
      const Addr* a = leader_node >= 0 ? cluster.Get(leader_node) : nullptr;
      if (a == nullptr) return kErrLeaderUnknown;
      leader = *a;
    }
    // When leader_id names this node although is_leader_ was false, leadership may just be
    // changing, so the decision is left to the check under the write lock below.
    if (leader_node != self) {
      // Sending it back to where it came from would bounce it between two
      // nodes with crossed views until the time-out.
      if (leader_node == forwarded_from) return kErrLeaderUnknown;
      return settleForward(change, forward(ctx, c, leader, self, change));
    }
  }

  mu_.Lock();
  // Leadership can be lost between the unlocked check above and taking the lock, so it is tested
  // again and the change forwarded if necessary. After the unlock the pointer is only compared
  // with null; the address itself was copied before.
  if (!is_leader_.load()) {
    Context ctx = loopContext();
    std::shared_ptr<Client> c = client;
    int self = id, leader_node = leader_id;
    const Addr* a = leader_node >= 0 ? cluster.Get(leader_node) : nullptr;
    Addr leader = a ? *a : Addr();
    mu_.Unlock();
    if (a == nullptr || leader_node == self || leader_node == forwarded_from) return kErrLeaderUnknown;
    return settleForward(change, forward(ctx, c, leader, self, change));
  }
  std::function<void()> after;
  Error err = applyAsLeader(change, &after);
  // A node that removed itself ends its loop before it lets anyone else in.
  if (after) after();
  mu_.Unlock();
  return err;
}

// Runs with mu_ held for writing. Checks that can refuse the change come first, then any
// outstanding replication, then the membership update, the local commit and finally the
// replication of that commit.
Error State::applyAsLeader(const db::Change& change, std::function<void()>* after) {
  {
    rpc::ReplicateRequest probe;
    probe.set_nodeid(static_cast<uint32_t>(id));
    // The probe measures the largest replication this change could need: the highest commit number
    // has the longest varint, and the membership is always counted. The change is left out of the
    // probe, so its size is added, and the 16 extra bytes leave room for its field header.
    probe.set_commit(UINT64_MAX);
    probe.set_type(change.Type());
    if (Error err = cluster.MarshalMap(probe.mutable_cluster())) return err;
    int64_t size = static_cast<int64_t>(probe.ByteSizeLong() + change.ProtoReflect().ByteSizeLong()) + 16;
    if (size > kMaxReplicateBody) return kErrChangeTooLarge;
  }
  if (min_write_quorum > 0 && cluster.size() < static_cast<size_t>(min_write_quorum) &&
      !membershipChange(change.Type())) {
    return kErrWriteQuorum;
  }
  // An earlier commit that was not replicated must go out before a new one is made. If the
  // followers are at 7 and the leader holds an unreplicated 8, committing 9 on top would make them
  // refuse it, since Replicate takes at most its own commit plus one.
  if (!replicated_) QUARN_RETURN_IF_ERROR(replicate(cluster));

  Cluster before = cluster;
  if (change.Type() == db::kChangeRemoveNode) {
    QUARN_RETURN_IF_ERROR(removeNode(static_cast<const db::RemoveNode&>(change), after));
  } else if (change.Type() == db::kChangeAddNode) {
    QUARN_RETURN_IF_ERROR(addNode(static_cast<const db::AddNode&>(change)));
  }
  // The commit is local before it is replicated, so kErrNotReplicated does not mean it was rolled
  // back. replicated_ stays false then, and the next Apply sends it again first.
  QUARN_RETURN_IF_ERROR(db->Apply(change));
  // The removed node still receives the commit that removes it, the added
  // one the commit that adds it.
  return replicate(before.size() > cluster.size() ? before : cluster);
}

Error State::removeNode(const db::RemoveNode& change, std::function<void()>* after) {
  const Error kFailed = Error::WithStatus(500, "failed to remove node from cluster");
  Addr target;
  if (!nodeOf(change.msg().node(), &target)) return kFailed;
  // Edits a clone and writes the file before touching the member, so a node that is not found or a
  // failed write leaves the membership as it was.
  Cluster next = cluster.Clone();
  int removed = next.Find(target);
  if (removed < 0) return Error::WithStatus(409, "node not part of the cluster");
  next.Remove(removed);
  if (Error err = WriteCluster(clusterPath(), next)) {
    log::Errorf("Failed to write cluster definition: %v", err);
    return kFailed;
  }
  // Ending the loop has to wait: replicate still uses the loop context to send out this very
  // removal. Apply runs the function afterwards, with mu_ still held.
  if (removed == id) {
    *after = [this, path = clusterPath(), del = change.msg().deleteclusteronnode()]() NO_THREAD_SAFETY_ANALYSIS {
      if (del) {
        if (Error err = removeFile(path, true)) log::Errorf("Failed to remove cluster definition: %v", err);
      }
      cancel_();
    };
  }
  cluster = std::move(next);
  cluster_updates_++;
  // Makes the next replicate include the membership in its request.
  replicated_cluster_ = false;
  return Error();
}

Error State::addNode(const db::AddNode& change) {
  const Error kFailed = Error::WithStatus(500, "failed to add node to cluster");
  Addr target;
  if (!nodeOf(change.msg().node(), &target)) return kFailed;
  Cluster next = cluster.Clone();
  if (!next.Add(target).second) return Error::WithStatus(409, "node already part of the cluster");

  // The new node gets a full copy before the commit that adds it is made. Its Replicate accepts
  // only its current commit or the one after, so without the copy it would refuse that commit as
  // too far ahead.
  Result<db::SnapshotStream> snap = db->Snapshot();
  if (!snap.ok()) {
    log::Errorf("Failed to read database: %v", snap.error());
    return kFailed;
  }
  db::SnapshotReader* reader = snap->reader.get();
  Error err = client->WriteDB(
      loopContext(), target, [reader](std::span<uint8_t> p) { return reader->Read(p); }, snap->size);
  // The reader is closed whether or not the upload worked; a close error counts only when there
  // was no upload error.
  Error close_err = reader->Close();
  if (!err) err = close_err;
  if (err) {
    log::Errorf("Failed to replicate database to %s: %v", target.String(), err);
    return kFailed;
  }
  if (Error werr = WriteCluster(clusterPath(), next)) {
    log::Errorf("Failed to write cluster definition: %v", werr);
    return kFailed;
  }
  cluster = std::move(next);
  cluster_updates_++;
  replicated_cluster_ = false;
  return Error();
}

// Sends the latest commit to the nodes of target except this one; mu_ is held throughout. The flag
// is cleared first, so every early return leaves the commit marked as outstanding.
Error State::replicate(const Cluster& target) {
  replicated_ = false;
  rpc::ReplicateRequest req;
  const db::Commit commit = setLatestCommit(&req);
  WipeOnExit wipe(req.mutable_change());
  // This encodes the current membership, not target. When node 2 is removed from {0, 1, 2}, target
  // still has all three, but the message lists {0, 1}, and that is how node 2 learns that it is
  // out.
  if (!replicated_cluster_) QUARN_RETURN_IF_ERROR(cluster.MarshalMap(req.mutable_cluster()));

  std::vector<Addr> peers;
  for (const auto& [nid, a] : target) {
    if (nid != id) peers.push_back(a);
  }
  Context ctx = loopContext();
  std::shared_ptr<Client> c = client;
  Error err = fanOut(peers, [&](const Addr& a) { return c->Replicate(ctx, a, req); });
  if (err) {
    log::Errorf("Failed to replicate change [ commit=%d ]: %v", commit.N, err);
    return kErrNotReplicated;
  }
  replicated_ = true;
  replicated_cluster_ = true;
  // A successful replication also counts as a heartbeat, so the leader renews its own timer here.
  leader_id = id;
  last_heartbeat_ = Time::Now();
  received_heartbeat_.store(true);
  return Error();
}

// Checks the sender and the commit number before any state changes, then accepts the sender as
// leader, takes over the membership if one was sent, and applies the change last.
Error State::Replicate(const rpc::ReplicateRequest& req) {
  StateWriteLock l(&mu_);
  bool removed = false;
  // Declared after the lock, so it is destroyed first and the loop is cancelled while mu_ is still
  // held, on every way out.
  struct CancelOnExit {
    State* s;
    bool* removed;
    ~CancelOnExit() NO_THREAD_SAFETY_ANALYSIS {
      // This node is no member any more: its loop ends, and its server with it.
      if (*removed && s->ctx_) s->cancel_();
    }
  } cancel_on_exit{this, &removed};

  const bool has_cluster = req.cluster_size() > 0;
  Cluster sent;
  if (has_cluster) {
    if (Error err = sent.UnmarshalMap(req.cluster())) {
      log::Errorf("Failed to unmarshal cluster definition: %v", err);
      return rejected(400, "replication rejected: invalid cluster definition");
    }
  }
  // An id beyond INT_MAX becomes -1, which both branches below refuse, instead of turning into
  // some other number in the cast.
  const int sender = req.nodeid() > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(req.nodeid());
  // A node on its own has no membership to judge the sender by, so the request must bring one that
  // contains both this node and the sender.
  if (cluster.size() < 2) {
    if (!has_cluster || sent.Find(addr) < 0) return rejected(409, "replication rejected: not part of the cluster");
    if (sender < 0 || !sent.Contains(sender)) {
      return rejected(409, "replication rejected: leader not part of the cluster");
    }
  } else {
    if (is_leader_.load()) return rejected(409, "replication rejected: not a follower");
    if (sender < 0 || !cluster.Contains(sender)) return rejected(409, "replication rejected: not part of the cluster");
    if (sender == id) return rejected(409, "replication rejected: leader ID conflicts with own ID");
  }

  const uint64_t n = db->Commit().N;
  // With n = 7, commit 6 is refused as old, 7 is a repeat, 8 is the next change and 9 is refused
  // because 8 is missing.
  if (req.commit() < n) return rejected(409, Format("replication rejected: ahead of commit '%d'", req.commit()));
  if (req.commit() > n + 1) return rejected(409, Format("replication rejected: missing commit '%d'", n + 1));

  is_leader_.store(false);
  received_heartbeat_.store(true);
  last_heartbeat_ = Time::Now();
  leader_id = sender;
  // Should this node become leader later, its first write resends the last commit together with
  // the membership before adding its own.
  replicated_ = false;
  replicated_cluster_ = false;

  if (has_cluster) {
    if (Error err = WriteCluster(clusterPath(), sent)) {
      log::Errorf("Failed to write cluster definition: %v", err);
      return rejected(500, "failed to update cluster definition");
    }
    cluster = std::move(sent);
    cluster_updates_++;
    int self = cluster.Find(addr);
    if (self >= 0) {
      id = self;
    } else {
      removed = true;
    }
  }
  // A repeat of the current commit succeeds without applying anything, so the leader can resend
  // after a partial failure. A membership sent with it has already been taken over.
  if (req.commit() == n) return Error();

  std::unique_ptr<db::Change> change = db::changeTypeOf(req.type());
  if (!change) {
    log::Errorf("Failed to replicate change [ commit=%d ] received from [ node=%d ]: unknown change type %d",
                req.commit(), req.nodeid(), req.type());
    return rejected(400, Format("replication failed: unknown change type '%d'", req.type()));
  }
  if (!change->ProtoReflect().ParseFromString(req.change())) {
    log::Errorf("Failed to replicate change [ commit=%d ] received from [ node=%d ]: %v", req.commit(),
                req.nodeid(), Error::New("proto: cannot parse invalid wire-format data"));
    return rejected(400, "replication failed: invalid change");
  }
  if (change->Type() == db::kChangeRemoveNode &&
      static_cast<const db::RemoveNode&>(*change).msg().deleteclusteronnode() && cluster.Find(addr) < 0) {
    // Deletes the definition before the commit is applied; here a missing file is an error too.
    if (removeFile(clusterPath(), false)) {
      return rejected(500, "replication failed: failed to remove cluster definition");
    }
  }
  return db->Apply(*change);
}

}  // namespace quarn::cluster
