// The commands through real HTTPS batches: one node, and a cluster of three
// nodes on loopback whose followers forward their writes to the leader and
// take every commit.
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_cmds.h"
#include "hsm/soft.h"
#include "internal/cluster/cluster.h"
#include "internal/db/db_test_util.h"
#include "internal/http/client.h"
#include "internal/http/testutil.h"
#include "internal/testing/scratch.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"
#include "kms/protobuf/request.pb.h"
#include "kms/protobuf/response.pb.h"
#include "server.h"
#include "server_testing.h"

namespace quarn {
namespace {

namespace cmds = kms::cmds;
namespace pb = ::zorva::kms;
using http::testing::MakeCert;
using http::testing::TestCert;

using test_support::FreePort;

// Polls pred about every 20 ms for up to 30 s and returns as soon as it holds. The last call after
// the loop gives a condition that came true during the final sleep one more chance. pred runs on
// the calling thread, so a lambda may capture the test's locals by reference.
bool Eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A client identity with its certificate.
struct Caller {
  // Presented in the TLS handshake by Do, so it decides who the server takes the caller for.
  std::shared_ptr<const http::Certificate> cert;
  // Belongs to cert: New takes both from one MakeCert result. The tests write it into requests and
  // compare it with answers such as createdby.
  mtls::Identity ident;
  mtls::Identity id() const { return ident; }
  static Caller New(const std::string& name) {
    TestCert c = MakeCert("EC", name);
    return Caller{c.cert, c.id};
  }
};

// A sealing backend under another backend's key material, with a name of
// its own and a Seal that can be made to fail.
class WrappedHSM final : public hsm::HSM {
 public:
  // inner may be shared with other backends, so two wrappers can stand over the same key under
  // different names.
  WrappedHSM(std::string name, std::shared_ptr<hsm::HSM> inner, bool fail_seal = false)
      : name_(std::move(name)), inner_(std::move(inner)), fail_seal_(fail_seal) {}
  // Leaves inner_ open, because other nodes of the same test may still be using the same object.
  Error Close() override { return Error(); }
  // The tests add and remove sealed entries by this name, so a software key can take the place of
  // a Vault backend without a Vault server.
  std::string Name() const override { return name_; }
  Result<mtls::PrivateKey> PrivateKey(const Context& ctx, std::span<const uint8_t> context) override {
    return inner_->PrivateKey(ctx, context);
  }
  Result<std::string> Seal(const Context& ctx, std::span<const uint8_t> plaintext) override {
    // Refuses before inner_ is reached. Unseal has no such switch, so a wrapper that cannot seal
    // can still open what inner_ sealed.
    if (fail_seal_) return Error::New("wrapped: sealing refused");
    return inner_->Seal(ctx, plaintext);
  }
  Result<SecretBuffer> Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) override {
    return inner_->Unseal(ctx, ciphertext);
  }

 private:
  std::string name_;
  std::shared_ptr<hsm::HSM> inner_;
  bool fail_seal_;
};

// A status of 0 means that no HTTP response arrived: Do returns a default Reply after a failed
// request, and a comparison with 200 then fails.
struct Reply {
  int status = 0;
  std::string body;
  // Reads the body as a protobuf error and falls back to the raw text when it does not parse. An
  // empty body parses as an empty message, so it yields an empty string.
  std::string Message() const {
    pb::ErrResponse e;
    return e.ParseFromString(body) ? e.message() : body;
  }
};

// One command of a batch.
struct Cmd {
  // Written by Body as the first two bytes of the frame.
  cmds::Command code;
  std::string msg;  // the encoded request message
  template <typename M>
  Cmd(cmds::Command c, const M& m) : code(c), msg(m.SerializeAsString()) {}
};

// A request body: the frames of the batch back to back.
std::string Body(const std::vector<Cmd>& batch) {
  // Each frame is a 2-byte code and a 4-byte length, both with the high byte first, followed by
  // the message. Code 209 with a 5-byte message starts 00 D1 00 00 00 05. An empty batch gives an
  // empty body.
  std::string body;
  for (const Cmd& c : batch) {
    uint16_t code = c.code.code();
    uint32_t n = static_cast<uint32_t>(c.msg.size());
    body.push_back(static_cast<char>(code >> 8));
    body.push_back(static_cast<char>(code));
    // Shifts of 24, 16, 8 and 0 put out the high byte first: a length of 300 becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>(n >> shift));
    body += c.msg;
  }
  return body;
}

// Runs one server on a thread of its own for as long as the object lives. The constructor returns
// without waiting for the server to come up, so callers poll started() before they use it.
class Node {
 public:
  Node(const std::string& dir, uint16_t port, const TestCert& cert, const mtls::Identity& admin,
       std::vector<std::shared_ptr<hsm::HSM>> hsms)
      : port_(port) {
    // Must be the address that the cluster file gives for this node; StartCluster takes both from
    // the same port.
    srv_.Addr = cluster::Addr("127.0.0.1", std::to_string(port));
    // The directory in which StartCluster has already written cluster.json.
    srv_.Path = dir;
    srv_.Admin = admin;
    srv_.HSMs = std::move(hsms);
    http::ServerTlsConfig tc;
    // The nodes of a test share this certificate, and Do trusts its PEM as the CA.
    tc.certificate = cert.cert;
    srv_.TLS = tc;
    // The election timeout is four heartbeats long, so a late heartbeat need not cost the leader
    // its role, while an election still fits many times into the 30 s that Eventually allows.
    srv_.HeartbeatInterval = Duration::Milliseconds(100);
    srv_.ElectionTimeout = Duration::Milliseconds(400);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // Started in the constructor body as the last step: srv_ is filled in by then, and result_,
    // which is declared after thread_, already exists. The lambda takes its own copy of the
    // context because the local one ends with the constructor.
    thread_ = std::thread([this, ctx = ctx] { result_ = srv_.Start(ctx, srv_.Addr.String()); });
  }
  ~Node() {
    // Cancelling has to come before the join, or the join would wait on a server that nobody told
    // to stop. The members are destroyed after this body, so srv_ outlives the thread that uses
    // it.
    cancel_();
    thread_.join();
  }
  Server& srv() { return srv_; }
  // path has to begin with a slash, as it follows the port directly.
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The host:port form that requests name a node by, and that the server uses in its error
  // messages.
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // started() is tested first, so State is asked of a running server and a node still coming up
  // just counts as not leading.
  bool Leads() { return srv_.started() && srv_.State().Role == "Leader"; }

