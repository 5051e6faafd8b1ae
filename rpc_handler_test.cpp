/*
 * Runs rpcHandler behind a real HTTPS server on loopback and calls it with a peer's certificate or
 * a stranger's. The fixture opens a database, puts it into the state of a one-node cluster and
 * routes the five peer paths to the handler. Tests then compare the status and the decoded error
 * message, and look at the recorded signals or the state for side effects.
 */
#include "rpc_handler.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/route.h"
#include "internal/cluster/cluster.h"
#include "internal/cluster/cluster_testing.h"
#include "internal/cluster/database.h"
#include "internal/cluster/state.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "internal/db/db_test_util.h"
#include "internal/http/client.h"
#include "internal/http/testutil.h"
#include "internal/protobuf/rpc.pb.h"
#include "kms/protobuf/response.pb.h"

namespace quarn {
namespace {

namespace rpc = zorvasrv::kms::rpc;
namespace pb = ::zorva::kms;
using http::testing::MakeCert;
using http::testing::TestCert;
using http::testing::TestServer;

// Stands in for the server: it holds a real cluster state, records signals instead of acting on
// them, and can be told to fail its status.
class RPCEnv final : public ClusterEnv {
 public:
  cluster::State& State() override { return state; }
  Result<pb::ServerStatusResponse> Status() override {
    if (fail_status) return Error::New("status: no database");
    pb::ServerStatusResponse out;
    // The handler runs on a server thread, so the state is read under its lock here as well.
    cluster::StateReadLock l(&state.lock());
    out.set_id(static_cast<uint32_t>(state.id));
    out.set_role(state.IsLeader() ? "Leader" : "Follower");
    for (const auto& [id, a] : state.cluster) (*out.mutable_nodes())[id] = a.String();
    return out;
  }
  std::vector<std::shared_ptr<hsm::HSM>> HSMs() override { return {}; }
  void Signal(uint32_t s) override {
    std::lock_guard<std::mutex> l(mu);
    signals.push_back(s);
  }
  std::vector<uint32_t> Signals() {
    // Returns a copy, so that a test can compare the list without holding the lock that Signal
    // takes on the server's threads.
    std::lock_guard<std::mutex> l(mu);
    return signals;
  }

  cluster::State state;
  bool fail_status = false;
  std::mutex mu;
  std::vector<uint32_t> signals;
};

// A status of 0 means that the call itself failed and no response came.
struct Reply {
  int status = 0;
  std::string body;
};

// One node's peer routes over HTTPS on loopback, as the route table sets
// them up, and clients with a peer's certificate and with another one.
class RPCHandlerTest : public ::testing::Test {
 protected:
  RPCHandlerTest()
      : server_cert_(MakeCert("EC")), peer_cert_(MakeCert("EC", "peer")), user_cert_(MakeCert("EC", "user")) {}

  void SetUp() override {
    auto hsm = std::make_shared<db::dbtest::FakeHSM>("hsm:zorva:soft");
    db::DBOptions opts;
    opts.HSMs = {hsm};
    auto opened = db::DB::Open(Context::Background(), dir_.path() + "/kms.db", &opts);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    {
      // The block ends the write lock before the server starts, as its handlers take the same
      // lock.
      cluster::StateWriteLock l(&env_.state.lock());
      env_.state.addr = self_;
      env_.state.dir = dir_.path();
      env_.state.db = cluster::WrapDB(std::move(*opened));
      // The node starts as the only member, with id 0 and no leader chosen. The tests on
      // forwarding, replication and votes build on this.
      env_.state.cluster = cluster::Cluster({{0, self_}});
      env_.state.id = 0;
    }
    // The peer rule is reduced to one certificate: an identity is a peer if it equals that of
    // peer_cert_. The id is copied into the callback.
    handler_ = std::make_unique<rpcHandler>(
        env_, [id = peer_cert_.id](const mtls::Identity& caller) { return caller == id; });
    auto route = [this](std::string method, int64_t max_body, void (rpcHandler::*op)(api::Request&) const) {
      api::Route r;
      r.method = std::move(method);
      r.timeout = Duration::Seconds(15);
      r.max_body = max_body;
      // Reads handler_ at the time of the call, through the fixture.
      r.handler = api::HandlerFunc::New([this, op](api::Request& req) { (handler_.get()->*op)(req); });
      return r;
    };
    routes_["/v1/rpc/forward"] = route("POST", 1000000, &rpcHandler::Forward);
    routes_["/v1/rpc/vote"] = route("POST", 1000, &rpcHandler::Vote);
    routes_["/v1/rpc/replicate"] = route("POST", 1000000, &rpcHandler::Replicate);
    routes_["/v1/rpc/status"] = route("GET", 1000000, &rpcHandler::Status);
    routes_["/v1/rpc/restart"] = route("POST", 0, &rpcHandler::Restart);

    http::ServerConfig cfg = http::testing::QuietServerConfig(server_cert_);
    cfg.handler = [this](http::Request& r, http::ResponseWriter& w) {
      // A plain lookup in place of the Router, so these tests do not depend on the route table or
      // its metrics.
      auto it = routes_.find(r.path());
      if (it == routes_.end()) {
        w.WriteHeader(404);
        return;
      }
      it->second.ServeHTTP(w, r);
    };
    server_ = std::make_unique<TestServer>(std::move(cfg));
  }
  void TearDown() override {
    // The server goes first, so that no request can still reach the database when it is closed.
    server_.reset();
    cluster::StateWriteLock l(&env_.state.lock());
    (void)env_.state.db->Close();
  }

