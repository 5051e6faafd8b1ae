/*
 * Carries out the cluster status, membership and sealing commands against the node's shared
 * cluster state. Commands that need the other members' view go through askMembers, which runs one
 * thread per member, gathers the replies in a ResultQueue and joins before the queue is drained.
 * The add and remove commands check their input and then hand a change to Apply, while editCluster
 * changes this node's membership file and memory directly. The environment's Status takes the
 * state's read lock itself, so it is called before a command takes that lock.
 */
#include "cluster_cmds.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "hsm/hsm.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/secret.h"
#include "internal/cluster/addr.h"
#include "internal/cluster/cluster.h"
#include "internal/cluster/state.h"
#include "internal/db/change.h"
#include "internal/log/logger.h"
#include "key/secret_key.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"

namespace quarn {

namespace {

namespace pb = ::zorva::kms;

// The outcome of one status call of a fan-out.
struct Result_ {
  cluster::Addr addr;
  // The id comes from the membership list, not from the peer's own record.
  int id = -1;
  pb::ServerStatusResponse stat;
  // Set when the call failed; stat is then left empty, so readers test err first.
  Error err;
};

// A queue with room for every result of one fan-out, so that no call ever
// waits to deliver its result.
class ResultQueue {
 public:
  // The reservation spares push_back a reallocation under the lock while no more than capacity
  // results arrive.
  explicit ResultQueue(size_t capacity) { results_.reserve(capacity); }
  void Push(Result_ r) {
    MutexLock l(&mu_);
    results_.push_back(std::move(r));
  }
  // Moves the results out, so it is called once, after the pushing threads are joined. The order
  // is that of arrival, not of node ids.
  std::vector<Result_> Drain() {
    MutexLock l(&mu_);
    return std::move(results_);
  }

