// The KMS route over HTTPS on loopback: caller lookup, batch rules, policy
// checks, reply frames and the reply cap, against a real database.
#include "kms_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/request.h"
#include "internal/api/route.h"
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
using servertest::TestIdentity;

// Runs KMSHandler behind an HTTPS server on loopback and checks what comes back: status, error
// text and, for reads, the decoded frames. Post sends a batch of encoded command frames under a
// chosen identity, whose certificate the TLS client presents; the handler then looks the caller
// up, applies batch rules and policy, and works on the database inside env_. gtest builds a new
// fixture for every test, so stored data, counters and server start anew each time. Tests that
// need a failure, a delay or another time-out set it on env_ or route_ before they post, because
// the server works on those same objects.
struct Reply {
  int status = 0;
  std::string body;
  std::string message;  // of an error reply
  std::string connection;
};

class KMSRouteTest : public ::testing::Test {
 protected:
  // Leaves the server listening and enclave "e" filled, so a test can post at once. The null
  // cluster means that CLUSTER commands can be tested here only up to the point where a rule
  // refuses them.
  KMSRouteTest()
      : admin_(TestIdentity::New()),
        user_(TestIdentity::New()),
        stranger_(TestIdentity::New()),
        server_cert_(http::testing::MakeCert("EC")),
        env_(admin_.id()),
        handler_(env_, nullptr) {
    api::Route route;
    route.method = "POST";
    route.timeout = Duration::Seconds(30);
    // The time-out test waits on the request's context and relies on it being cancelled when the
    // route's time runs out.
    route.cancel_on_timeout = true;
    // Request bodies have their own limit, far below the reply cap; a test of the reply cap must
    // stay under it.
    route.max_body = 1000000;
    route.handler = api::HandlerFunc::New([this](api::Request& r) { handler_.Handle(r); });
    auto tls = http::ServerTlsContext::New(http::ServerTlsConfig{.certificate = server_cert_.cert});
    EXPECT_TRUE(tls.ok());
    http::ServerConfig cfg;
    cfg.tls = *tls;
    cfg.io_threads = 2;
    cfg.error_log = [](std::string_view) {};
    route_ = std::make_shared<api::Route>(route);
    // The lambda copies the shared_ptr, not the Route, so a later change through route_ reaches
    // the requests that follow.
    cfg.handler = [r = route_](http::Request& req, http::ResponseWriter& w) { r->ServeHTTP(w, req); };
    server_ = std::make_unique<http::testing::TestServer>(std::move(cfg));

    servertest::TestDB& t = env_.t();
    EXPECT_TRUE(t.CreateEnclave("e").ok());
    EXPECT_TRUE(t.AddKeyVersion("e", "app-1").ok());
    EXPECT_TRUE(t.AddKeyVersion("e", "db").ok());
    EXPECT_TRUE(t.CreateIdentity("e", user_.id(), 3).ok());
    // The patterns cover "app-1" but not "db", which gives the user one key it may read and one it
    // may not. POLICY:CREATE is granted on every name on purpose: when that command is still
    // refused, a missing grant cannot be the reason. stranger_ is stored nowhere in the enclave.
    EXPECT_TRUE(t.CreatePolicy("e", "apps",
                               {{"KEY:STATUS", "app-*"},
                                {"KEY:LIST", "app-*"},
                                {"KEY:ENCRYPT", "app-*"},
                                {"POLICY:CREATE", "*"}})
                    .ok());
    EXPECT_TRUE(t.AssignPolicy("e", "apps", user_.id()).ok());
  }

  // Makes a client on first use and keeps one for each pair of identity and protocol version, so
  // repeated posts by one caller go through the same client. The reference stays good while the
  // map grows, since the map holds pointers to the clients. The server's own certificate serves as
  // the trusted CA.
  http::Client& client(const TestIdentity& who, bool http2) {
    auto& slot = clients_[{who.id(), http2}];
    if (!slot) {
      http::ClientConfig cc;
      cc.http2 = http2;
      cc.tls.ca_pem = server_cert_.pem;
      cc.tls.certificate = who.cert;
      slot = std::move(*http::Client::New(std::move(cc)));
    }
    return *slot;
  }