 private:
  Server srv_;
  uint16_t port_;
  CancelFunc cancel_;
  std::thread thread_;
  Error result_;
};

// A test calls StartCluster, sends batches with Post and decodes successful replies with Frames.
// GoogleTest builds a new fixture for each test, so no cluster state passes from one test to the
// next.
class CommandsHTTPSTest : public ::testing::Test {
 protected:
  CommandsHTTPSTest()
      : cert_(MakeCert("EC")),
        admin_(Caller::New("admin")),
        user_(Caller::New("user")),
        soft_(servertest::SoftHSM()) {}

  // Nodes that start as one membership of all of them; node i is
  // configured with hsms_for(i), or hsms_ without it.
  std::function<std::vector<std::shared_ptr<hsm::HSM>>(size_t)> hsms_for;
  // hsms_for has to be set before this call, since the nodes get their backends here. The function
  // must return void because the ASSERT macros leave it with a plain return.
  void StartCluster(size_t n) {
    std::vector<uint16_t> ports;
    cluster::Cluster::Map members;
    // All ports are chosen before the first node starts, because each node's cluster file lists
    // the whole membership.
    for (size_t i = 0; i < n; ++i) {
      ports.push_back(FreePort());
      // Member ids are the indexes into nodes_: three nodes get ids 0, 1 and 2.
      members[static_cast<int>(i)] = cluster::Addr("127.0.0.1", std::to_string(ports.back()));
    }
    for (size_t i = 0; i < n; ++i) {
      dirs_.push_back(std::make_unique<db::dbtest::TempDir>());
      std::string dir = dirs_.back()->File("node");
      std::filesystem::create_directories(dir);
      // WriteCluster returns an Error that is true on failure, hence ASSERT_FALSE. The file has to
      // be in place before the Node below starts its server on this directory.
      ASSERT_FALSE(cluster::WriteCluster(dir + "/cluster.json", cluster::Cluster(members)));
      nodes_.push_back(
          std::make_unique<Node>(dir, ports[i], cert_, admin_.id(), hsms_for ? hsms_for(i) : hsms_));
    }
    // Waits in stages: all servers up, one of them leading, and all of them naming it as leader.
    ASSERT_TRUE(Eventually([&] {
      for (auto& node : nodes_) {
        if (!node->srv().started()) return false;
      }
      int leader = Leader();
      if (leader < 0) return false;
      // Every follower has heard from the leader.
      for (auto& node : nodes_) {
        // A follower that does not know the leader yet has nowhere to forward a write, so without
        // this check the first write of a test would race the election.
        if (node->srv().State().LeaderID != nodes_[leader]->srv().State().ID) return false;
      }
      return true;
    })) << "no leader elected";
  }
  // The index of the first node that reports itself leader, or -1 when none does. It is a
  // snapshot: the tests read it once after StartCluster and choose their followers from it.
  int Leader() {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i]->Leads()) return static_cast<int>(i);
    }
    return -1;
  }

  // The path selects the scope: /v1/kms for commands on the cluster and its enclaves, /v1/kms/e
  // for commands inside enclave e. The node is the one that receives the request, leader or not.
  Reply Post(Node& node, const std::string& path, const std::vector<Cmd>& batch,
             const Caller& as) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = node.url(path);
    req.body = Body(batch);
    // With the binary type, errors come back as the protobuf message that Reply::Message parses.
    // The Curl test shows another content type getting its error as JSON.
    req.header.Set("Content-Type", "application/octet-stream");
    req.header.Set("Accept", "application/octet-stream");
    return Do(as, std::move(req));
  }
  // Builds a new client for each request, so a connection opened with one caller's certificate is
  // not reused for another caller.
  Reply Do(const Caller& as, http::ClientRequest req) {
    http::ClientConfig cc;
    // The servers' own test certificate serves as the trust root.
    cc.tls.ca_pem = cert_.pem;
    cc.tls.certificate = as.cert;
    auto client = http::Client::New(std::move(cc));
    EXPECT_TRUE(client.ok());
    auto resp = (*client)->Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    // The failure is already recorded above; the empty Reply lets the test go on to its own status
    // check.
    if (!resp.ok()) return {};
    return Reply{(*resp)->status(), *(*resp)->ReadAll()};
  }
  // The frames of a successful batch reply.
  template <typename M>
  static std::vector<M> Frames(const Reply& r, cmds::Command code) {
    // A failed check does not stop the decoding, so callers also assert the number of frames
    // before they index the result.
    EXPECT_EQ(r.status, 200) << r.Message();
    std::vector<M> out;
    // A view into r.body without a copy; it is used only within this call, while the messages
    // returned are objects of their own.
    std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
    // DecodePB consumes one frame and returns what follows it, so a reply to three commands takes
    // three rounds. The same code is expected for all of them, so a batch of mixed reads cannot be
    // decoded here.
    while (!rest.empty()) {
      M m;
      auto next = cmds::DecodePB(rest, code, &m);
      EXPECT_TRUE(next.ok()) << next.error().message();
      // Without a remainder there is no place to resume. The messages decoded so far are returned,
      // and the caller's size check shows the gap.
      if (!next.ok()) break;
      rest = *next;
      out.push_back(std::move(m));
    }
    return out;
  }

  TestCert cert_;
  // The nodes are configured with admin_ as their administrator. user_ has no rights until a test
  // creates an identity for it in an enclave.
  Caller admin_, user_;
  std::shared_ptr<hsm::HSM> soft_;
  // Initialised from soft_, which therefore has to be declared above it. By default the nodes of a
  // cluster all get this one object.
  std::vector<std::shared_ptr<hsm::HSM>> hsms_{soft_};
  std::vector<std::unique_ptr<db::dbtest::TempDir>> dirs_;
  // Declared last so that it is destroyed first: the server threads are joined while the
  // directories and backends they use still exist.
  std::vector<std::unique_ptr<Node>> nodes_;
};

