// A whole node on loopback: settings checks, start and close, the probes
// and the route table, the data directory's lock, the two TLS
// configurations and certificate reload.
#include "server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "hsm/hsm.h"
#include "hsm/soft.h"
#include "internal/cluster/client.h"
#include "internal/cluster/cluster.h"
#include "internal/http/client.h"
#include "internal/http/testutil.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"
#include "kms/protobuf/response.pb.h"
#include "server_testing.h"

namespace quarn {
namespace {

namespace cmds = kms::cmds;
using servertest::AddFrame;
using servertest::TempDir;

// A software key that answers under another backend's name and can be
// told to refuse its node-to-node key.
class NamedHSM final : public hsm::HSM {
 public:
  // The key is generated once per object, so every call on one object works with the same key. The
  // tests rely on this when they ask a backend again for a key the node has already derived and
  // compare the identities.
  NamedHSM(std::string name, bool fail_internode = false)
      : name_(std::move(name)), key_(*hsm::GenerateKey()), fail_internode_(fail_internode) {}
  Error Close() override { return Error(); }
  std::string Name() const override { return name_; }
  // An empty context asks for the administrator's key, a filled one for the node-to-node key. The
  // refusal looks at the context, so a backend built with `fail_internode` still supplies an
  // administrator key, and still seals and unseals.
  Result<mtls::PrivateKey> PrivateKey(const Context& ctx, std::span<const uint8_t> context) override {
    if (fail_internode_ && !context.empty()) return Error::New("refused");
    return key_.PrivateKey(ctx, context);
  }
  Result<std::string> Seal(const Context& ctx, std::span<const uint8_t> p) override { return key_.Seal(ctx, p); }
  Result<SecretBuffer> Unseal(const Context& ctx, std::span<const uint8_t> c) override {
    return key_.Unseal(ctx, c);
  }