  // Sends one batch and flattens the answer into a Reply. A transport failure is recorded as a
  // test failure and gives status 0, so the caller's own checks fail as well instead of reading a
  // missing response. Bodies of replies other than 200 must parse as ErrResponse; a 200 body is
  // left raw, as it holds reply frames or nothing.
  Reply Post(const TestIdentity& who, const std::string& path, std::string body, bool http2 = true) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = server_->url(path);
    req.header.Set("Content-Type", "application/octet-stream");
    req.body = std::move(body);
    auto resp = client(who, http2).Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    Reply r;
    if (!resp.ok()) return r;
    r.status = (*resp)->status();
    r.connection = std::string((*resp)->header().Get("Connection"));
    r.body = *(*resp)->ReadAll();
    if (r.status != 200) {
      zorva::kms::ErrResponse er;
      EXPECT_TRUE(er.ParseFromString(r.body)) << r.body;
      r.message = er.message();
    }
    return r;
  }

  // Returns one whole frame. Frames carry their own length, so a batch is made by joining such
  // strings with +, in the order in which the commands shall run.
  static std::string keyStatus(const std::string& name) {
    std::string b;
    AddFrame(&b, cmds::kKeyStatus, kms::KeyStatusRequest{.name = name});
    return b;
  }
  static std::string keyCreate(const std::string& name) {
    std::string b;
    AddFrame(&b, cmds::kKeyCreate, kms::CreateKeyRequest{.name = name});
    return b;
  }

  // The order of these members matters. They are built from the top down: env_ needs the
  // administrator's id and handler_ needs env_. They are destroyed from the bottom up, so the
  // clients go first, then the server, and only then the handler and environment that its requests
  // use.
  TestIdentity admin_, user_, stranger_;
  http::testing::TestCert server_cert_;
  servertest::TestCommandEnv env_;
  KMSHandler handler_;
  std::shared_ptr<api::Route> route_;  // set before the server serves
  std::unique_ptr<http::testing::TestServer> server_;
  std::map<std::pair<mtls::Identity, bool>, std::unique_ptr<http::Client>> clients_;
};

TEST_F(KMSRouteTest, BatchRules) {
  std::string cluster_status;
  AddFrame(&cluster_status, cmds::kClusterStatus, kms::ClusterStatusRequest{});
  std::string enclave_status;
  AddFrame(&enclave_status, cmds::kEnclaveStatus, kms::EnclaveStatusRequest{.name = "e"});
  // A frame starts with two bytes of command code and four of body length, high byte first: 0x00d1
  // is 209, the number in the expected message, and the length is 0. The explicit size 6 is needed
  // because a plain literal would end at its first zero byte.
  const std::string list_versions("\x00\xd1\x00\x00\x00\x00", 6);
  const std::string unknown("\x03\xe7\x00\x00\x00\x00", 6);
  // The header promises 0x64, that is 100, bytes of body but only two follow. The code is a known
  // one, so the error can name the command, KEY:STATUS.
  const std::string short_frame("\x00\xcc\x00\x00\x00\x64\x0a\x01", 8);

  // Commands are counted from 0 in the messages: a stray byte after one good frame makes "command
  // 1" malformed, while a batch whose very first frame cannot be read gets a text of its own. A
  // batch that mixes reads and writes is refused in both orders, but the text depends on which
  // kind comes first.
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {"/v1/kms/e", "", 400, "invalid response body: command is malformed"},
      {"/v1/kms/e", std::string(1, '\0'), 400, "invalid response body: command is malformed"},
      {"/v1/kms/e", keyStatus("db") + std::string(1, '\0'), 400, "command 1 is malformed"},
      {"/v1/kms/e", keyStatus("db") + keyCreate("x"), 400, "request contains multiple write commands"},
      {"/v1/kms/e", keyCreate("x") + keyStatus("db"), 400, "request contains read and write commands"},
      {"/v1/kms/e", keyCreate("x") + keyCreate("y"), 400, "request contains multiple write commands"},
      {"/v1/kms/", enclave_status + keyStatus("db"), 400, "request contains cluster and enclave commands"},
      {"/v1/kms/e", cluster_status, 400, "enclave specified for cluster command"},
      {"/v1/kms/", keyStatus("db"), 400, "no enclave provided"},
      {"/v1/kms", keyStatus("db"), 400, "no enclave provided"},
      {"/v1/kms/e", list_versions, 400, "command '209' not supported"},
      {"/v1/kms/e", unknown, 400, "command '999' not supported"},
      {"/v1/kms/e", keyStatus("db") + list_versions, 400, "command '209' not supported"},
      {"/v1/kms/-ab", keyStatus("db"), 400,
       "enclave name '-ab' is too long or contains invalid characters"},
  };
  for (const Case& c : cases) {
    Reply r = Post(admin_, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.message, c.message);
  }

  Reply r = Post(admin_, "/v1/kms/e", short_frame);
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.message.starts_with("cmds: failed to decode command KEY:STATUS")) << r.message;
  // Nothing was written by any refused batch.
  EXPECT_EQ(Post(admin_, "/v1/kms/e", keyStatus("x")).status, 404);
}