pb::CreateEnclaveRequest EnclaveReq(const std::string& name) {
  pb::CreateEnclaveRequest r;
  r.set_name(name);
  return r;
}
// Leaves the key type unset, so the server chooses it.
pb::CreateKeyRequest KeyReq(const std::string& name) {
  pb::CreateKeyRequest r;
  r.set_name(name);
  return r;
}
pb::EncryptRequest EncryptReq(const std::string& name, const std::string& plaintext) {
  pb::EncryptRequest r;
  r.set_name(name);
  r.set_plaintext(plaintext);
  return r;
}

// The decryption of what key `name` encrypted into `enc`.
pb::DecryptRequest DecryptReq(const std::string& name, const pb::EncryptResponse& enc) {
  pb::DecryptRequest r;
  r.set_name(name);
  // The version that encrypted the text goes back with it, so the server can pick the same key
  // from the ring.
  r.set_version(enc.version());
  r.set_ciphertext(enc.ciphertext());
  return r;
}

// Follows one enclave through key use, policy and identity checks on a single node; later steps
// rely on the keys made by the earlier ones.
TEST_F(CommandsHTTPSTest, OneNode) {
  StartCluster(1);
  Node& node = *nodes_[0];
  ASSERT_EQ(Post(node, "/v1/kms", {Cmd(cmds::kEnclaveCreate, EnclaveReq("e"))}, admin_).status, 200);
  Reply created = Post(node, "/v1/kms/e", {Cmd(cmds::kKeyCreate, KeyReq("app-1"))}, admin_);
  ASSERT_EQ(created.status, 200) << created.Message();
  EXPECT_TRUE(created.body.empty()) << "a write adds no frame";
  // A second key whose name does not match app-*, needed for the refusal further down.
  ASSERT_EQ(Post(node, "/v1/kms/e", {Cmd(cmds::kKeyCreate, KeyReq("db"))}, admin_).status, 200);

  // Three encryptions, three frames in command order.
  Reply enc = Post(node, "/v1/kms/e",
                   {Cmd(cmds::kKeyEncrypt, EncryptReq("app-1", "one")),
                    Cmd(cmds::kKeyEncrypt, EncryptReq("app-1", "two")),
                    Cmd(cmds::kKeyEncrypt, EncryptReq("db", "three"))},
                   admin_);
  auto frames = Frames<pb::EncryptResponse>(enc, cmds::kKeyEncrypt);
  ASSERT_EQ(frames.size(), 3u);
  // frames[2] answers the third command, the one with key db. That it decrypts to "three" shows
  // that replies keep the order of the commands.
  auto plain = Frames<pb::DecryptResponse>(
      Post(node, "/v1/kms/e", {Cmd(cmds::kKeyDecrypt, DecryptReq("db", frames[2]))}, admin_), cmds::kKeyDecrypt);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].plaintext(), "three");

  // The command has a code but this server does not serve it: the answer is a 400 that names the
  // code in decimal.
  pb::KeyStatusRequest lv;
  lv.set_name("app-1");
  Reply versions = Post(node, "/v1/kms/e", {Cmd(cmds::kKeyListVersions, lv)}, admin_);
  EXPECT_EQ(versions.status, 400);
  EXPECT_EQ(versions.Message(), "command '209' not supported");

  // A User whose policy allows encryption with app-* keys only.
  pb::CreateIdentityRequest id;
  id.set_identity(user_.id().String());
  id.set_privilege("User");
  ASSERT_EQ(Post(node, "/v1/kms/e", {Cmd(cmds::kIdentityCreate, id)}, admin_).status, 200);
  pb::CreatePolicyRequest policy;
  // The rule that follows is made by operator[], which inserts a missing entry into a protobuf
  // map: it adds the pattern app-* under KEY:ENCRYPT, with a default value.
  policy.set_name("apps");
  (*(*policy.mutable_allow())["KEY:ENCRYPT"].mutable_rules())["app-*"];
  ASSERT_EQ(Post(node, "/v1/kms/e", {Cmd(cmds::kPolicyCreate, policy)}, admin_).status, 200);
  // Comes after the policy and the identity have been created, since it refers to both.
  pb::AssignPolicyRequest assign;
  assign.set_policy("apps");
  assign.set_identity(user_.id().String());
  Reply assigned = Post(node, "/v1/kms/e", {Cmd(cmds::kPolicyAssign, assign)}, admin_);
  ASSERT_EQ(assigned.status, 200) << assigned.Message();
  // The same user and command with two keys: app-1 matches app-* and gets 200, db matches no allow
  // rule and gets 403.
  EXPECT_EQ(Post(node, "/v1/kms/e", {Cmd(cmds::kKeyEncrypt, EncryptReq("app-1", "x"))}, user_).status, 200);
  Reply denied = Post(node, "/v1/kms/e", {Cmd(cmds::kKeyEncrypt, EncryptReq("db", "x"))}, user_);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.Message(), "access denied: insufficient permissions");
  // The policy allows encryption alone, yet the user can read the status of its own identity.
  pb::IdentityRequest self;
  self.set_identity(user_.id().String());
  auto me = Frames<pb::IdentityResponse>(Post(node, "/v1/kms/e", {Cmd(cmds::kIdentityStatus, self)}, user_),
                                         cmds::kIdentityStatus);
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].policy(), "apps");

  pb::ClusterStatusRequest cs;
  auto status = Frames<pb::ClusterStatusResponse>(Post(node, "/v1/kms", {Cmd(cmds::kClusterStatus, cs)}, admin_),
                                                  cmds::kClusterStatus);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].nodesup_size(), 1);
  EXPECT_EQ(status[0].nodesdown_size(), 0);

  // The node's one configured backend is also the one in use, so its entry cannot be taken away.
  pb::RemoveHSMRequest rm;
  rm.set_name(soft_->Name());
  Reply active = Post(node, "/v1/kms", {Cmd(cmds::kClusterRemoveHSM, rm)}, admin_);
  EXPECT_EQ(active.status, 400);
  EXPECT_EQ(active.Message(), "cannot remove currently active HSM");
}