 private:
  std::string name_;
  hsm::Key key_;
  bool fail_internode_;
};

// Views the constant's characters as bytes without copying them. It must be the same context the
// node passes, or the derived identity would not match the one in `peers()`.
std::span<const uint8_t> internodeContext() {
  return {reinterpret_cast<const uint8_t*>(hsm::kInternodeContext.data()), hsm::kInternodeContext.size()};
}

// A file that cannot be opened gives an empty string, not an error. A caller comparing two reads
// should first check that one is not empty, or two failed reads would pass as equal.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using servertest::Node;

// Each case supplies what the case before it lacked, so the expected messages also fix the order
// of the checks: address, path, HSM, TLS configuration, certificate. The third case, for example,
// has an address and a path and so must fail on the HSM.
TEST(ServerStart, SettingsAreCheckedFirst) {
  TempDir dir;
  auto cert = http::testing::MakeCert("EC");
  struct Case {
    std::function<void(Server&)> set;
    std::string want;
  } cases[] = {
      {[](Server&) {}, "kms: no server addr provided"},
      {[](Server& s) { s.Addr = cluster::Addr("127.0.0.1", "7373"); }, "kms: no DB path provided"},
      {[&](Server& s) {
         s.Addr = cluster::Addr("127.0.0.1", "7373");
         s.Path = dir.path().string();
       },
       "kms: no HSM provided"},
      {[&](Server& s) {
         s.Addr = cluster::Addr("127.0.0.1", "7373");
         s.Path = dir.path().string();
         s.HSMs = {servertest::SoftHSM()};
       },
       "kms: no TLS configuration provided"},
      {[&](Server& s) {
         s.Addr = cluster::Addr("127.0.0.1", "7373");
         s.Path = dir.path().string();
         s.HSMs = {servertest::SoftHSM()};
         // A TLS configuration that is present but has neither a certificate nor a callback that
         // supplies one, which is a different error from having no configuration.
         s.TLS = http::ServerTlsConfig{};
       },
       "kms: no server certificate provided"},
  };
  for (const Case& c : cases) {
    Server s;
    c.set(s);
    EXPECT_EQ(s.Start(Context::Background(), "127.0.0.1:0").message(), c.want);
  }
  // Nothing was created.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Close of a server that never started, twice.
  Server s;
  EXPECT_TRUE(s.Close().ok());
  EXPECT_TRUE(s.Close().ok());
}

// The election timeout is random, hence the 50 rounds and the half-open ranges. The width of a
// range is half the heartbeat: 250 ms for 500 ms, 500 ms for 1 s.
TEST(ServerStart, ConfigureTimeouts) {
  for (int i = 0; i < 50; ++i) {
    auto [hb, el] = Server::configureTimeouts(Duration(), Duration());
    EXPECT_EQ(hb, Duration::Milliseconds(500));
    EXPECT_GE(el, Duration::Milliseconds(1500));
    EXPECT_LT(el, Duration::Milliseconds(1750));
    // An election timeout equal to the heartbeat is too short and is raised to at least two
    // heartbeats, here 2 s.
    std::tie(hb, el) = Server::configureTimeouts(Duration::Seconds(1), Duration::Seconds(1));
    EXPECT_EQ(hb, Duration::Seconds(1));
    EXPECT_GE(el, Duration::Seconds(2));
    EXPECT_LT(el, Duration::Milliseconds(2500));
  }
  // A negative election timeout gets the default, as zero does. Half of a 1 ns heartbeat is 0 in
  // whole nanoseconds, which leaves no room for a random part, so the result can be compared
  // exactly.
  auto [hb, el] = Server::configureTimeouts(Duration::Nanoseconds(1), Duration::Nanoseconds(-5));
  EXPECT_EQ(hb, Duration::Nanoseconds(1));
  EXPECT_EQ(el, Duration::Milliseconds(1500));
}

// The steps build on each other: the version check needs the key created earlier, and the metrics
// and commit numbers near the end count the requests sent before them. Adding or removing a
// request here means adjusting those numbers.
TEST(ServerStart, ServesTheRouteTableAndCloses) {
  Node n;
  ASSERT_TRUE(n.Start().ok());
  http::Client& anon = n.client();

  // The probes answer without a client certificate.
  Node::Reply r = n.Do(anon, "GET", "/v1/health/live", "", false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(n.Do(anon, "GET", "/v1/health/ready", "", false).status, 200);
  EXPECT_EQ(n.Do(anon, "GET", "/v1/health/ready?write", "", false).status, 200);
  r = n.Do(anon, "GET", "/version", "", true);
  EXPECT_TRUE(r.status == 200 || r.status == 500) << r.status;
  // A 500 carries no version message, so the body is parsed only after a 200.
  if (r.status == 200) {
    zorva::kms::VersionResponse v;
    ASSERT_TRUE(v.ParseFromString(r.body));
    EXPECT_EQ(v.host(), n.address());
  }
  EXPECT_EQ(n.Do(anon, "GET", "/nope", "", false).body, "404 page not found\n");
  EXPECT_EQ(n.Do(anon, "GET", "/nope", "", false).status, 404);
  r = n.Do(anon, "GET", "/v1/debug/log", "", true);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Node::Message(r), "client certificate required: client has not sent any certificate during the TLS handshake");

  // The administrator's batches.
  http::Client& admin = n.admin();
  std::string body;
  AddFrame(&body, cmds::kEnclaveCreate, kms::CreateEnclaveRequest{.name = "e"});
  r = n.Do(admin, "POST", "/v1/kms", body);
  EXPECT_EQ(r.status, 200) << Node::Message(r);
  body.clear();
  AddFrame(&body, cmds::kKeyCreate, kms::CreateKeyRequest{.name = "k"});
  EXPECT_EQ(n.Do(admin, "POST", "/v1/kms/e", body).status, 200);
  body.clear();
  // Two frames in one request body. The server answers them in one reply, one response frame for
  // each command.
  for (int i = 0; i < 2; ++i) AddFrame(&body, cmds::kKeyGenerate, kms::GenerateKeyRequest{.name = "k"});
  r = n.Do(admin, "POST", "/v1/kms/e/below", body);  // a path below the enclave reaches the route
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Node::Message(r), "enclave name 'e/below' is too long or contains invalid characters");
  // The refused batch is sent again unchanged, now to the enclave itself.
  r = n.Do(admin, "POST", "/v1/kms/e", body);
  ASSERT_EQ(r.status, 200) << Node::Message(r);
  // `rest` is the part of the reply not yet decoded. DecodePB returns what follows the frame it
  // read, and the loop continues from there, so a missing second frame fails the decoding.
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
  for (int i = 0; i < 2; ++i) {
    zorva::kms::GenerateKeyResponse g;
    auto next = cmds::DecodePB(rest, cmds::kKeyGenerate, &g);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(g.plaintext().size(), 32u);
    rest = *next;
  }