TEST_F(KMSRouteTest, CallerLookup) {
  // A caller who is not the administrator needs an enclave it belongs to.
  EXPECT_EQ(Post(stranger_, "/v1/kms/e", keyStatus("app-1")).message,
            "access denied: insufficient permissions");
  // An enclave that does not exist gets the same 403 as one the caller does not belong to, so the
  // status does not tell the two apart.
  EXPECT_EQ(Post(stranger_, "/v1/kms/nope", keyStatus("app-1")).status, 403);
  EXPECT_EQ(Post(user_, "/v1/kms", keyStatus("app-1")).status, 403);
  EXPECT_EQ(Post(user_, "/v1/kms/", keyStatus("app-1")).status, 403);
  // The name is checked before the caller is looked up: a stranger gets the message about the name
  // here, not "access denied".
  EXPECT_EQ(Post(stranger_, "/v1/kms/a-", keyStatus("app-1")).message,
            "enclave name 'a-' is too long or contains invalid characters");

  // An enclave identity sending a cluster command to its enclave passes the
  // lookup, then meets the enclave rule; to no enclave it is refused first.
  std::string cluster_status;
  AddFrame(&cluster_status, cmds::kClusterStatus, kms::ClusterStatusRequest{});
  EXPECT_EQ(Post(user_, "/v1/kms/e", cluster_status).message, "enclave specified for cluster command");
  std::string enclave_list;
  AddFrame(&enclave_list, cmds::kEnclaveList, kms::ListRequest{});
  EXPECT_EQ(Post(user_, "/v1/kms", enclave_list).status, 403);

  // Over HTTP/1.1 a refusal leaves the body unread; the client carries on.
  Reply r = Post(stranger_, "/v1/kms/e", keyStatus("app-1"), /*http2=*/false);
  EXPECT_EQ(r.status, 403);
  // This goes through the same cached client as the request before it, so it would fail if the
  // unread body had left that client unusable.
  EXPECT_EQ(Post(stranger_, "/v1/kms/e", keyStatus("app-1"), /*http2=*/false).status, 403);
  EXPECT_EQ(Post(admin_, "/v1/kms/e", keyStatus("app-1"), /*http2=*/false).status, 200);
}