 private:
  Mutex mu_;
  std::vector<Result_> results_ GUARDED_BY(mu_);
};

// Asks every member of `members` but `self` for its status, one thread per
// member, and waits for all of them.
void askMembers(const cluster::Cluster& members, int self, const std::shared_ptr<cluster::Client>& client,
                const Context& ctx, ResultQueue* queue) {
  std::vector<std::thread> calls;
  for (const auto& [id, addr] : members) {
    if (id == self) continue;
    // id and addr are copied because the loop variables end with each iteration. client, ctx and
    // queue are captured by reference, which holds because the join below keeps them in scope
    // until the threads finish.
    calls.emplace_back([&, id = id, addr = addr] {
      Result_ r{addr, id, {}, {}};
      // Without a client each member still gets a result, a failed one, so callers see the same
      // shape as with unreachable peers.
      if (client == nullptr) {
        r.err = Error::New("cluster: no node-to-node client");
      } else {
        Result<pb::ServerStatusResponse> stat = client->Status(ctx, addr);
        if (stat.ok()) {
          r.stat = std::move(*stat);
        } else {
          r.err = stat.error();
        }
      }
      queue->Push(std::move(r));
    });
  }
  for (std::thread& t : calls) t.join();
}

// The answers of every other member to a status call, asked under the
// caller's read lock.
Result<std::vector<Result_>> otherMembers(cluster::State& state, const Context& ctx)
    REQUIRES_SHARED(state.lock()) {
  if (state.cluster.size() <= 1) return std::vector<Result_>();
  ResultQueue queue(state.cluster.size());
  askMembers(state.cluster, state.id, state.client, ctx, &queue);
  // A cancelled request ends with the context's error instead of looking like a set of unreachable
  // members. Failures of single members stay in their Result_ for the caller to judge.
  if (ctx.Done()) return ctx.Err();
  return queue.Drain();
}

// The HSMs this node's database holds a sealed root key for.
Result<std::vector<std::string>> sealedEntries(cluster::State& state, const CommandCall& call)
    REQUIRES_SHARED(state.lock()) {
  Result<std::vector<std::string>> sealed = state.db->ListHSMs();
  if (!sealed.ok()) {
    // The cause goes to the log; the requester gets a fixed message without it.
    log::Errorf("%v%s", sealed.error(), call.LogTrailer());
    return Error::WithStatus(500, "failed to read existing sealed root encryption key entries");
  }
  return sealed;
}

bool contains(const google::protobuf::RepeatedPtrField<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Error parseNode(const std::string& host, zorvasrv::kms::Addr* node) {
  Result<cluster::Addr> addr = cluster::ParseAddr(host);
  if (!addr.ok()) return Error::WithStatus(400, Format("invalid node addr %s", host));
  if (Error err = addr->MarshalPB(node)) {
    log::Errorf("Failed to marshal node addr %s: %v", addr->String(), err);
    return Error::WithStatus(500, "invalid node addr");
  }
  return Error();
}

// What the checks of ADDHSM and REMOVEHSM read under the read lock.
struct Snapshot {
  // clusterStatus fills these under the read lock and works from the copies once it is released.
  cluster::Cluster members;
  int self = -1;
  std::shared_ptr<cluster::Client> client;
};

}  // namespace

Error clusterStatus(ClusterEnv& env, const CommandCall& call, std::vector<uint8_t>* reply) {
  QUARN_ASSIGN_OR_RETURN(pb::ServerStatusResponse own, env.Status());
  pb::ClusterStatusResponse msg;
  // A single listed node leaves no peer to ask, so the reply is built from the own record alone.
  if (own.nodes_size() == 1) {
    (*msg.mutable_nodesup())[own.id()] = std::move(own);
    return kms::cmds::EncodePB(reply, kms::cmds::kClusterStatus, &msg);
  }

  cluster::State& state = env.State();
  Snapshot snap;
  {
    // Copying here lets the slow calls below run without holding the lock, and the shared_ptr
    // keeps the client alive meanwhile.
    cluster::StateReadLock lock(&state.lock());
    snap.members = state.cluster.Clone();
    snap.self = state.id;
    snap.client = state.client;
  }

  // own was read before the snapshot, so the two can disagree if the membership changed in
  // between; the larger count covers both. With three members in each, the capacity is 3: the own
  // record and two answers.
  ResultQueue queue(std::max(snap.members.size(), static_cast<size_t>(own.nodes_size())));
  // Null when this node is not in the membership. The empty address used then never reaches the
  // reply, since addresses are read for failed results only.
  const cluster::Addr* self_addr = snap.members.Get(snap.self);
  queue.Push(Result_{self_addr ? *self_addr : cluster::Addr(), snap.self, std::move(own), {}});
  askMembers(snap.members, snap.self, snap.client, call.ctx, &queue);
  if (call.ctx.Done()) return call.ctx.Err();

  for (Result_& r : queue.Drain()) {
    if (r.err) {
      (*msg.mutable_nodesdown())[static_cast<uint32_t>(r.id)] = r.addr.String();
    } else {
      (*msg.mutable_nodesup())[static_cast<uint32_t>(r.id)] = std::move(r.stat);
    }
  }
  return kms::cmds::EncodePB(reply, kms::cmds::kClusterStatus, &msg);
}

// The signal comes after a successful Apply, so a bad address or a refused change raises no event.
Error addClusterNode(ClusterEnv& env, const CommandCall&, const kms::AddClusterNodeRequest& req) {
  db::AddNode change;
  QUARN_RETURN_IF_ERROR(parseNode(req.host, change.msg().mutable_node()));
  QUARN_RETURN_IF_ERROR(env.State().Apply(change));
  env.Signal(kSignalNodeAdded);
  return Error();
}

Error removeClusterNode(ClusterEnv& env, const CommandCall&,
                        const kms::RemoveClusterNodeRequest& req) {
  db::RemoveNode change;
  QUARN_RETURN_IF_ERROR(parseNode(req.host, change.msg().mutable_node()));
  change.msg().set_deleteclusteronnode(req.delete_cluster_on_host);
  QUARN_RETURN_IF_ERROR(env.State().Apply(change));
  env.Signal(kSignalNodeRemoved);
  return Error();
}

Error editCluster(ClusterEnv& env, const CommandCall&, const kms::EditClusterRequest& req) {
  cluster::State& state = env.State();
  cluster::StateWriteLock lock(&state.lock());
  // The write lock is held from this check to the end, so the leader fields cannot change under it
  // before the new membership is in place.
  if (state.IsLeader() || state.leader_id >= 0) {
    return Error::WithStatus(409, "cluster has a leader");
  }
  // Removals act on a copy. With members 0, 1, 2 and the list {2, 5}, 2 leaves the copy, 5 is
  // refused, and state and file keep all three. An id listed twice is refused the second time.
  cluster::Cluster edited = state.cluster.Clone();
  for (int64_t wide : req.remove) {
    const int id = static_cast<int32_t>(wide);
    if (!edited.Contains(id)) {
      return Error::WithStatus(409, Format("node '%d' is not part of the cluster", id));
    }
    edited.Remove(id);
  }
  const std::string path = (std::filesystem::path(state.dir) / cluster::kClusterFile).string();
  // The file is written before memory changes, so a failed write leaves the membership in use as
  // it was.
  QUARN_RETURN_IF_ERROR(cluster::WriteCluster(path, edited));
  state.cluster = std::move(edited);
  return Error();
}

Error addHSM(ClusterEnv& env, const CommandCall& call, const kms::AddHSMRequest& req) {
  if (req.name.empty()) return Error::WithStatus(400, "HSM name is empty");

  // The server's settings are read before the state lock, which comes
  // after the server's own lock.
  std::shared_ptr<hsm::HSM> backend;
  for (const std::shared_ptr<hsm::HSM>& h : env.HSMs()) {
    if (h->Name() == req.name) {
      backend = h;
      break;
    }
  }
  cluster::State& state = env.State();
  key::SecretKey root_key;
  {
    cluster::StateReadLock lock(&state.lock());
    QUARN_ASSIGN_OR_RETURN(std::vector<std::string> sealed, sealedEntries(state, call));
    if (!req.overwrite && std::find(sealed.begin(), sealed.end(), req.name) != sealed.end()) {
      return Error::WithStatus(409, "sealed root encryption key entry already exists for HSM");
    }
    // Tested after the entry check, so an existing entry without a configured backend gives 409
    // unless overwrite is set.
    if (backend == nullptr) return Error::WithStatus(400, "no such HSM configured");

    QUARN_ASSIGN_OR_RETURN(std::vector<Result_> others, otherMembers(state, call.ctx));
    for (const Result_& r : others) {
      if (r.err) return r.err;
      if (!req.overwrite && contains(r.stat.hsms(), req.name)) {
        return Error::WithStatus(
            400, Format("sealed root encryption key entry already exists for HSM on %v",
                        r.addr.String()));
      }
      // overwrite does not lift this check: every other member must have the backend configured.
      if (!contains(r.stat.configuredhsms(), req.name)) {
        return Error::WithStatus(400, Format("no such HSM configured on %v", r.addr.String()));
      }
    }
    // The key is copied out so that sealing and Apply run after the read lock is released.
    root_key = state.db->RootKey();
  }

  Result<SecretBuffer> encoded = root_key.MarshalBinary();
  if (!encoded.ok()) {
    log::Errorf("%v%s", encoded.error(), call.LogTrailer());
    return Error::WithStatus(500, "failed to marshal root encryption key");
  }
  Result<std::string> sealed = backend->Seal(call.ctx, encoded->span());
  if (!sealed.ok()) {
    log::Errorf("%v%s", sealed.error(), call.LogTrailer());
    return Error::WithStatus(500, "failed to seal root encryption key");
  }

  db::AddHSM change;
  change.msg().set_name(backend->Name());
  change.msg().set_sealedkey(std::move(*sealed));
  change.msg().set_overwrite(req.overwrite);
  return state.Apply(change);
}

Error removeHSM(ClusterEnv& env, const CommandCall& call, const kms::RemoveHSMRequest& req) {
  std::vector<std::shared_ptr<hsm::HSM>> configured = env.HSMs();
  // With two or more backends configured this passes, and the entry checks below decide.
  if (configured.size() == 1 && configured[0]->Name() == req.name) {
    return Error::WithStatus(400, "cannot remove currently active HSM");
  }

  cluster::State& state = env.State();
  {
    cluster::StateReadLock lock(&state.lock());
    auto refuse = [](const cluster::Addr& addr) {
      return Error::WithStatus(
          400, Format("cannot remove last sealed root encryption key entry on %v", addr.String()));
    };
    // This node first: its entries are those of its own database.
    QUARN_ASSIGN_OR_RETURN(std::vector<std::string> sealed, sealedEntries(state, call));
    if (sealed.size() == 1 && sealed[0] == req.name) return refuse(state.addr);

    QUARN_ASSIGN_OR_RETURN(std::vector<Result_> others, otherMembers(state, call.ctx));
    for (const Result_& r : others) {
      // A member that cannot answer blocks the removal, since its remaining entries are unknown.
      if (r.err) return r.err;
      if (r.stat.hsms_size() == 1 && r.stat.hsms(0) == req.name) return refuse(r.addr);
    }
  }

  // A name without any entry gets this far too; it is not refused here.
  db::RemoveHSM change;
  change.msg().set_name(req.name);
  return state.Apply(change);
}

}  // namespace quarn