  // A new version of the key is used at once: the cached ring went with
  // the commit that rotated it.
  std::string rotate;
  AddFrame(&rotate, cmds::kKeyCreate, kms::CreateKeyRequest{.name = "k", .add_version = true});
  ASSERT_EQ(n.Do(admin, "POST", "/v1/kms/e", rotate).status, 200);
  std::string one;
  AddFrame(&one, cmds::kKeyGenerate, kms::GenerateKeyRequest{.name = "k"});
  r = n.Do(admin, "POST", "/v1/kms/e", one);
  ASSERT_EQ(r.status, 200);
  {
    zorva::kms::GenerateKeyResponse g;
    ASSERT_TRUE(cmds::DecodePB(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.body.data()),
                                                        r.body.size()),
                               cmds::kKeyGenerate, &g)
                    .ok());
    // The key was created with version 1 and rotated once. A ring still cached from the two
    // earlier generate commands would answer with version 1.
    EXPECT_EQ(g.version(), 2u);
  }

  // Methods, with Allow.
  r = n.Do(admin, "GET", "/v1/kms/e");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header.Get("Allow"), "POST");
  EXPECT_EQ(n.Do(admin, "POST", "/v1/rpc/status").status, 405);
  // The administrator is no peer.
  r = n.Do(admin, "GET", "/v1/rpc/status");
  EXPECT_EQ(r.status, 403);
  r = n.Do(admin, "POST", "/v1/debug/restart");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(Node::Message(r), "restarting the server process not supported on linux");
  // A vote body above its limit.
  r = n.Do(admin, "POST", "/v1/rpc/vote", std::string(1001, 'x'));
  EXPECT_EQ(r.status, 413);

  // The metrics probe, with the requests counted so far.
  r = n.Do(anon, "GET", "/v1/health/metrics", "", false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
  // The five are the enclave creation, the key creation, the batch of two generate commands, the
  // rotation and the single generate command. A batch counts as one request, and paths with an
  // enclave name are counted under the route `/v1/kms`. The path below the enclave was answered
  // 400 and is not among them.
  EXPECT_NE(r.body.find("http_request_total{api=\"/v1/kms\",status=\"200\"} 5"), std::string::npos)
      << r.body.substr(0, 4000);
  EXPECT_NE(r.body.find("http_request_total{api=\"/v1/kms\",status=\"405\"} 1"), std::string::npos);
  // Requests that were answered count as neither cancelled nor timed out.
  EXPECT_NE(r.body.find("http_request_canceled_total{api=\"/v1/kms\"} 0"), std::string::npos);
  EXPECT_NE(r.body.find("http_request_timeout_total{api=\"/v1/kms\"} 0"), std::string::npos);
  EXPECT_NE(r.body.find("rpc_http_request_total{io=\"recv\",api=\"/v1/rpc/status\",status=\"403\"} 1"),
            std::string::npos);
  EXPECT_NE(r.body.find("net_conn_open{io=\"in\"}"), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("# EOF\n"));

  quarn::State st = n.srv.State();
  EXPECT_EQ(st.ID, 0);
  EXPECT_EQ(st.LeaderID, 0);
  EXPECT_EQ(st.Role, "Leader");
  // Three commands changed the state: creating the enclave, creating the key and adding its second
  // version. Generating data keys commits nothing.
  EXPECT_EQ(st.Commit, 3u);
  EXPECT_FALSE(st.ClusterID.empty());
  Result<kms::ServerStatusResponse> status = n.srv.status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->os, "linux");
  EXPECT_EQ(status->commit, 3u);
  EXPECT_EQ(status->hsms, std::vector<std::string>{"hsm:zorva:soft"});
  EXPECT_EQ(status->configured_hsms, std::vector<std::string>{"hsm:zorva:soft"});
  // The membership holds the configured `Addr`, not the port the listener was given, which is what
  // `address()` returns.
  EXPECT_EQ(status->nodes.at(0), "127.0.0.1:7373");

  // Close makes the pending Start return, and Wait collects its result. Closing once more
  // afterwards must still succeed.
  EXPECT_TRUE(n.srv.Close().ok());
  EXPECT_TRUE(n.Wait().ok());
  EXPECT_FALSE(n.srv.started());
  EXPECT_TRUE(n.srv.Close().ok());
}