TEST_F(KMSRouteTest, UserPolicy) {
  EXPECT_EQ(Post(user_, "/v1/kms/e", keyStatus("app-1")).status, 200);
  EXPECT_EQ(Post(user_, "/v1/kms/e", keyStatus("db")).status, 403);
  // One refused command refuses the whole batch.
  EXPECT_EQ(Post(user_, "/v1/kms/e", keyStatus("app-1") + keyStatus("db")).status, 403);

  std::string own, other;
  // The policy has no entry for IDENTITY:STATUS. The 200 for `own` therefore comes from the caller
  // asking about itself, and the same command for another identity is refused.
  AddFrame(&own, cmds::kIdentityStatus, kms::IdentityRequest{.identity = user_.id()});
  AddFrame(&other, cmds::kIdentityStatus, kms::IdentityRequest{.identity = stranger_.id()});
  EXPECT_EQ(Post(user_, "/v1/kms/e", own).status, 200);
  EXPECT_EQ(Post(user_, "/v1/kms/e", other).status, 403);

  // Policy changes are refused whatever the policy says.
  std::string create_policy;
  AddFrame(&create_policy, cmds::kPolicyCreate, kms::CreatePolicyRequest{.name = "p"});
  EXPECT_EQ(Post(user_, "/v1/kms/e", create_policy).message, "access denied: insufficient permissions");

  // Both the prefix and the continuation point must lie within what the policy allows. With
  // "app-*", continuing at "app-2" passes and at "db" does not, though the prefix is the same; an
  // empty prefix would reach every key and is refused.
  auto list = [](std::string prefix, std::string continue_at) {
    std::string b;
    AddFrame(&b, cmds::kKeyList,
             kms::ListRequest{.prefix = std::move(prefix), .continue_at = std::move(continue_at)});
    return b;
  };
  EXPECT_EQ(Post(user_, "/v1/kms/e", list("app-", "")).status, 200);
  EXPECT_EQ(Post(user_, "/v1/kms/e", list("app-", "app-2")).status, 200);
  EXPECT_EQ(Post(user_, "/v1/kms/e", list("app-", "db")).status, 403);
  EXPECT_EQ(Post(user_, "/v1/kms/e", list("", "")).status, 403);
}

TEST_F(KMSRouteTest, ReadsAnswerOneFramePerCommandInOrder) {
  std::string body;
  // The plaintexts are 3, 3 and 5 bytes long, so the lengths of the ciphertexts show which reply
  // belongs to which command without decrypting them.
  for (const char* pt : {"one", "two", "three"}) {
    kms::EncryptRequest req;
    req.name = "app-1";
    req.plaintext = SecretBuffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pt), strlen(pt)));
    AddFrame(&body, cmds::kKeyEncrypt, req);
  }
  AddFrame(&body, cmds::kKeyStatus, kms::KeyStatusRequest{.name = "db"});
  const int locks_before = env_.read_locks.load();
  Reply r = Post(admin_, "/v1/kms/e", body);
  ASSERT_EQ(r.status, 200) << r.message;
  // One read lock for the whole batch, and one ring lookup per key.
  EXPECT_EQ(env_.read_locks.load() - locks_before, 1);
  // Four commands name two keys: "app-1" three times and "db" once, hence 2 lookups. The count is
  // absolute, so a batch sent earlier in this test would upset it.
  EXPECT_EQ(env_.ring_lookups.load(), 2);

  // `rest` points into r.body, and each DecodePB returns what follows the frame it read. Do not
  // assign to r before the last frame is decoded.
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
  size_t sizes[3];
  for (size_t& size : sizes) {
    zorva::kms::EncryptResponse enc;
    auto next = cmds::DecodePB(rest, cmds::kKeyEncrypt, &enc);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(enc.version(), 1u);
    size = enc.ciphertext().size();
    rest = *next;
  }
  EXPECT_EQ(sizes[0] + 2, sizes[2]);  // "one" and "three": the order held
  EXPECT_EQ(sizes[0], sizes[1]);
  zorva::kms::KeyStatusResponse st;
  auto next = cmds::DecodePB(rest, cmds::kKeyStatus, &st);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(st.name(), "db");
  // Nothing is left after the fourth frame, so the reply holds exactly one frame per command.
  EXPECT_TRUE(next->empty());

  // A write answers 200 with an empty body.
  r = Post(admin_, "/v1/kms/e", keyCreate("new"));
  EXPECT_EQ(r.status, 200) << r.message;
  EXPECT_TRUE(r.body.empty());
}

