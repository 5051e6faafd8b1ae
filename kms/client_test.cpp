/*
 * Drives the KMS client against TestServer nodes and checks both ends: the result the client
 * returns, and the requests or writes the servers recorded. KeyClient and Trust build a client
 * that lists the given servers as endpoints and trusts their roots. To force a failure, a test
 * stops a node or installs a hook; a hook that returns true has dealt with the request itself,
 * while false leaves it to the server's normal handling. An Error is true when it holds a failure,
 * so ASSERT_FALSE on a call means it succeeded.
 */
#include "kms/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kms/cmds/frame.h"
#include "kms/error.h"
#include "kms/test_server.h"
#include "mtls/private_key.h"

namespace quarn::kms {
namespace {

using testing::TestServer;

// Joins the servers' CA certificates into one PEM bundle, so a single config verifies whichever of
// them the client connects to.
http::ClientTlsConfig Trust(const std::vector<const TestServer*>& servers) {
  http::ClientTlsConfig tls;
  tls.min_version = http::TlsVersion::kTLS13;
  for (const TestServer* s : servers) tls.ca_pem += s->ca_pem();
  return tls;
}

// Generates a new key per call, so two clients never share an identity. Endpoints keep the order
// of `servers`, and `key_out`, when given, receives a copy of the key.
std::unique_ptr<Client> KeyClient(const std::vector<const TestServer*>& servers, mtls::PrivateKey* key_out = nullptr) {
  ClientConfig cfg;
  for (const TestServer* s : servers) cfg.endpoints.push_back(s->host());
  mtls::PrivateKey key = *mtls::GenerateKey();
  if (key_out) *key_out = key;
  cfg.api_key = key;
  cfg.tls = Trust(servers);
  auto c = NewClient(std::move(cfg));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return std::move(*c);
}

TEST(ClientTest, EndpointHosts) {
  struct Case {
    std::string endpoint, host;
  } cases[] = {
      {"  http://127.0.0.1:7373 \t", "127.0.0.1:7373"},
      {"https://kms.test:7373", "kms.test:7373"},
      {"http://https://x:1", "x:1"},
      {"   ", ""},
      {"h:1", "h:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(EndpointHost(c.endpoint), c.host) << c.endpoint;

  // With no endpoints configured the client falls back to the single local default.
  ClientConfig cfg;
  cfg.api_key = *mtls::GenerateKey();
  auto c = NewClient(cfg);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Hosts(), (std::vector<std::string>{"127.0.0.1:7373"}));
  // The list is normalised entry by entry but not filtered: duplicates and blanks stay, so three
  // endpoints give three hosts in the same order.
  cfg.endpoints = {"a:1", " a:1", "   "};
  c = NewClient(cfg);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Hosts(), (std::vector<std::string>{"a:1", "a:1", ""}));
}

TEST(ClientTest, ConfigErrors) {
  // Static storage lets the callback below use the certificate without capturing it.
  static const auto cert = http::testing::MakeCert("EC", "client");
  mtls::PrivateKey key = *mtls::GenerateKey();
  http::ClientTlsConfig roots;
  roots.ca_pem = cert.pem;
  http::ClientTlsConfig with_cert = roots;
  with_cert.certificate = cert.cert;
  http::ClientTlsConfig with_callback = roots;
  with_callback.get_client_certificate = [] { return cert.cert; };
  auto transport = *https::NewTransport({});

  // Each row is one combination of credentials, with `want` empty where NewClient must succeed.
  // Roots alone are no credential: they verify the server but do not identify the client, so that
  // row fails like the one with nothing set.
  struct Case {
    std::optional<mtls::PrivateKey> key;
    std::optional<http::ClientTlsConfig> tls;
    std::shared_ptr<https::Transport> transport;
    std::string want;
  } cases[] = {
      {key, roots, transport, "kms: invalid config: cannot use custom Transport with APIKey or TLS config"},
      {std::nullopt, roots, transport, "kms: invalid config: cannot use custom Transport with APIKey or TLS config"},
      {std::nullopt, std::nullopt, nullptr,
       "kms: invalid config: no API key, TLS client certificate or custom Transport provided"},
      {std::nullopt, roots, nullptr,
       "kms: invalid config: no API key, TLS client certificate or custom Transport provided"},
      {key, with_cert, nullptr, "kms: invalid config: 'APIKey' and 'TLS.Certificates' are present"},
      {key, with_callback, nullptr, "kms: invalid config: 'APIKey' and 'TLS.GetClientCertificate' are present"},
      {std::nullopt, with_cert, nullptr, ""},
      {std::nullopt, std::nullopt, transport, ""},
  };
  for (const Case& c : cases) {
    ClientConfig cfg;
    cfg.api_key = c.key;
    cfg.tls = c.tls;
    cfg.transport = c.transport;
    auto client = NewClient(std::move(cfg));
    // Success maps to the empty string, so one comparison covers accepted and rejected configs.
    EXPECT_EQ(client.ok() ? "" : client.error().message(), c.want);
  }
}

TEST(ClientTest, APIKeyPresentsItsCertificateAndTrustsTheRoots) {
  TestServer s;
  ClientConfig cfg;
  cfg.endpoints = {s.host()};
  mtls::PrivateKey key = *mtls::GenerateKey();
  cfg.api_key = key;
  http::ClientTlsConfig tls = Trust({&s});
  cfg.tls = tls;
  // The config is passed as an lvalue and kept, because the checks further down inspect it after
  // the client has added its own certificate handling.
  auto client = *NewClient(cfg);
  ASSERT_FALSE(client->Live(Context::Background(), {}));
  auto seen = s.requests();
  // Exactly one recorded request means the identity checked next belongs to this Live call.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].identity, key.identity());
  // The caller's settings stay as they were.
  EXPECT_FALSE(cfg.tls->get_client_certificate);
  EXPECT_FALSE(cfg.tls->certificate);

  // Without the roots the server is not trusted.
  ClientConfig untrusted;
  untrusted.endpoints = {s.host()};
  untrusted.api_key = key;
  untrusted.tls = http::ClientTlsConfig{};
  // A newly made certificate that has nothing to do with the server's, so verification has roots
  // to work with but no match.
  untrusted.tls->ca_pem = http::testing::MakeCert("EC").pem;
  Error err = (*NewClient(untrusted))->Live(Context::Background(), {});
  ASSERT_TRUE(err);
  // Still the one request from the trusted client: the second connection failed before a request
  // got through.
  EXPECT_EQ(s.request_count(), 1u);
}

// A request that names its host goes there alone, although the client knows two endpoints.
TEST(ClientTest, SendToNamedHost) {
  TestServer a, b;
  auto client = KeyClient({&a, &b});
  std::vector<uint8_t> body;
  ASSERT_FALSE(cmds::Encode(&body, cmds::kKeyStatus, KeyStatusRequest{"k", 0}));
  a.AddKeyVersion("my-enclave", "k");

  for (int i = 0; i < 3; i++) {
    auto resp = client->Send(Context::Background(), RawRequest{"http://" + a.host(), "my-enclave", body});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    // The reply reports the host as the caller wrote it, scheme included.
    EXPECT_EQ(resp->host, "http://" + a.host());
  }
  EXPECT_EQ(b.request_count(), 0u);
  auto seen = a.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/kms/my-enclave");
  EXPECT_EQ(seen[0].accept, "application/*");
  EXPECT_EQ(seen[0].content_type, "application/octet-stream");
  EXPECT_EQ(seen[0].body_size, body.size());

  std::vector<uint8_t> status;
  ASSERT_FALSE(cmds::Encode(&status, cmds::kClusterStatus, ClusterStatusRequest{}));
  // The host also works without a scheme, and an empty enclave drops the last path segment, giving
  // "/v1/kms".
  ASSERT_TRUE(client->Send(Context::Background(), RawRequest{a.host(), "", status}).ok());
  EXPECT_EQ(a.requests().back().target, "/v1/kms");
}

TEST(ClientTest, FailedRepliesAreHostErrors) {
  TestServer s;
  auto client = KeyClient({&s});
  // The enclave name becomes the last path segment, so the test picks a canned reply by sending to
  // "nocontent" or "json".
  s.SetHook([](http::Request& req, http::ResponseWriter& w, const std::string&) {
    if (req.path() == "/v1/kms/nocontent") {
      w.WriteHeader(204);
      return true;
    }
    if (req.path() == "/v1/kms/json") {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(403);
      (void)w.Write(R"({"message":"access denied: insufficient permissions"})");
      return true;
    }
    return false;
  });
  auto r = client->Send(Context::Background(), RawRequest{"", "nocontent", {}});
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(AsAPIError(r.error()));
  // 204 is a 2xx status, yet the client treats it as a failure and keeps the code in the API
  // error.
  EXPECT_EQ(AsAPIError(r.error())->code, 204);

  r = client->Send(Context::Background(), RawRequest{"", "json", {}});
  ASSERT_FALSE(r.ok());
  // The message comes out of the JSON body and is prefixed with the quoted host that sent it.
  EXPECT_EQ(r.error().message(), "\"" + s.host() + "\": access denied: insufficient permissions");
  EXPECT_TRUE(IsAPIError(r.error(), kErrAccessDenied));

  // This was the only endpoint, so the next request has nowhere to go.
  client->load_balancer().RemoveHost(s.host());
  r = client->Send(Context::Background(), RawRequest{"", "x", {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "https: no hosts provided");

  // An empty host names no server; the request fails without one.
  ClientConfig cfg;
  cfg.endpoints = {"  "};
  cfg.api_key = *mtls::GenerateKey();
  EXPECT_FALSE((*NewClient(cfg))->Send(Context::Background(), RawRequest{"", "x", {}}).ok());
}

// A node that stops is skipped: every request still succeeds on the
// others, and the stopped node is suspended.
TEST(ClientTest, FailoverWhenANodeStops) {
  TestServer a, b, c;
  for (TestServer* s : {&a, &b, &c}) s->AddKeyVersion("default", "k");
  auto client = KeyClient({&a, &b, &c});
  // Stopped after the client was built, so it is still one of the client's endpoints.
  b.Stop();
  for (int i = 0; i < 20; i++) {
    auto st = client->KeyStatus(Context::Background(), "default", {KeyStatusRequest{"k", 0}});
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  EXPECT_TRUE(client->load_balancer().Suspended(b.host()) || b.request_count() == 0);
  // How the reads split between the two live nodes is left open; only their sum is fixed, one
  // answer per call.
  EXPECT_EQ(a.request_count() + c.request_count(), 20u);

  // A write to a stopped node goes on to a live one, once.
  auto before = a.writes().size() + c.writes().size();
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(client->CreateKey(Context::Background(), "default", CreateKeyRequest{"w" + std::to_string(i)}));
  }
  // Subtracting the earlier count isolates these five creations. A sixth write would mean one of
  // them was carried out twice.
  EXPECT_EQ(a.writes().size() + c.writes().size() - before, 5u);
}

// A host whose exchange breaks is suspended and probed on
// "/v1/health/live"; its first successful probe takes it back.
TEST(ClientTest, SuspendedHostIsProbedBack) {
  TestServer a, b;
  for (TestServer* s : {&a, &b}) s->AddKeyVersion("default", "k");
  std::atomic<bool> broken{true};
  // Only the "/v1/kms" routes break. The liveness route still answers, which is what lets a probe
  // succeed.
  a.SetHook([&](http::Request& req, http::ResponseWriter& w, const std::string&) {
    if (!req.path().starts_with("/v1/kms") || !broken) return false;
    w.Abort();
    return true;
  });
  auto client = KeyClient({&a, &b});
  // Counts command requests alone, since probes land in the same recorded list.
  auto kms_requests = [&] {
    size_t n = 0;
    for (const auto& r : a.requests()) n += r.target.starts_with("/v1/kms");
    return n;
  };
  // The balancer may pick b first, so requests repeat until a has seen one; 200 bounds the loop.
  for (int i = 0; i < 200 && kms_requests() == 0; i++) {
    auto st = client->KeyStatus(Context::Background(), "default", {KeyStatusRequest{"k", 0}});
    ASSERT_TRUE(st.ok()) << st.error().message();  // b answers when a breaks
  }
  ASSERT_GT(kms_requests(), 0u);
  // The probe of the first pass runs at once; it succeeds, as a answers
  // its liveness route.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The probe runs in the background, so the state is polled until the suspension ends or the
  // deadline passes.
  while (client->load_balancer().Suspended(a.host()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(client->load_balancer().Suspended(a.host()));
  bool probed = false;
  for (const auto& r : a.requests()) probed = probed || (r.method == "GET" && r.target == "/v1/health/live");
  EXPECT_TRUE(probed);
}

// A write that reached a server which then failed is reported, never
// retried on another node.
TEST(ClientTest, WriteIsNotRetriedAfterItWasSent) {
  // Both nodes break on writes, so the outcome does not depend on which one is picked first, and a
  // retry on the other would raise the count to 2.
  TestServer a, b;
  std::atomic<int> writes_seen{0};
  auto abort_writes = [&](http::Request& req, http::ResponseWriter& w, const std::string& body) {
    // The first two body bytes are the big-endian command code: 0x00 0xC9 is 201, KEY:CREATE, a
    // write. The uint8_t casts matter because a plain char of 0xC9 may be negative and would set
    // the high bits.
    if (body.size() < 2 || !cmds::Command{static_cast<uint16_t>(uint8_t(body[0]) << 8 | uint8_t(body[1]))}.IsWrite()) {
      return false;
    }
    (void)req;
    writes_seen++;
    w.Abort();
    return true;
  };
  a.SetHook(abort_writes);
  b.SetHook(abort_writes);
  auto client = KeyClient({&a, &b});
  Error err = client->CreateKey(Context::Background(), "default", CreateKeyRequest{"k"});
  ASSERT_TRUE(err);
  EXPECT_EQ(writes_seen.load(), 1);
}

}  // namespace
}  // namespace quarn::kms