// A single node can never reach a write quorum of two. It is therefore ready in general but not
// for writes. The `write` parameter counts by being present: with an empty value, without a value,
// and after another parameter.
TEST(ServerStart, ReadinessForWritesNeedsTheQuorum) {
  Node n;
  n.srv.MinWriteQuorum = 2;
  ASSERT_TRUE(n.Start().ok());
  http::Client& anon = n.client();
  EXPECT_EQ(n.Do(anon, "GET", "/v1/health/ready", "", false).status, 200);
  EXPECT_EQ(n.Do(anon, "GET", "/v1/health/ready?write=", "", false).status, 503);
  EXPECT_EQ(n.Do(anon, "GET", "/v1/health/ready?x=1&write", "", false).status, 503);
}

TEST(ServerStart, SecondServerOnTheSameFolderChangesNothing) {
  Node a;
  ASSERT_TRUE(a.Start().ok());
  const std::string membership = readFile(a.srv.Path + "/cluster.json");
  ASSERT_FALSE(membership.empty());

  Node b(a.srv.Path);
  // A different address from the first node's. If the second server wrote its own membership
  // before noticing the lock, the comparison of `cluster.json` below would show it.
  b.srv.Addr = cluster::Addr("127.0.0.1", "7374");
  Error err = b.Start();
  EXPECT_EQ(err.message(), "kms: data directory '" + a.srv.Path + "' is in use by another server");
  EXPECT_EQ(readFile(a.srv.Path + "/cluster.json"), membership);

  // The first node carries on.
  EXPECT_EQ(a.Do(a.admin(), "GET", "/v1/health/live", "", false).status, 200);
}