// The administrator is refused like the ordinary user: admin rights over the commands do not open
// the routes that nodes use among themselves.
TEST_F(CommandsHTTPSTest, PeerRoutesRefuseEveryoneElse) {
  StartCluster(1);
  for (const auto* who : {&admin_, &user_}) {
    http::ClientRequest req;
    // Built by hand because Post sends a batch, while this route is read with a plain GET.
    req.method = "GET";
    req.url = nodes_[0]->url("/v1/rpc/status");
    req.header.Set("Accept", "application/octet-stream");
    Reply r = Do(*who, std::move(req));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Message(), "access denied: insufficient permissions");
  }
}

// Sends its writes to a follower and then reads from the members, which proves both forwarding and
// replication.
TEST_F(CommandsHTTPSTest, ThreeNodesForwardAndReplicate) {
  StartCluster(3);
  const int leader = Leader();
  // Steps of 1 and 2 modulo 3 reach the two nodes that do not lead: with leader 2 they are nodes 0
  // and 1.
  Node& follower = *nodes_[(leader + 1) % 3];
  Node& other = *nodes_[(leader + 2) % 3];

  // Writes sent to a follower reach the leader and every member.
  Reply created = Post(follower, "/v1/kms", {Cmd(cmds::kEnclaveCreate, EnclaveReq("e"))}, admin_);
  ASSERT_EQ(created.status, 200) << created.Message();
  ASSERT_EQ(Post(follower, "/v1/kms/e", {Cmd(cmds::kKeyCreate, KeyReq("k"))}, admin_).status, 200);

  pb::EnclaveStatusRequest es;
  es.set_name("e");
  // Reads each member once without polling: the test requires a write to have reached them all by
  // the time its 200 arrives.
  for (auto& node : nodes_) {
    auto st = Frames<pb::EnclaveStatusResponse>(Post(*node, "/v1/kms", {Cmd(cmds::kEnclaveStatus, es)}, admin_),
                                                cmds::kEnclaveStatus);
    ASSERT_EQ(st.size(), 1u);
    // The creator is the admin who sent the request, not the follower that forwarded it, so the
    // caller's identity has to survive forwarding.
    EXPECT_EQ(st[0].createdby(), admin_.id().String());
  }

  // A ciphertext made on one node decrypts on another: the key ring is
  // the same on every member.
  auto enc = Frames<pb::EncryptResponse>(
      Post(follower, "/v1/kms/e", {Cmd(cmds::kKeyEncrypt, EncryptReq("k", "across"))}, admin_),
      cmds::kKeyEncrypt);
  ASSERT_EQ(enc.size(), 1u);
  // Sent to the node that did not do the encryption.
  auto plain = Frames<pb::DecryptResponse>(
      Post(other, "/v1/kms/e", {Cmd(cmds::kKeyDecrypt, DecryptReq("k", enc[0]))}, admin_), cmds::kKeyDecrypt);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].plaintext(), "across");

  pb::ClusterStatusRequest cs;
  auto status = Frames<pb::ClusterStatusResponse>(
      Post(follower, "/v1/kms", {Cmd(cmds::kClusterStatus, cs)}, admin_), cmds::kClusterStatus);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].nodesup_size(), 3);
  EXPECT_EQ(status[0].nodesdown_size(), 0);

  // EDIT is refused while the cluster has a leader.
  pb::EditClusterRequest edit;
  // Id 2 is a real member here, so the refusal is about the leader and not about an unknown id.
  edit.add_removeids(2);
  Reply refused = Post(follower, "/v1/kms", {Cmd(cmds::kClusterEdit, edit)}, admin_);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Message(), "cluster has a leader");

}