TEST_F(KMSRouteTest, ReplyAboveTheCapIsRefusedWhole) {
  // 1024-byte data keys: about 2 KiB of reply for 20 bytes of request.
  std::string body;
  kms::GenerateKeyRequest req;
  req.name = "db";
  req.length = 1024;
  std::string one;
  AddFrame(&one, cmds::kKeyGenerate, req);
  // Each reply carries a 1024-byte key in plain and encrypted form, at least 2048 bytes. 16777216
  // / 2048 is 8192 replies, which alone fill the cap; the 100 more make 8292 and take the total
  // clearly past it.
  const size_t n = kMaxBatchReply / 2048 + 100;
  for (size_t i = 0; i < n; ++i) body += one;
  // Keeps the request under the route's max_body, so that the refusal comes from the size of the
  // reply and not of the request.
  ASSERT_LT(body.size(), 1000000u);
  Reply r = Post(admin_, "/v1/kms/e", body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.message, "response too large: exceeds 16777216 bytes");
}

TEST_F(KMSRouteTest, TimedOutBatchStopsBeforeTheNextCommand) {
  route_->timeout = Duration::Milliseconds(200);
  // The first command outlasts the route's time-out.
  std::atomic<int> calls{0};
  // The hook runs on a server thread, hence the atomic counter. The first call blocks until the
  // context ends, after about 200 ms; the 10 seconds only bound the wait should the cancellation
  // never come.
  env_.ring_hook = [&](const CommandCall& call) {
    if (calls++ == 0) {
      EXPECT_TRUE(call.ctx.WaitFor(Duration::Seconds(10)));
    }
  };
  Reply r = Post(admin_, "/v1/kms/e", keyStatus("app-1") + keyStatus("db"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.message, "request canceled or timed out");
  // The second command names another key and would need a lookup of its own, so a batch that went
  // on would have counted 2.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(KMSRouteTest, InternalErrorsAreLoggedNotSent) {
  servertest::LogCapture logs;
  env_.fail_ring = Error::New("db: failed to decrypt key ring app-1: bad tag");
  Reply r = Post(admin_, "/v1/kms/e", keyStatus("app-1"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.message, "internal server error");
  EXPECT_TRUE(logs.Has("db: failed to decrypt key ring app-1: bad tag [ method=POST path=/v1/kms/e ip=127.0.0.1:"));
  EXPECT_TRUE(logs.Has("identity=" + admin_.id().String() + " ]"));

  // An API error of a handler reaches the client as it is.
  env_.fail_ring = Error::Wrap("context", Error::WithStatus(404, "key does not exist"));
  r = Post(admin_, "/v1/kms/e", keyStatus("app-1"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.message, "key does not exist");
  env_.fail_ring = Error();

  // A caller whose stored identity no longer decrypts: the lookup's own
  // text goes to the log only.
  TestIdentity broken = TestIdentity::New();
  ASSERT_TRUE(env_.t().CreateIdentity("e", broken.id(), 3).ok());
  ASSERT_TRUE(env_.t()
                  .Tamper([&](tarrow::Tx& tx) -> Error {
                    tarrow::Bucket* ids =
                        tx.Bucket("enclave")->NestedBucket("e")->NestedBucket("identity");
                    // Overwrites the sealed record under the same key, so the identity is still
                    // found but cannot be decrypted. That makes the lookup fail with a plain
                    // error, answered 500, where a missing identity would give 403.
                    return ids->Put(broken.id().String(), "not a sealed record");
                  })
                  .ok());
  r = Post(broken, "/v1/kms/e", keyStatus("app-1"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.message, "internal server error");
  EXPECT_TRUE(logs.Has("kms: failed to look up caller: db: failed to decrypt identity"))
      << ::testing::PrintToString(logs.Lines());
  EXPECT_TRUE(logs.Has("identity=" + broken.id().String() + " ]"));

}

}  // namespace
}  // namespace quarn