TEST(ServerStart, CloseEndsARequestThatOutlivesTheShutdownBound) {
  Node n;
  // Short enough that the open stream is sure to outlast it, so Close has to cut the request
  // instead of waiting for it to end.
  n.srv.ShutdownTimeout = Duration::Milliseconds(200);
  ASSERT_TRUE(n.Start().ok());
  // A log stream never ends on its own.
  http::ClientRequest req;
  req.url = n.url("/v1/debug/log");
  // Uses the client directly because `Node::Do` reads the whole body before it returns, and this
  // body has no end until the server closes.
  auto resp = n.admin().Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_EQ((*resp)->status(), 200);

  // Close runs on a thread of its own so that its duration can be checked: 10 s is far above the
  // 200 ms bound, which leaves room for a slow machine.
  auto closed = std::async(std::launch::async, [&] { return n.srv.Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  (void)closed.get();
  EXPECT_TRUE(n.Wait().ok());
  // The stream was cut: its body ends with an error or at once.
  char buf[256];
  for (;;) {
    Result<size_t> got = (*resp)->Read(buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
  }
  EXPECT_FALSE(n.srv.started());
}

TEST(ServerStart, EndOfTheClusterLoopClosesTheNode) {
  Node n;
  ASSERT_TRUE(n.Start().ok());
  // Ends the cluster loop from inside, with neither Close nor a cancelled context. Start must
  // notice it, shut the node down and return without an error.
  n.srv.state().Stop();
  EXPECT_TRUE(n.Wait().ok());
  EXPECT_FALSE(n.srv.started());

  // The folder is free again: the node starts anew on it.
  ASSERT_TRUE(n.Start().ok());
  EXPECT_EQ(n.Do(n.client(), "GET", "/v1/health/live", "", false).status, 200);
  // The third way to end a node: the context passed to Start is cancelled.
  n.Cancel();
  EXPECT_TRUE(n.Wait().ok());
}

TEST(ServerStart, AdministratorAndPeerKeysComeFromTheBackends) {
  // Must exist before the node starts, since the message checked below is logged while the node
  // derives its keys.
  servertest::LogCapture logs;
  auto soft = std::make_shared<NamedHSM>("hsm:zorva:soft");
  auto vault = std::make_shared<NamedHSM>("hsm:hashicorp:vault", /*fail_internode=*/true);
  Node n;
  n.srv.HSMs = {soft, vault};
  ASSERT_TRUE(n.Start().ok());
  // "hsm:hashicorp:vault" sorts first, whatever the order.
  EXPECT_EQ(n.srv.admin(), vault->PrivateKey(Context::Background(), {})->identity());
  // Two backends but one peer identity: the one that refuses its node-to-node key is logged and
  // left out, and the start goes on with the other.
  ASSERT_EQ(n.srv.peers().size(), 1u);
  mtls::PrivateKey peer = *soft->PrivateKey(Context::Background(), internodeContext());
  EXPECT_EQ(n.srv.peers()[0], peer.identity());
  EXPECT_TRUE(logs.Has("Failed to generate private key with HSM 'hsm:hashicorp:vault'"));

  // A peer that names its identity as the server name gets the internal
  // configuration and reaches the node-to-node routes.
  auto cert = cluster::generateCertificate(peer);
  ASSERT_TRUE(cert.ok());
  http::ClientConfig cc;
  // The name sent in the handshake selects the TLS configuration on the server, so the same
  // listener serves both public clients and peers.
  cc.tls.server_name = peer.identity().String();
  cc.tls.certificate = *cert;
  cc.tls.verify_peer = http::PinnedIdentities(std::make_shared<http::IdentitySet>(n.srv.peers()));
  auto peer_client = std::move(*http::Client::New(std::move(cc)));
  Node::Reply r = n.Do(*peer_client, "GET", "/v1/rpc/status");
  EXPECT_EQ(r.status, 200);
  zorva::kms::ServerStatusResponse st;
  ASSERT_TRUE(st.ParseFromString(r.body));
  EXPECT_EQ(st.role(), "Leader");

  // The same key under the public name is served the public certificate,
  // which the pinned peer check refuses.
  http::ClientConfig pub;
  pub.tls.certificate = *cert;
  pub.tls.verify_peer = http::PinnedIdentities(std::make_shared<http::IdentitySet>(n.srv.peers()));
  auto pub_client = std::move(*http::Client::New(std::move(pub)));
  http::ClientRequest req;
  req.url = n.url("/v1/rpc/status");
  // The refusal happens in the handshake, so there is no HTTP status to compare, just a failed
  // request. `Node::Do` would report that as a test failure.
  EXPECT_FALSE(pub_client->Do(Context::Background(), std::move(req)).ok());
}

TEST(ServerStart, ReloadedCertificateServesNewConnections) {
  auto first = http::testing::MakeCert("EC");
  auto second = http::testing::MakeCert("EC");
  // Atomic because the server's callback may load the certificate on another thread while the test
  // stores a new one.
  auto current = std::make_shared<std::atomic<std::shared_ptr<const http::Certificate>>>(first.cert);
  Node n;
  n.srv.TLS = http::ServerTlsConfig{
      .get_certificate = [current](std::string_view) { return current->load(); }};
  ASSERT_TRUE(n.Start().ok());

  auto connect = [&](const std::string& ca) {
    http::ClientConfig cc;
    cc.tls.ca_pem = ca;
    // Without a session cache each new connection makes a full handshake. A resumed TLS session
    // does not present the certificate again and would hide the change.
    cc.tls.session_cache_size = 0;
    return std::move(*http::Client::New(std::move(cc)));
  };
  // Returns 0 when no response came, for example after a failed handshake, so success and failure
  // can be compared in the same way.
  auto get = [&](http::Client& c) {
    http::ClientRequest req;
    req.url = n.url("/v1/health/live");
    auto resp = c.Do(Context::Background(), std::move(req));
    return resp.ok() ? (*resp)->status() : 0;
  };
  auto old_client = connect(first.pem);
  EXPECT_EQ(get(*old_client), 200);
  EXPECT_EQ(n.srv.certificateExpiry() > 0, true);

  current->store(second.cert);
  auto new_client = connect(second.pem);
  EXPECT_EQ(get(*new_client), 200);
  // The live connection carries on; a new one with the old trust fails.
  EXPECT_EQ(get(*old_client), 200);
  auto stale = connect(first.pem);
  // This client trusts the first certificate alone, but a new connection is now served the second,
  // so the handshake fails and `get` returns 0.
  EXPECT_EQ(get(*stale), 0);
}

TEST(ServerStart, CurlReachesTheProbesAndTheFramework) {
  Node n;
  ASSERT_TRUE(n.Start().ok());
  TempDir tmp;
  const std::string ca = (tmp.path() / "ca.pem").string();
  {
    // The inner scope closes the stream, and so flushes the PEM to disk, before curl reads the
    // file.
    std::ofstream out(ca);
    out << n.cert().pem;
  }
  // The command goes through a shell, so arguments with spaces or special characters need their
  // own quotes, as the `-w` formats below have.
  auto curl = [&](const std::string& args) {
    std::string cmd = "curl -s --cacert " + ca + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    pclose(p);
    return out;
  };
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{http_version}' " + n.url("/v1/health/live")), "200 2");
  EXPECT_EQ(curl("--http1.1 -o /dev/null -w '%{http_code} %{http_version}' " + n.url("/v1/health/ready")),
            "200 1.1");
  // (A GET: an HTTP/2 reply to a request whose body the route never reads
  // is sometimes lost by the engine, see the stream reset it sends.)
  EXPECT_EQ(curl(n.url("/v1/kms/e")),
            "{\"Message\":\"client certificate required: client has not sent any certificate during the TLS "
            "handshake\"}");
}

TEST(ServerInit, CreatesTheFolderAndTheMembership) {
  TempDir tmp;
  // None of the three levels exists yet, so Init has to create the parents as well.
  const std::string nested = (tmp.path() / "a" / "b" / "data").string();
  ASSERT_TRUE(Init(nested, "127.0.0.1", "7373").ok());
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  Result<cluster::Cluster> c = cluster::ReadCluster(nested + "/cluster.json");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Find(cluster::Addr("127.0.0.1", "7373")), 0);
  // On an existing folder it only reads the membership.
  ASSERT_TRUE(Init(nested, "127.0.0.1", "7373").ok());
  // Still one member: a second Init with the same address does not add the node again.
  EXPECT_EQ(cluster::ReadCluster(nested + "/cluster.json")->size(), 1u);
}

TEST(ServerSignals, RegisteredCallbacksRun) {
  Node n;
  // Atomic because the callback may run on another thread than the test's.
  std::atomic<int> added{0};
  n.srv.Register(SignalNodeAdded, [&] { added++; });
  n.srv.Register(5, [] { ADD_FAILURE() << "signal 5 is no signal"; });
  n.srv.raise(SignalNodeAdded);  // before the start: dropped
  ASSERT_TRUE(n.Start().ok());
  n.srv.raise(SignalNodeAdded);
  // Raising a signal does not wait for its callbacks, so the test polls, for at most 500 times 10
  // ms, or 5 s. The count of exactly 1 also shows that the signal raised before the start was not
  // kept and delivered later.
  for (int i = 0; i < 500 && added.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(added.load(), 1);
  n.srv.raise(static_cast<Signal>(5));
}

}  // namespace
}  // namespace quarn