// Runs three nodes with two backends each, of which the third node can seal with one, and checks
// how removing and adding sealed entries treats such an uneven cluster.
TEST_F(CommandsHTTPSTest, ThreeNodesPoliciesIdentitiesAndSealingBackends) {
  auto vault_key = servertest::SoftHSM();
  auto vault = std::make_shared<WrappedHSM>("hsm:hashicorp:vault", vault_key);
  // The third node cannot seal with the software key: it keeps the
  // Vault entry alone.
  auto unsealable = std::make_shared<WrappedHSM>(soft_->Name(), soft_, /*fail_seal=*/true);
  // Captures locals by reference, which holds because StartCluster makes its calls to it before it
  // returns. The nodes keep shared pointers, so the backends outlive this test body.
  hsms_for = [&](size_t i) -> std::vector<std::shared_ptr<hsm::HSM>> {
    if (i == 2) return {unsealable, vault};
    return {soft_, vault};
  };
  StartCluster(3);
  const int leader = Leader();
  // Picks node 1 when node 0 leads and node 0 otherwise, so the follower is never the third node.
  // The third node may itself be the leader.
  Node& follower = *nodes_[leader == 0 ? 1 : 0];
  Node& third = *nodes_[2];

  ASSERT_EQ(Post(follower, "/v1/kms", {Cmd(cmds::kEnclaveCreate, EnclaveReq("e"))}, admin_).status, 200);
  pb::CreatePolicyRequest policy;
  policy.set_name("readers");
  (*(*policy.mutable_allow())["KEY:STATUS"].mutable_rules())["*"];
  ASSERT_EQ(Post(follower, "/v1/kms/e", {Cmd(cmds::kPolicyCreate, policy)}, admin_).status, 200);
  // No privilege is given; the listings below expect the number 3 for such an identity.
  pb::CreateIdentityRequest id;
  id.set_identity(user_.id().String());
  ASSERT_EQ(Post(follower, "/v1/kms/e", {Cmd(cmds::kIdentityCreate, id)}, admin_).status, 200);
  pb::ImportKeyRequest imp;
  imp.set_name("imported");
  // 32 bytes, the length of an AES-256 key.
  imp.set_key(std::string(32, 'k'));
  imp.set_type("AES256");
  Reply imported = Post(follower, "/v1/kms/e", {Cmd(cmds::kKeyImport, imp)}, admin_);
  ASSERT_EQ(imported.status, 200) << imported.Message();

  pb::ListRequest list;
  // Exactly one policy, identity and key are expected on each node. The configured administrator
  // does not appear among the listed identities.
  for (auto& node : nodes_) {
    auto policies = Frames<pb::ListPoliciesResponse>(
        Post(*node, "/v1/kms/e", {Cmd(cmds::kPolicyList, list)}, admin_), cmds::kPolicyList);
    ASSERT_EQ(policies.size(), 1u);
    ASSERT_EQ(policies[0].policies_size(), 1);
    EXPECT_EQ(policies[0].policies(0).name(), "readers");
    auto ids = Frames<pb::ListIdentitiesResponse>(
        Post(*node, "/v1/kms/e", {Cmd(cmds::kIdentityList, list)}, admin_), cmds::kIdentityList);
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(ids[0].identities_size(), 1);
    EXPECT_EQ(ids[0].identities(0).privilege(), 3u);
    auto keys = Frames<pb::ListKeysResponse>(Post(*node, "/v1/kms/e", {Cmd(cmds::kKeyList, list)}, admin_),
                                             cmds::kKeyList);
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_EQ(keys[0].keys_size(), 1);
    EXPECT_EQ(keys[0].keys(0).type(), "AES256");
  }

  // The third node holds only the Vault entry: removing it anywhere is
  // refused before the cluster commits anything.
  pb::RemoveHSMRequest rm;
  rm.set_name("hsm:hashicorp:vault");
  // The answer must not depend on which node receives the request: both name the third node as the
  // one that would lose its last entry.
  for (Node* node : {&follower, &third}) {
    Reply refused = Post(*node, "/v1/kms", {Cmd(cmds::kClusterRemoveHSM, rm)}, admin_);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.Message(), "cannot remove last sealed root encryption key entry on " + third.addr());
  }
  // Read after the refused attempts, so the increase checked below comes from the accepted removal
  // alone.
  const uint64_t before = follower.srv().State().Commit;

  // Removing the software entry leaves every node one entry.
  rm.set_name(soft_->Name());
  // Succeeds although the third node has no software entry to remove.
  Reply removed = Post(follower, "/v1/kms", {Cmd(cmds::kClusterRemoveHSM, rm)}, admin_);
  ASSERT_EQ(removed.status, 200) << removed.Message();
  // The removal is one commit for the whole cluster, and the follower has applied it before it
  // answers.
  EXPECT_EQ(follower.srv().State().Commit, before + 1);
  pb::ClusterStatusRequest cs;
  auto status = Frames<pb::ClusterStatusResponse>(Post(third, "/v1/kms", {Cmd(cmds::kClusterStatus, cs)}, admin_),
                                                  cmds::kClusterStatus);
  ASSERT_EQ(status.size(), 1u);
  ASSERT_EQ(status[0].nodesup_size(), 3);
  // The map is keyed by node id, and all three members must list the Vault entry and nothing else.
  for (const auto& [node_id, st] : status[0].nodesup()) {
    EXPECT_EQ(std::vector<std::string>(st.hsms().begin(), st.hsms().end()),
              std::vector<std::string>{"hsm:hashicorp:vault"})
        << "node " << node_id;
  }

  // And sealing it again reaches every node.
  pb::AddHSMRequest add;
  // The third node's software backend still refuses to seal, yet the request as a whole is
  // expected to succeed.
  add.set_name(soft_->Name());
  Reply added = Post(follower, "/v1/kms", {Cmd(cmds::kClusterAddHSM, add)}, admin_);
  ASSERT_EQ(added.status, 200) << added.Message();
  // Repeating the request finds the entry in place and is refused as a conflict.
  Reply again = Post(follower, "/v1/kms", {Cmd(cmds::kClusterAddHSM, add)}, admin_);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Message(), "sealed root encryption key entry already exists for HSM");
}

