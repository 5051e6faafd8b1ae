/*
 * Runs a whole cluster node inside a test process: database, cluster state, peer client, TLS
 * server on loopback, and the election loop on a thread of its own. Start builds these in order of
 * dependency and returns once the loop is running. A peer's request passes from serve to the route
 * for its path, then through an identity check and decoding into the cluster state, whose error
 * becomes the response. Close ends the loop first, then the server, then the database.
 */
#include "internal/cluster/testnode.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include "hsm/hsm.h"
#include "internal/api/route.h"
#include "internal/base/format.h"
#include "internal/db/db.h"
#include "internal/http/tls.h"
#include "internal/testing/scratch.h"

namespace quarn::cluster::testing {
namespace {

namespace rpc = zorvasrv::kms::rpc;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Result<std::shared_ptr<Database>> openDB(const std::string& dir, const std::shared_ptr<hsm::Key>& key) {
  db::DBOptions opts;
  opts.HSMs = {key};
  QUARN_ASSIGN_OR_RETURN(auto d, db::DB::Open(Context::Background(), dir + "/kms.db", &opts));
  return WrapDB(std::move(d));
}

}  // namespace

uint16_t FreePort() { return static_cast<uint16_t>(test_support::FreePort()); }

// A single HSM key serves every node that shares the result, so they all derive the same internode
// key and the peer set needs just one identity. It also lets a node open a database file copied
// from another.
Result<SharedKeys> SharedKeys::New() {
  SharedKeys k;
  QUARN_ASSIGN_OR_RETURN(hsm::Key key, hsm::GenerateKey());
  k.hsm = std::make_shared<hsm::Key>(key);
  QUARN_ASSIGN_OR_RETURN(k.internode, k.hsm->PrivateKey(Context::Background(), bytes(hsm::kInternodeContext)));
  k.peers = {k.internode.identity()};
  return k;
}

struct TestNode::Routes {
  std::map<std::string, api::Route, std::less<>> by_path;
};

Result<std::unique_ptr<TestNode>> TestNode::Start(const SharedKeys& keys, const std::string& dir, Relay* relay,
                                                  NodeOptions options) {
  std::unique_ptr<TestNode> n(new TestNode());
  n->keys_ = keys;
  n->dir_ = dir;
  // Behind a relay the node is known to its peers by the relay's port, while its server listens on
  // a different one, so traffic between nodes passes through the relay.
  n->addr_ = Addr("127.0.0.1", std::to_string(relay ? relay->port() : options.port));

  // Settings first, routes and server next, then the loop, as a server does.
  std::mt19937_64 rng(std::random_device{}());
  // A candidate refuses votes, so nodes whose election ticks coincide could keep refusing each
  // other; the random extra spreads them out. With a heartbeat of 100 ms and an election setting
  // of 150 ms, the base is max(150, 200) = 200 ms and the extra is below 50 ms. The inner max
  // keeps the modulus from being zero.
  Duration extra = Duration::Nanoseconds(
      static_cast<int64_t>(rng() % static_cast<uint64_t>(std::max<int64_t>(1, options.heartbeat.nanos() / 2))));
  Duration election = std::max(options.election, options.heartbeat * 2) + extra;

  if (!options.membership.empty()) {
    QUARN_RETURN_IF_ERROR(WriteCluster(dir + "/" + std::string(kClusterFile), options.membership));
  }
  QUARN_ASSIGN_OR_RETURN(Cluster membership, Init(dir + "/" + std::string(kClusterFile), n->addr_));
  QUARN_ASSIGN_OR_RETURN(auto database, openDB(dir, keys.hsm));
  QUARN_ASSIGN_OR_RETURN(n->metrics_, metrics::Metrics::New());
  n->state_.Metrics = n->metrics_.get();
  NodeClientConfig cc;
  cc.Metrics = n->metrics_.get();
  cc.PrivateKey = keys.internode;
  cc.Peers = keys.peers;
  cc.ElectionTimeout = election;
  QUARN_ASSIGN_OR_RETURN(n->client_, NewClient(std::move(cc)));
  {
    // The block ends before the loop starts, since the loop works on the fields this lock guards.
    // The ID becomes -1 when the membership lacks this address.
    StateWriteLock l(&n->state_.lock());
    n->state_.addr = n->addr_;
    n->state_.dir = dir;
    n->state_.client = n->client_;
    n->state_.db = database;
    n->state_.cluster = membership;
    n->state_.id = membership.Find(n->addr_);
    n->state_.min_write_quorum = options.min_write_quorum;
  }

  // The handlers and threads keep this raw pointer. It stays valid when the unique_ptr is
  // returned, because the node itself does not move on the heap.
  TestNode* self = n.get();
  n->routes_ = std::make_unique<Routes>();
  auto peer_route = [self](std::string method, int64_t max_body, std::function<void(api::Request&)> fn) {
    api::Route r;
    r.method = std::move(method);
    r.timeout = Duration::Seconds(15);
    r.max_body = max_body;
    r.handler = api::HandlerFunc::New([self, fn = std::move(fn)](api::Request& req) {
      bool known = false;
      // The identity is compared before the handler runs, so a caller outside the peer set gets a
      // 403 without its body being decoded.
      for (const auto& id : self->keys_.peers) known = known || id == req.identity;
      if (!known) {
        (void)req.Error(Error::WithStatus(403, "access denied: insufficient permissions"));
        return;
      }
      fn(req);
    });
    return r;
  };
  auto reply = [](api::Request& req, const Error& err) {
    if (err) {
      (void)req.Error(err);
    } else {
      (void)req.Reply(200, "");
    }
  };
  // Decodes the body into `in`; false once the 400 is sent.
  auto decode = [](api::Request& req, auto* in) {
    // An error that already carries a status is passed on as it is; one without a status becomes a
    // 400.
    if (Error err = req.ReadMessage(in)) {
      (void)req.Error(FindStatus(err) ? err : Error::WithStatus(400, "failed to decode request body"));
      return false;
    }
    return true;
  };
  n->routes_->by_path[std::string(kPathVote)] =
      peer_route("POST", kMaxVoteBody, [self, reply, decode](api::Request& req) {
        rpc::VoteRequest in;
        if (!decode(req, &in)) return;
        reply(req, self->state_.Vote(in));
      });
  n->routes_->by_path[std::string(kPathReplicate)] =
      peer_route("POST", kMaxReplicateBody, [self, reply, decode](api::Request& req) {
        rpc::ReplicateRequest in;
        if (!decode(req, &in)) return;
        reply(req, self->state_.Replicate(in));
      });
  n->routes_->by_path[std::string(kPathForward)] =
      peer_route("POST", kMaxForwardBody, [self, reply, decode](api::Request& req) {
        rpc::ForwardRequest in;
        if (!decode(req, &in)) return;
        // The type number selects an empty change, and the payload is then parsed into it. If
        // either step fails, the answer is a 400 and Apply is not reached.
        std::unique_ptr<db::Change> change = db::changeTypeOf(in.type());
        if (!change) {
          (void)req.Failf(400, "change type '%d' is unknown", in.type());
          return;
        }
        if (!change->ProtoReflect().ParseFromString(in.change())) {
          (void)req.Failf(400, "failed to decode change: %v", Error::New("proto: cannot parse invalid wire-format data"));
          return;
        }
        // The sender's ID lets Apply refuse a change that came from the very node it would forward
        // to, which would otherwise bounce between two nodes.
        reply(req, self->state_.Apply(*change, static_cast<int>(in.nodeid())));
      });
  n->routes_->by_path[std::string(kPathStatus)] = peer_route("GET", 0, [self](api::Request& req) {
    zorva::kms::ServerStatusResponse out;
    {
      StateReadLock l(&self->state_.lock());
      out.set_role(self->state_.IsLeader() ? "Leader" : "Follower");
      out.set_commit(self->state_.db->Commit().N);
      // An ID of -1 would turn into 4294967295 in the unsigned field, so a node outside the
      // membership reports 0.
      out.set_id(static_cast<uint32_t>(std::max(0, self->state_.id)));
      out.set_leaderid(self->state_.leader_id);
      for (const auto& [id, a] : self->state_.cluster) (*out.mutable_nodes())[static_cast<uint32_t>(id)] = a.String();
    }
    (void)req.ReplyMessage(200, &out);
  });
  n->routes_->by_path[std::string(kPathDB)] = peer_route("PUT", -1, [self, reply](api::Request& req) {
    reply(req, self->restore(req.http()));
  });

  http::ServerConfig sc;
  QUARN_ASSIGN_OR_RETURN(auto cert, generateCertificate(keys.internode));
  http::ServerTlsConfig tc;
  tc.certificate = cert;
  tc.required_peers = std::make_shared<const http::IdentitySet>(keys.peers);
  QUARN_ASSIGN_OR_RETURN(sc.tls, http::ServerTlsContext::New(std::move(tc)));
  sc.handler = [self](http::Request& r, http::ResponseWriter& w) { self->serve(r, w); };
  sc.error_log = [](std::string_view) {};
  sc.io_threads = 1;
  QUARN_ASSIGN_OR_RETURN(n->server_, http::Server::New(std::move(sc)));
  QUARN_RETURN_IF_ERROR(n->server_->Listen("127.0.0.1:" + std::to_string(relay ? 0 : options.port)));
  std::string listen = n->server_->address();
  if (relay) relay->SetTarget(static_cast<uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1))));
  n->serve_thread_ = std::thread([self] { (void)self->server_->Serve(); });

  n->heartbeat_ = std::make_unique<Ticker>(options.heartbeat);
  n->election_ = std::make_unique<Ticker>(election);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  n->cancel_ = cancel;
  // The thread gets its own copy of the context, as the local one is gone once this function
  // returns.
  n->loop_thread_ = std::thread([self, ctx = ctx] {
    (void)self->state_.Start(ctx, *self->heartbeat_, *self->election_);
    self->loop_ended_.store(true);
  });
  n->state_.Running()->Wait();
  return n;
}