  // Makes a new client for each call, since the certificate that decides who the caller is belongs
  // to the client's TLS settings.
  Reply Call(const TestCert& cert, const std::string& method, const std::string& path,
             const std::string& body = "", const std::string& type = "application/octet-stream") {
    http::ClientConfig cc;
    // The server's own certificate serves as the root the client trusts.
    cc.tls.ca_pem = server_cert_.pem;
    cc.tls.certificate = cert.cert;
    auto client = http::Client::New(std::move(cc));
    EXPECT_TRUE(client.ok());
    http::ClientRequest req;
    req.method = method;
    req.url = server_->url(path);
    req.body = body;
    req.header.Set("Content-Type", type);
    // Asks for the binary form, which Message and the status test parse as protobuf.
    req.header.Set("Accept", "application/octet-stream");
    auto resp = (*client)->Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    // EXPECT_TRUE does not stop the function, so this return keeps a failed result from being
    // dereferenced below.
    if (!resp.ok()) return {};
    Reply out{(*resp)->status(), *(*resp)->ReadAll()};
    return out;
  }
  // Decodes an error reply. It is meant for failures; a successful body is empty or holds another
  // message.
  static std::string Message(const Reply& r) {
    pb::ErrResponse e;
    EXPECT_TRUE(e.ParseFromString(r.body)) << r.body;
    return e.message();
  }
  // Builds what a leader with id 1 would send. An empty `members` leaves the membership out, which
  // is the case Replicate does not signal.
  static std::string Replication(uint32_t type, std::map<uint32_t, std::string> members) {
    rpc::ReplicateRequest req;
    req.set_nodeid(1);
    req.set_commit(0);
    req.set_type(type);
    for (auto& [id, a] : members) (*req.mutable_cluster())[id] = a;
    return req.SerializeAsString();
  }

  cluster::testing::TempDir dir_;
  // Only names node 0 in the membership; requests go to the address that server_ reports.
  const cluster::Addr self_{"127.0.0.1", "7001"};
  // Declared before handler_, which keeps a reference to it, so that it is destroyed after it.
  RPCEnv env_;
  TestCert server_cert_, peer_cert_, user_cert_;
  std::unique_ptr<rpcHandler> handler_;
  std::map<std::string, api::Route> routes_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(RPCHandlerTest, OnlyPeersAreServed) {
  const std::pair<const char*, const char*> calls[] = {
      {"POST", "/v1/rpc/forward"}, {"POST", "/v1/rpc/vote"}, {"POST", "/v1/rpc/replicate"},
      {"GET", "/v1/rpc/status"},   {"POST", "/v1/rpc/restart"},
  };
  // The bodies are empty: the 403 shows that the caller is checked before a message is read,
  // otherwise some calls would fail in another way.
  for (const auto& [method, path] : calls) {
    Reply r = Call(user_cert_, method, path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(Message(r), "access denied: insufficient permissions") << path;
  }
  // The refused replication must have left no trace either.
  EXPECT_TRUE(env_.Signals().empty());
}

TEST_F(RPCHandlerTest, StatusAndRestart) {
  Reply r = Call(peer_cert_, "GET", "/v1/rpc/status");
  ASSERT_EQ(r.status, 200) << r.body;
  pb::ServerStatusResponse st;
  ASSERT_TRUE(st.ParseFromString(r.body));
  EXPECT_EQ(st.nodes().at(0), "127.0.0.1:7001");

  // Makes the environment fail, to show that the caller gets the general text and not "status: no
  // database".
  env_.fail_status = true;
  r = Call(peer_cert_, "GET", "/v1/rpc/status");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Message(r), "failed to read server status");

  r = Call(peer_cert_, "POST", "/v1/rpc/restart");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(Message(r), "restarting the server process not supported on linux");
}

TEST_F(RPCHandlerTest, ForwardDecodesTheChangeBeforeTheClusterSeesIt) {
  rpc::ForwardRequest fwd;
  fwd.set_nodeid(1);
  // A type that names no change, so the request fails before its missing change bytes matter.
  fwd.set_type(99);
  Reply r = Call(peer_cert_, "POST", "/v1/rpc/forward", fwd.SerializeAsString());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Message(r), "change type '99' is unknown");

