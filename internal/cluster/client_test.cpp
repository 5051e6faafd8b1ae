// The node-to-node client against a peer of its own making: pinned peer
// identities, a peer's refusals as API errors, capped replies, vote
// requests bounded by the election time-out, and the node certificate.
#include "internal/cluster/client.h"

#include <openssl/x509.h>

#include <functional>
#include <map>
#include <thread>

#include "internal/api/route.h"
#include "internal/cluster/cluster_testing.h"
#include "internal/http/server.h"
#include "internal/metrics/metrics.h"

namespace quarn::cluster::testing {
namespace {

namespace rpc = zorvasrv::kms::rpc;

// A peer whose routes the test writes; it presents a node certificate of
// `key` and accepts any client certificate.
class Peer {
 public:
  // Starts listening before the thread is created, so addr is ready and connections can be made as
  // soon as the constructor returns.
  explicit Peer(const mtls::PrivateKey& key) {
    http::ServerConfig sc;
    http::ServerTlsConfig tc;
    tc.certificate = *generateCertificate(key);
    sc.tls = *http::ServerTlsContext::New(std::move(tc));
    sc.handler = [this](http::Request& r, http::ResponseWriter& w) {
      auto it = routes.find(r.path());
      // A path without an entry gets a bare 404, which the Forward call in PeerRepliesAndRefusals
      // relies on.
      if (it == routes.end()) {
        w.WriteHeader(404);
        return;
      }
      api::Route route;
      route.max_body = -1;
      route.handler = api::HandlerFunc::New(it->second);
      route.ServeHTTP(w, r);
    };
    sc.error_log = [](std::string_view) {};
    sc.io_threads = 1;
    server_ = std::move(*http::Server::New(std::move(sc)));
    EXPECT_FALSE(server_->Listen("127.0.0.1:0"));
    std::string a = server_->address();
    addr = Addr("127.0.0.1", a.substr(a.rfind(':') + 1));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Peer() {
    (void)server_->Close();
    // A joinable std::thread must be joined before it is destroyed, or the program terminates. The
    // server is closed first so that Serve can return.
    thread_.join();
  }

  // Looked up on the server's thread for each request and not locked, so tests change it only
  // while no call is running.
  std::map<std::string, std::function<void(api::Request&)>> routes;
  Addr addr;

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Gives each test fresh keys and its own metrics, so the counters start from zero and exact values
// can be expected.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = SharedKeys::New();
    ASSERT_TRUE(k.ok());
    keys_ = *k;
    auto m = metrics::Metrics::New();
    ASSERT_TRUE(m.ok());
    metrics_ = std::move(*m);
  }
  // Looks for the text anywhere in the exposition, so a wanted line includes its labels and value.
  bool Exposes(const std::string& line) {
    std::string text = metrics_->Expose();
    return text.find(line) != std::string::npos;
  }
  // The clients hold a plain pointer to this object. They are locals of the test bodies and so are
  // gone before the fixture is destroyed.
  std::unique_ptr<metrics::Metrics> metrics_;
  // A failed build is reported and gives null. The peers accepted are the shared keys' own, so a
  // Peer made with keys_.internode passes the check.
  std::shared_ptr<Client> NewNodeClient(Duration election = Duration::Seconds(1)) {
    NodeClientConfig cfg;
    cfg.Metrics = metrics_.get();
    cfg.PrivateKey = keys_.internode;
    cfg.Peers = keys_.peers;
    cfg.ElectionTimeout = election;
    auto c = NewClient(std::move(cfg));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }
  SharedKeys keys_;
};

// The default time-out is zero, so zero and a negative value are both tried. The time-out is then
// made valid before the peers are cleared, so that the last refusal can come only from the empty
// set.
TEST_F(ClientTest, RefusesBadSettings) {
  NodeClientConfig cfg;
  cfg.PrivateKey = keys_.internode;
  cfg.Peers = keys_.peers;
  EXPECT_EQ(NewClient(cfg).error().message(), "cluster: election timeout must be positive");
  cfg.ElectionTimeout = Duration::Seconds(-1);
  EXPECT_EQ(NewClient(cfg).error().message(), "cluster: election timeout must be positive");
  cfg.ElectionTimeout = Duration::Seconds(1);
  cfg.Peers.clear();
  EXPECT_FALSE(NewClient(cfg).ok());
}

TEST_F(ClientTest, NodeCertificate) {
  auto cert = generateCertificate(keys_.internode);
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  X509* x = (*cert)->leaf();
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof(cn));
  EXPECT_EQ(std::string(cn), keys_.internode.identity().String());
  int days = 0, secs = 0;
  // ASN1_TIME_diff returns 1 on success and splits the span into days and seconds; 43800 hours
  // must come out as exactly 1825 days and 0 seconds.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 1825);
  EXPECT_EQ(secs, 0);
  // With a null time OpenSSL compares against the current time, and a result not above 0 means
  // that the start does not lie in the future.
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(x), nullptr), 0);
  EXPECT_EQ(*http::CertificateIdentity(x), keys_.internode.identity());

  auto many = Certificates({keys_.internode});
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->count(keys_.internode.identity().String()), 1u);
}