TestNode::~TestNode() { Close(); }

void TestNode::Close() {
  // A null server marks a closed node, so the destructor does nothing after an explicit Close.
  if (!server_) return;
  cancel_();
  // The loop holds references to both tickers and must be joined before they are destroyed.
  if (loop_thread_.joinable()) loop_thread_.join();
  heartbeat_.reset();
  election_.reset();
  (void)server_->Close();
  if (serve_thread_.joinable()) serve_thread_.join();
  server_.reset();
  StateWriteLock l(&state_.lock());
  if (state_.db) (void)state_.db->Close();
  state_.db.reset();
}

void TestNode::serve(http::Request& r, http::ResponseWriter& w) {
  auto it = routes_->by_path.find(r.path());
  if (it == routes_->by_path.end()) {
    w.WriteHeader(404);
    return;
  }
  it->second.ServeHTTP(w, r);
}

// Replaces the database with the uploaded copy, as the restore route does.
Error TestNode::restore(http::Request& r) {
  // The upload goes to a file beside the live database and without the state lock, so a slow
  // transfer blocks nobody and the rename stays within one directory.
  const std::string tmp = dir_ + "/kms.db.restore";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(65536);
    for (;;) {
      QUARN_ASSIGN_OR_RETURN(size_t n, r.Read(buf.data(), buf.size()));
      if (n == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(n));
    }
    // Stream errors are sticky, so this one check also catches a write that failed earlier in the
    // loop.
    if (!out.flush()) return Error::New("restore: write failed");
  }
  QUARN_RETURN_IF_ERROR(db::Verify(tmp));
  // Held from closing the old database until the new one is open, so no reader of the state sees
  // the gap between them.
  StateWriteLock l(&state_.lock());
  if (state_.db) QUARN_RETURN_IF_ERROR(state_.db->Close());
  state_.db.reset();
  if (::rename(tmp.c_str(), (dir_ + "/kms.db").c_str()) != 0) return Error::FromErrno("rename", tmp, errno);
  QUARN_ASSIGN_OR_RETURN(state_.db, openDB(dir_, keys_.hsm));
  return Error();
}

// Returns 0 when there is no database, as after Close.
uint64_t TestNode::Commit() {
  StateReadLock l(&state_.lock());
  return state_.db ? state_.db->Commit().N : 0;
}

int TestNode::LeaderID() {
  StateReadLock l(&state_.lock());
  return state_.leader_id;
}

int TestNode::ID() {
  StateReadLock l(&state_.lock());
  return state_.id;
}

Cluster TestNode::Membership() {
  StateReadLock l(&state_.lock());
  return state_.cluster;
}

// The returned pointer keeps the object alive after the lock is released, but Close and restore
// still close the database underneath it.
std::shared_ptr<Database> TestNode::DB() {
  StateReadLock l(&state_.lock());
  return state_.db;
}

}  // namespace quarn::cluster::testing