// A member removed through a follower leaves every membership, and its
// server closes (it raises its node-removed signal just before it closes).
TEST_F(CommandsHTTPSTest, RemovedMemberLeavesAndCloses) {
  StartCluster(3);
  const int leader = Leader();
  Node& follower = *nodes_[(leader + 1) % 3];
  Node& other = *nodes_[(leader + 2) % 3];
  pb::ClusterStatusRequest cs;
  std::vector<pb::ClusterStatusResponse> status;
  pb::RemoveClusterNodeRequest remove;
  // The member is named by address, not by its id.
  remove.set_host(other.addr());
  Reply removed = Post(follower, "/v1/kms", {Cmd(cmds::kClusterRemoveNode, remove)}, admin_);
  ASSERT_EQ(removed.status, 200) << removed.Message();
  // The reply to the removal may arrive before the removed server has finished closing, so its
  // state is polled.
  EXPECT_TRUE(Eventually([&] { return !other.srv().started(); })) << "the removed node still serves";
  status = Frames<pb::ClusterStatusResponse>(Post(follower, "/v1/kms", {Cmd(cmds::kClusterStatus, cs)}, admin_),
                                             cmds::kClusterStatus);
  ASSERT_EQ(status.size(), 1u);
  // Two nodes up and none down: the removed node has left the membership and is not merely counted
  // as unreachable.
  EXPECT_EQ(status[0].nodesup_size(), 2);
  EXPECT_EQ(status[0].nodesdown_size(), 0);
  Reply again = Post(follower, "/v1/kms", {Cmd(cmds::kClusterRemoveNode, remove)}, admin_);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Message(), "node not part of the cluster");
}