TEST_F(ClientTest, PeerRepliesAndRefusals) {
  Peer peer(keys_.internode);
  rpc::ReplicateRequest seen;
  // Runs on the peer's thread and fills seen, which the test reads after Replicate has returned.
  // It also checks the headers set by prepare and the server name set by NewClient.
  peer.routes[std::string(kPathReplicate)] = [&](api::Request& req) {
    EXPECT_EQ(req.header().Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(req.header().Get("Accept"), "application/octet-stream");
    EXPECT_EQ(req.tls().server_name, keys_.internode.identity().String());
    EXPECT_FALSE(req.ReadMessage(&seen));
    (void)req.Reply(200, "");
  };
  peer.routes[std::string(kPathVote)] = [](api::Request& req) {
    (void)req.Error(Error::WithStatus(409, "vote not granted: already voted"));
  };
  peer.routes[std::string(kPathStatus)] = [](api::Request& req) {
    (void)req.Error(Error::WithStatus(403, "access denied: insufficient permissions"));
  };
  auto client = NewNodeClient();
  rpc::ReplicateRequest r;
  r.set_nodeid(3);
  r.set_commit(9);
  r.set_change("change");
  EXPECT_FALSE(client->Replicate(Context::Background(), peer.addr, r));
  EXPECT_EQ(seen.commit(), 9u);
  EXPECT_EQ(seen.change(), "change");
  EXPECT_TRUE(Exposes("rpc_http_request_total{io=\"send\",api=\"/v1/rpc/replicate\",status=\"200\"} 1"))
      << metrics_->Expose();
  // Looked at after the first call, when exactly one connection has been dialled; it shows that
  // the metrics' dialer is in use.
  EXPECT_TRUE(Exposes("net_conn_total{io=\"out\"} 1")) << metrics_->Expose();

  ExpectAPIError(client->RequestVote(Context::Background(), peer.addr, rpc::VoteRequest()), 409,
                 "vote not granted: already voted");
  auto status = client->Status(Context::Background(), peer.addr);
  ASSERT_FALSE(status.ok());
  ExpectAPIError(status.error(), 403, "access denied: insufficient permissions");
  // No route: the reply's status with whatever message it carries.
  EXPECT_EQ(FindStatus(client->Forward(Context::Background(), peer.addr, rpc::ForwardRequest())).status(), 404);
}

// A status reply that announces more than the cap is refused unread.
TEST_F(ClientTest, StatusReplyIsCapped) {
  Peer peer(keys_.internode);
  peer.routes[std::string(kPathStatus)] = [](api::Request& req) {
    zorva::kms::ServerStatusResponse big;
    // The host alone is one byte over the cap, so the encoded message is larger still.
    big.set_host(std::string(kMaxStatusReply + 1, 'h'));
    req.content_type = api::EncodingBinary;
    (void)req.ReplyMessage(200, &big);
  };
  auto client = NewNodeClient();
  EXPECT_FALSE(client->Status(Context::Background(), peer.addr).ok());
  // Replaces the oversized reply with a small one and keeps the same client, to show that a
  // refused reply does not spoil later calls.
  peer.routes[std::string(kPathStatus)] = [](api::Request& req) {
    zorva::kms::ServerStatusResponse s;
    s.set_role("Leader");
    s.set_commit(12);
    (void)req.ReplyMessage(200, &s);
  };
  auto ok = client->Status(Context::Background(), peer.addr);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->commit(), 12u);
}

// A peer whose key is not one of the cluster's is refused in the handshake.
TEST_F(ClientTest, ForeignPeerIsRefused) {
  // A second, independent set of keys: the peer's certificate is well formed, but its identity is
  // not in the client's set.
  auto other = SharedKeys::New();
  ASSERT_TRUE(other.ok());
  Peer peer(other->internode);
  bool reached = false;
  peer.routes[std::string(kPathVote)] = [&](api::Request& req) {
    reached = true;
    (void)req.Reply(200, "");
  };
  auto client = NewNodeClient();
  Error err = client->RequestVote(Context::Background(), peer.addr, rpc::VoteRequest());
  ASSERT_TRUE(err);
  // Status 0 shows that the error is no API reply from the peer but a failure of the connection
  // itself, and the message names the identity that was refused.
  EXPECT_EQ(FindStatus(err).status(), 0) << err.message();
  EXPECT_NE(err.message().find("mtls: peer identity " + other->internode.identity().String() + " doesn't match"),
            std::string::npos)
      << err.message();
  // The request must not have got as far as the handler.
  EXPECT_FALSE(reached);
  EXPECT_TRUE(Exposes("rpc_http_request_total{io=\"send\",api=\"/v1/rpc/vote\",status=\"error\"} 1"))
      << metrics_->Expose();
}

// A vote that does not come within the election time-out is lost, however
// long the caller would wait.
TEST_F(ClientTest, VoteBoundedByElectionTimeout) {
  Peer peer(keys_.internode);
  Signal release;
  peer.routes[std::string(kPathVote)] = [&](api::Request& req) {
    // The handler holds its reply back for far longer than the 200 ms election time-out. The
    // background context has no deadline, so the limit set in RequestVote is what ends the call.
    release.WaitFor(Duration::Seconds(30));
    (void)req.Reply(200, "");
  };
  auto client = NewNodeClient(Duration::Milliseconds(200));
  Error err = client->RequestVote(Context::Background(), peer.addr, rpc::VoteRequest());
  // Lets the handler finish now, so that shutting the peer down need not wait out the 30 seconds.
  release.Raise();
  ASSERT_TRUE(err);
  // The error must be the expired deadline and not a cancellation, although RequestVote cancels
  // its context before returning.
  EXPECT_TRUE(Is(err, kErrDeadlineExceeded)) << err.message();
}

}  // namespace
}  // namespace quarn::cluster::testing