  fwd.set_type(db::kChangeCreateEnclave);
  // Each byte has its top bit set, which in protobuf means that the number goes on; the input ends
  // before the first tag does, so parsing fails.
  fwd.set_change("\xff\xff\xff");
  r = Call(peer_cert_, "POST", "/v1/rpc/forward", fwd.SerializeAsString());
  EXPECT_EQ(r.status, 400);
  // rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(Message(r).rfind("failed to decode change: ", 0), 0u) << Message(r);

  // A well-formed change reaches the cluster state, which knows no leader.
  db::DeleteEnclave change;
  change.msg().set_name("e");
  fwd.set_change(change.msg().SerializeAsString());
  fwd.set_type(db::kChangeDeleteEnclave);
  r = Call(peer_cert_, "POST", "/v1/rpc/forward", fwd.SerializeAsString());
  // The 503 comes from the cluster state, which proves that the change passed both decoding steps.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Message(r), "cluster leader is unknown");

  // JSON with a field the message does not have; the failure is not an API error, hence the
  // general text.
  r = Call(peer_cert_, "POST", "/v1/rpc/forward", "{\"bogus\": 1}", "application/json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Message(r), "failed to decode request body");
}

TEST_F(RPCHandlerTest, ReplicationOfAMembershipChangeSignals) {
  // Without a membership a lone node takes no leader.
  Reply r = Call(peer_cert_, "POST", "/v1/rpc/replicate", Replication(db::kChangeAddNode, {}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Message(r), "replication rejected: not part of the cluster");
  EXPECT_TRUE(env_.Signals().empty());

  // Now the membership lists this node and the sender, so the node accepts node 1 as its leader.
  r = Call(peer_cert_, "POST", "/v1/rpc/replicate",
           Replication(db::kChangeAddNode, {{0, "127.0.0.1:7001"}, {1, "127.0.0.1:7002"}}));
  ASSERT_EQ(r.status, 200) << Message(r);
  // Exactly one signal: the rejected attempt above added none.
  EXPECT_EQ(env_.Signals(), std::vector<uint32_t>{kSignalNodeAdded});

  // A heartbeat with the membership of another change signals nothing.
  r = Call(peer_cert_, "POST", "/v1/rpc/replicate",
           Replication(db::kChangeCreateEnclave, {{0, "127.0.0.1:7001"}, {1, "127.0.0.1:7002"}}));
  ASSERT_EQ(r.status, 200) << Message(r);
  r = Call(peer_cert_, "POST", "/v1/rpc/replicate",
           Replication(db::kChangeRemoveNode, {{0, "127.0.0.1:7001"}, {1, "127.0.0.1:7002"}}));
  ASSERT_EQ(r.status, 200) << Message(r);
  // The list holds two entries after three accepted messages. The last one signals a removal
  // though its membership still has both nodes, since the signal follows the type and not a
  // comparison of members.
  EXPECT_EQ(env_.Signals(), (std::vector<uint32_t>{kSignalNodeAdded, kSignalNodeRemoved}));
  cluster::StateReadLock l(&env_.state.lock());
  // The leader is the sender's node id, taken over from the accepted replications.
  EXPECT_EQ(env_.state.leader_id, 1);
  EXPECT_EQ(env_.state.cluster.size(), 2u);
}

TEST_F(RPCHandlerTest, VoteAnswersWhatTheStateDecides) {
  // The candidate claims id 1 while the membership holds only node 0, so the state refuses the
  // vote and the handler passes on its 409.
  rpc::VoteRequest vote;
  vote.set_nodeid(1);
  vote.set_node("127.0.0.1:7002");
  vote.set_commit(0);
  Reply r = Call(peer_cert_, "POST", "/v1/rpc/vote", vote.SerializeAsString());
  EXPECT_EQ(r.status, 409) << "a candidate outside the membership";
  EXPECT_EQ(Message(r).rfind("vote not granted: ", 0), 0u) << Message(r);
}

}  // namespace
}  // namespace quarn