// Every command that the one-node test above does not send, once, with the
// answer its handler gives.
TEST_F(CommandsHTTPSTest, EveryOtherCommandOnce) {
  StartCluster(1);
  Node& node = *nodes_[0];
  // Expects a 200 and hands back the reply, so that reads can pass it on to Frames.
  auto ok = [&](const std::string& path, const Cmd& cmd) {
    Reply r = Post(node, path, {cmd}, admin_);
    EXPECT_EQ(r.status, 200) << cmd.code.String() << ": " << r.Message();
    return r;
  };
  // Compares both status and message, since several causes can share one status code.
  auto fails = [&](const std::string& path, const Cmd& cmd, int status, const std::string& message) {
    Reply r = Post(node, path, {cmd}, admin_);
    EXPECT_EQ(r.status, status) << cmd.code.String();
    EXPECT_EQ(r.Message(), message) << cmd.code.String();
  };
  ok("/v1/kms", Cmd(cmds::kEnclaveCreate, EnclaveReq("e")));
  // Created to be deleted again: the list that follows must hold e alone.
  ok("/v1/kms", Cmd(cmds::kEnclaveCreate, EnclaveReq("gone")));
  pb::DeleteEnclaveRequest del_enclave;
  del_enclave.set_name("gone");
  ok("/v1/kms", Cmd(cmds::kEnclaveDelete, del_enclave));
  pb::ListRequest list;
  auto enclaves = Frames<pb::ListEnclavesResponse>(ok("/v1/kms", Cmd(cmds::kEnclaveList, list)), cmds::kEnclaveList);
  ASSERT_EQ(enclaves.size(), 1u);
  ASSERT_EQ(enclaves[0].enclaves_size(), 1);
  EXPECT_EQ(enclaves[0].enclaves(0).name(), "e");

  pb::ImportKeyRingRequest ring;
  ring.set_name("ring");
  // The versions leave a gap, and each key is its version number repeated over 32 bytes, so the
  // two keys differ.
  for (uint32_t v : {3u, 7u}) {
    auto* version = ring.add_versions();
    version->set_version(v);
    version->set_type("AES256");
    version->set_key(std::string(32, static_cast<char>(v)));
  }
  ok("/v1/kms/e", Cmd(cmds::kKeyImportRing, ring));
  pb::KeyStatusRequest status;
  status.set_name("ring");
  auto st = Frames<pb::KeyStatusResponse>(ok("/v1/kms/e", Cmd(cmds::kKeyStatus, status)), cmds::kKeyStatus);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].version(), 7u);
  // Version 5 lies between 3 and 7 and must not resolve to either. The earlier request left the
  // version unset and got the latest, 7.
  status.set_version(5);
  fails("/v1/kms/e", Cmd(cmds::kKeyStatus, status), 404, "key does not exist");

  pb::GenerateKeyRequest gen;
  gen.set_name("ring");
  // 1024 is the greatest length accepted; 1025 further down is refused.
  gen.set_length(1024);
  auto dk = Frames<pb::GenerateKeyResponse>(ok("/v1/kms/e", Cmd(cmds::kKeyGenerate, gen)), cmds::kKeyGenerate);
  ASSERT_EQ(dk.size(), 1u);
  EXPECT_EQ(dk[0].plaintext().size(), 1024u);
  EXPECT_EQ(dk[0].version(), 7u);
  gen.set_length(1025);
  fails("/v1/kms/e", Cmd(cmds::kKeyGenerate, gen), 400, "request key length too large");

  pb::MACRequest mac;
  mac.set_name("ring");
  mac.set_message("m");
  // The same message twice in one batch must give the same 32-byte value.
  auto sums = Frames<pb::MACResponse>(Post(node, "/v1/kms/e", {Cmd(cmds::kKeyMAC, mac), Cmd(cmds::kKeyMAC, mac)}, admin_),
                                      cmds::kKeyMAC);
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].mac().size(), 32u);
  EXPECT_EQ(sums[0].mac(), sums[1].mac());

  pb::DeleteKeyRequest del_key;
  del_key.set_name("ring");
  ok("/v1/kms/e", Cmd(cmds::kKeyDelete, del_key));  // the latest, 7
  // The request still carries version 5 from above. Zero asks for the latest version, which is 3
  // once 7 has been deleted.
  status.set_version(0);
  st = Frames<pb::KeyStatusResponse>(ok("/v1/kms/e", Cmd(cmds::kKeyStatus, status)), cmds::kKeyStatus);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].version(), 3u);

  pb::CreatePolicyRequest policy;
  policy.set_name("p");
  (*(*policy.mutable_deny())["KEY:DELETE"].mutable_rules())["*"];
  ok("/v1/kms/e", Cmd(cmds::kPolicyCreate, policy));
  pb::PolicyRequest get;
  get.set_name("p");
  auto got = Frames<pb::PolicyResponse>(ok("/v1/kms/e", Cmd(cmds::kPolicyGet, get)), cmds::kPolicyGet);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].deny().at("KEY:DELETE").rules().contains("*"));
  auto pst = Frames<pb::PolicyStatusResponse>(ok("/v1/kms/e", Cmd(cmds::kPolicyStatus, get)), cmds::kPolicyStatus);
  ASSERT_EQ(pst.size(), 1u);
  EXPECT_EQ(pst[0].createdby(), admin_.id().String());
  pb::DeletePolicyRequest del_policy;
  del_policy.set_name("p");
  ok("/v1/kms/e", Cmd(cmds::kPolicyDelete, del_policy));
  // The same lookup that succeeded above now has to fail, which shows that the delete took effect.
  fails("/v1/kms/e", Cmd(cmds::kPolicyGet, get), 404, "policy does not exist");

  pb::CreateIdentityRequest id;
  id.set_identity(user_.id().String());
  id.set_privilege("Admin");
  ok("/v1/kms/e", Cmd(cmds::kIdentityCreate, id));
  pb::IdentityRequest who;
  // No identity was created for admin_ in this enclave; the configured administrator is still
  // found there, with privilege 1.
  who.set_identity(admin_.id().String());
  auto admin = Frames<pb::IdentityResponse>(ok("/v1/kms/e", Cmd(cmds::kIdentityStatus, who)), cmds::kIdentityStatus);
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(admin[0].privilege(), 1u);
  pb::DeleteIdentityRequest del_id;
  del_id.set_identity(user_.id().String());
  ok("/v1/kms/e", Cmd(cmds::kIdentityDelete, del_id));
  // A second delete of the same identity is reported as missing and not accepted silently.
  fails("/v1/kms/e", Cmd(cmds::kIdentityDelete, del_id), 404, "identity does not exist");

  pb::AddHSMRequest add;
  // The node is configured with the software backend alone, so this name matches none of its
  // backends.
  add.set_name("hsm:fortanix:dsm");
  fails("/v1/kms", Cmd(cmds::kClusterAddHSM, add), 400, "no such HSM configured");
  pb::AddClusterNodeRequest node_req;
  // 99999 is above 65535, the highest port number, so the address cannot be valid.
  node_req.set_host("127.0.0.1:99999");
  fails("/v1/kms", Cmd(cmds::kClusterAddNode, node_req), 500, "invalid node addr");
  // Even an edit that changes nothing is refused while there is a leader.
  pb::EditClusterRequest edit;
  fails("/v1/kms", Cmd(cmds::kClusterEdit, edit), 409, "cluster has a leader");
}

// curl as the client: a batch posted with a client certificate from files,
// over HTTP/2, answered with frames; an error in JSON unless the request
// is binary.
TEST_F(CommandsHTTPSTest, Curl) {
  // A nonzero result means that curl cannot be run, and the test is skipped instead of failed.
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  StartCluster(1);
  db::dbtest::TempDir files;
  auto write = [&](const std::string& name, const std::string& data) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before curl can read it.
    std::ofstream(files.File(name), std::ios::binary) << data;
    return files.File(name);
  };
  std::string ca = write("ca.pem", cert_.pem);
  std::string cert, key;
  {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, admin_.cert->leaf());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which is not null-terminated: the length is
    // needed, and the text has to be written out before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    cert = write("admin.crt", std::string(data, static_cast<size_t>(n)));
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the key file is unencrypted and curl has no passphrase to ask for.
    PEM_write_bio_PrivateKey(bio, admin_.cert->key(), nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(bio, &data);
    key = write("admin.key", std::string(data, static_cast<size_t>(n)));
    BIO_free(bio);
  }
  const std::string binary = "-H 'Content-Type: application/octet-stream'";
  // Returns the status and HTTP version printed by curl, and the response body. "200 2" means
  // status 200 over HTTP/2.
  auto curl = [&](const std::string& path, const std::vector<Cmd>& batch, const std::string& headers) {
    std::string body = write("body", Body(batch));
    std::string out = files.File("out");
    // --data-binary sends the frames byte for byte, where plain -d would drop newlines. -o keeps
    // the body apart from the text that -w prints.
    std::string cmd = "curl -s --http2 --cacert " + ca + " --cert " + cert + " --key " + key + " " +
                      headers + " --data-binary @" + body +
                      " -o " + out + " -w '%{http_code} %{http_version}' " + nodes_[0]->url(path);
    std::string result;
    // If the pipe cannot be opened, result stays empty and the comparison with the expected status
    // fails.
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p)) result += buf;
    if (p) pclose(p);
    std::ifstream in(out, std::ios::binary);
    std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::make_pair(result, reply);
  };

  auto [created, empty] = curl("/v1/kms", {Cmd(cmds::kEnclaveCreate, EnclaveReq("e"))}, binary);
  EXPECT_EQ(created, "200 2");
  EXPECT_TRUE(empty.empty());

  pb::EnclaveStatusRequest es;
  es.set_name("e");
  auto [ok, frames] = curl("/v1/kms", {Cmd(cmds::kEnclaveStatus, es)}, binary);
  ASSERT_EQ(ok, "200 2");
  // Frames expects a Reply with its status; 200 was asserted just above.
  auto st = Frames<pb::EnclaveStatusResponse>(Reply{200, frames}, cmds::kEnclaveStatus);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].name(), "e");

  es.set_name("missing");
  // A content type other than the binary one, so the error arrives as JSON text and is compared as
  // a whole.
  auto [missing, json] = curl("/v1/kms", {Cmd(cmds::kEnclaveStatus, es)}, "-H 'Content-Type: application/x-kms-batch'");
  EXPECT_EQ(missing, "404 2");
  EXPECT_EQ(json, "{\"Message\":\"enclave does not exist\"}");
}

}  // namespace
}  // namespace quarn
