/*
 * Checks FortanixDSM from its configuration down to the request bytes, against a local imitation
 * of the service. Requests reach FakeDSM through local servers, directly or by way of a proxy, and
 * it answers with FakeCrypto under a key the tests can fetch too, so an expected seed is computed
 * apart from the client. The two servers of the fixture share one fake, which lets a value sealed
 * at one endpoint be opened at the other. Failures are provoked by spoiling a copy of the
 * configuration or overriding a single reply, and are compared by their full message.
 */
#include "hsm/dsm.h"

#include <gtest/gtest.h>

#include "hsm/fake_kms.h"
#include "internal/base/base64.h"
#include "internal/crypto/kdf.h"
#include "internal/protobuf/hsm.pb.h"

namespace quarn::hsm {
namespace {

// DSM's session and crypto API with one AES key, "root", whose ID is "kid-1".
class FakeDSM : public testing::FakeService {
 protected:
  // Answers in the order a client has to act: login is judged by the API key alone, and the other
  // paths need the token that login handed out. For a known key, path and mode together pick the
  // operation; a combination that matches none, such as decrypt with CBCNOPAD, ends at the 400
  // below.
  HttpResponse Serve(const SeenRequest& req, const std::string& path, const Json& body) override {
    if (path == "/sys/v1/session/auth") {
      if (req.Header("Authorization") != "Basic api-key-1") return Reply(401, Json{{"message", "invalid API key"}});
      // The token field is spelled in mixed case here, so the round trips pass only if the client
      // finds it under this spelling.
      return Reply(200, Json{{"token_type", "Bearer"}, {"Access_Token", "dsm-token"}});
    }
    if (req.Header("Authorization") != "Bearer dsm-token") return Reply(401, Json{{"message", "bad token"}});
    const Json& key = body.is_object() && body.contains("key") ? body["key"] : Json();
    // Either identifier will do: encryption requests carry the key name, while decryption uses the
    // key ID that an earlier encryption reported.
    bool known = key.value("name", "") == "root" || key.value("kid", "") == "kid-1";
    if (!known) return Reply(404, Json{{"message", "sobject does not exist"}});
    std::vector<uint8_t> k = FakeCrypto::Key("dsm:root");
    std::string mode = body.value("mode", "");
    // The caller chose the IV in this mode and there is no tag, so the reply holds just the key ID
    // and the ciphertext.
    if (path == "/crypto/v1/encrypt" && mode == "CBCNOPAD") {
      return Reply(200, Json{{"kid", "kid-1"}, {"cipher", base64::EncodeStd(FakeCrypto::CBC(k, Bytes(body, "iv"), Bytes(body, "plain")))}});
    }
    if (path == "/crypto/v1/encrypt" && mode == "GCM") {
      // A fresh IV for each encryption means the client must store the returned IV and tag; it
      // could not reconstruct them at Unseal.
      std::vector<uint8_t> iv = FakeCrypto::Random(12), out, tag;
      FakeCrypto::GCMSeal(k, iv, Bytes(body, "ad"), Bytes(body, "plain"), &out, &tag);
      return Reply(200, Json{{"kid", "kid-1"}, {"cipher", base64::EncodeStd(out)}, {"iv", base64::EncodeStd(iv)},
                             {"tag", base64::EncodeStd(tag)}});
    }
    if (path == "/crypto/v1/decrypt" && mode == "GCM") {
      std::vector<uint8_t> plain;
      // Key, IV, associated data, ciphertext and tag must all match what encryption used, so a
      // client that sent different associated data on the two sides would end up here.
      if (!FakeCrypto::GCMOpen(k, Bytes(body, "iv"), Bytes(body, "ad"), Bytes(body, "cipher"), Bytes(body, "tag"), &plain)) {
        return Reply(400, Json{{"message", "decryption failed"}});
      }
      return Reply(200, Json{{"plain", base64::EncodeStd(plain)}});
    }
    return Reply(400, Json{{"error", "unsupported"}});
  }
};

class DSMTest : public ::testing::Test {
 protected:
  DSMTest()
      : cert_(pki_.Issue({"127.0.0.1", "dsm-a.test", "dsm-b.test"})),
        a_(cert_, fake_.handler()),
        b_(cert_, fake_.handler()) {
    // Key name and API key have to equal the values FakeDSM compares with; a test that wants
    // several endpoints replaces the list.
    dsm_.Endpoints = {Local(a_.port())};
    dsm_.KeyName = "root";
    dsm_.APIKey = "api-key-1";
    dsm_.TLS = pki_.ClientConfig();
  }
  static std::string Local(int port) { return "https://127.0.0.1:" + std::to_string(port); }

  // Members are built in this order and destroyed in reverse: the certificate needs pki_, and the
  // servers need both the certificate and the handler of fake_, which must outlive them.
  testing::TestPKI pki_;
  std::shared_ptr<const ClientCertificate> cert_;
  FakeDSM fake_;
  testing::FakeServer a_, b_;
  FortanixDSM dsm_;
  // 40 bytes differ from the 32 of the data key and are no multiple of the AES block, so a mix-up
  // of the two or added padding would show.
  const std::vector<uint8_t> root_ = FakeCrypto::Random(40);
};

// Runs the same round trip with one endpoint, with a dead endpoint ahead of a live one, and with
// two live ones and a dead one. The seed must not depend on which endpoint answers.
TEST_F(DSMTest, SealUnsealAndDeriveOverOneOrSeveralEndpoints) {
  std::vector<std::vector<std::string>> lists = {
      {Local(a_.port())},
      {Local(testing::ClosedPort()), Local(b_.port())},
      {Local(a_.port()), Local(b_.port()), Local(testing::ClosedPort())},
  };
  // Starts as an error to mark that no seed is known yet; the first pass fills it and the later
  // passes are compared with it.
  Result<SecretBytes<32>> first = Error::New("unset");
  for (const auto& endpoints : lists) {
    SCOPED_TRACE(endpoints.size());
    dsm_.Endpoints = endpoints;
    Result<std::string> sealed = dsm_.Seal(Context::Background(), root_);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    zorvasrv::kms::FortanixDSMCiphertext msg;
    ASSERT_TRUE(msg.ParseFromString(*sealed));
    EXPECT_EQ(msg.cipher(), 1u);
    EXPECT_EQ(msg.keyid(), "kid-1");
    EXPECT_EQ(msg.iv().size(), 12u);
    EXPECT_EQ(msg.tag().size(), 16u);
    // GCM ciphertext is as long as its plaintext, so the encrypted data key has 32 bytes and its
    // 16-byte tag is stored in a field of its own.
    EXPECT_EQ(msg.datakey().size(), 32u);
    Result<SecretBuffer> opened = dsm_.Unseal(Context::Background(), AsBytes(*sealed));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(std::vector<uint8_t>(opened->data(), opened->data() + opened->size()), root_);
    Result<SecretBytes<32>> seed = dsm_.PrivateKeySeed(Context::Background(), AsBytes("quarn:internode"));
    ASSERT_TRUE(seed.ok()) << seed.error().message();
    if (!first.ok()) first = seed;
    EXPECT_TRUE(seed->Equal(*first));
  }
  // An empty context is valid and must give a seed different from that of the named one.
  Result<SecretBytes<32>> admin = dsm_.PrivateKeySeed(Context::Background(), {});
  ASSERT_TRUE(admin.ok());
  EXPECT_FALSE(admin->Equal(*first));
  // Rebuilds the expected seed without the client: two AES blocks, the first with 1 at both ends
  // and the second with 2, are encrypted with CBC under a zero IV, and the 32 bytes of output feed
  // the key derivation. A change to the block, the label or the context prefix would change
  // derived private keys, and this comparison would catch it.
  std::vector<uint8_t> block(32);
  block[0] = block[15] = 1;
  block[16] = block[31] = 2;
  std::vector<uint8_t> cipher = FakeCrypto::CBC(FakeCrypto::Key("dsm:root"), std::vector<uint8_t>(16), block);
  SecretBuffer want = crypto::DeriveKey(cipher, 32, "fortanix:v1:api_key", AsBytes("zorva:v2:api_key:quarn:internode"));
  EXPECT_EQ(std::vector<uint8_t>(first->data(), first->data() + 32), std::vector<uint8_t>(want.data(), want.data() + 32));
}

// Both endpoints are live, so either may win a race; the keys must come out the same whichever
// does.
TEST_F(DSMTest, PrivateKeys) {
  dsm_.Endpoints = {Local(a_.port()), Local(b_.port())};
  testing::ExpectDeterministicKeys(&dsm_, "hsm:fortanix:dsm");
}

// Pins what goes over the wire. With a single endpoint, all the requests land at a_ in a known
// order.
TEST_F(DSMTest, WireFormat) {
  ASSERT_TRUE(dsm_.Seal(Context::Background(), root_).ok());
  ASSERT_TRUE(dsm_.PrivateKeySeed(Context::Background(), {}).ok());
  std::vector<SeenRequest> seen = a_.requests();
  // Each operation logs in anew: requests 0 and 1 belong to Seal, 2 and 3 to PrivateKeySeed.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/sys/v1/session/auth");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic api-key-1");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[1].target, "/crypto/v1/encrypt");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer dsm-token");
  Json enc = Json::parse(seen[1].body);
  // Compared as text and not as parsed JSON, which pins the order of the members as well. The
  // prefix stops at the plaintext because the data key differs on every run.
  const std::string prefix = R"({"key":{"name":"root"},"alg":"AES","mode":"GCM","tag_len":128,"ad":"AQAAAA==","plain":")";
  EXPECT_EQ(seen[1].body.substr(0, prefix.size()), prefix);
  EXPECT_EQ(enc["tag_len"], 128);
  EXPECT_EQ(enc["ad"], "AQAAAA==");
  // 32 bytes is the data key; the 40-byte root key is not what gets sent.
  EXPECT_EQ(Bytes(enc, "plain").size(), 32u);
  // This plaintext is fixed, so here the whole body can be compared.
  EXPECT_EQ(seen[3].body,
            R"({"key":{"name":"root"},"alg":"AES","mode":"CBCNOPAD","iv":"AAAAAAAAAAAAAAAAAAAAAA==","plain":")" +
                base64::EncodeStd(std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                                       2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) +
                "\"}");
}

// Shows which text wins: "message" before "error", then the status line if the JSON object has
// neither. A plain-text body is used when something is left after trimming. The long body shows a
// cut at 512 bytes made before trimming: 2 leading spaces and 510 of the x's remain, and the
// spaces then go.
TEST_F(DSMTest, ErrorReplies) {
  auto text = [](int status, std::string body) { return JSONReply(status, std::move(body), "text/plain"); };
  struct Case {
    HttpResponse reply;
    std::string want;
  } cases[] = {
      {JSONReply(403, R"({"error":"only error"})", "application/json; charset=utf-8"), "only error"},
      {JSONReply(403, R"({"error":"e","message":"m wins"})"), "m wins"},
      {JSONReply(403, ""), "failed to read [403 Forbidden] response body: unexpected end of JSON input"},
      {JSONReply(403, "{}"), "403 Forbidden"},
      {text(503, "  " + std::string(2000, 'x') + "  "), std::string(510, 'x')},
      {text(503, ""), "503 Service Unavailable"},
      {text(500, " \n oops \n"), "oops"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fortanixReadErrorResponse(c.reply).message(), c.want);
  }
}

// Runs one operation per row, with either the configuration or one reply spoiled, and expects the
// exact message. Several faults appear under more than one operation because each operation adds
// its own prefix.
TEST_F(DSMTest, Errors) {
  Result<std::string> good = dsm_.Seal(Context::Background(), root_);
  ASSERT_TRUE(good.ok());
  // A stored ciphertext that is intact but for its key ID, without which Unseal cannot tell DSM
  // which key to use.
  zorvasrv::kms::FortanixDSMCiphertext no_kid;
  ASSERT_TRUE(no_kid.ParseFromString(*good));
  no_kid.clear_keyid();
  const std::string stored_without_kid = no_kid.SerializeAsString();
  // "setup" may change the client, "path" names the method and path whose reply is replaced by
  // "reply", and "op" selects the operation. "sealed" replaces the good ciphertext when it is set.
  struct Case {
    std::string name;
    std::function<void(FortanixDSM*)> setup;
    std::string path;
    HttpResponse reply;
    std::string op;
    std::string want;
    const std::string* sealed = nullptr;
  } cases[] = {
      {"no endpoints", [](FortanixDSM* d) { d->Endpoints.clear(); }, "", {}, "seal", "fortanix: missing endpoint"},
      {"no endpoints", [](FortanixDSM* d) { d->Endpoints.clear(); }, "", {}, "key",
       "fortanix: failed to generate private key: fortanix: missing endpoint"},
      {"missing api key", [](FortanixDSM* d) { d->APIKey.clear(); }, "", {}, "seal", "fortanix: missing DSM API key"},
      {"missing api key", [](FortanixDSM* d) { d->APIKey.clear(); }, "", {}, "unseal",
       "hsm: failed to unseal: fortanix: missing DSM API key"},
      {"missing api key", [](FortanixDSM* d) { d->APIKey.clear(); }, "", {}, "key",
       "fortanix: failed to generate private key: fortanix: missing DSM API key"},
      {"missing key name", [](FortanixDSM* d) { d->KeyName.clear(); }, "", {}, "seal", "fortanix: missing DSM key name"},
      {"wrong api key", [](FortanixDSM* d) { d->APIKey = "other"; }, "", {}, "seal",
       "fortanix: failed to login: invalid API key"},
      {"login without token", nullptr, "POST /sys/v1/session/auth", JSONReply(200, R"({"access_token":""})"), "seal",
       "fortanix: server response does not contain an access token"},
      {"login absent token", nullptr, "POST /sys/v1/session/auth", JSONReply(200, "{}"), "unseal",
       "hsm: failed to unseal: fortanix: server response does not contain an access token"},
      {"login bad json", nullptr, "POST /sys/v1/session/auth", JSONReply(200, "[1,"), "seal",
       "fortanix: failed to read response body: invalid JSON at byte 4"},
      {"login array", nullptr, "POST /sys/v1/session/auth", JSONReply(200, "[]"), "seal",
       "fortanix: failed to read response body: json: cannot unmarshal array into the reply"},
      {"login redirect", nullptr, "POST /sys/v1/session/auth", JSONReply(308, "", ""), "seal",
       "fortanix: failed to login: 308 Permanent Redirect"},
      {"encrypt refused", nullptr, "POST /crypto/v1/encrypt", JSONReply(403, R"({"message":"not allowed"})"), "seal",
       "fortanix: failed to encrypt plaintext: not allowed"},
      {"encrypt without kid", nullptr, "POST /crypto/v1/encrypt",
       JSONReply(200, R"({"cipher":"AAAA","iv":"AAAA","tag":"AAAA"})"), "seal",
       "fortanix: server response does not contain a key ID"},
      {"encrypt without tag", nullptr, "POST /crypto/v1/encrypt", JSONReply(200, R"({"kid":"k","cipher":"AAAA","iv":"AAAA"})"),
       "seal", "fortanix: server response does not contain the encrypted data key with its IV and tag"},
      {"encrypt bad reply", nullptr, "POST /crypto/v1/encrypt", JSONReply(200, "nope"), "seal",
       "fortanix: failed to encrypt plaintext: failed to read response body: invalid JSON at byte 2"},
      {"decrypt refused", nullptr, "POST /crypto/v1/decrypt", JSONReply(400, "bad tag", "text/plain"), "unseal",
       "hsm: failed to unseal: fortanix: failed to decrypt ciphertext: bad tag"},
      {"stored without key id", nullptr, "", {}, "unseal",
       "hsm: failed to unseal: fortanix: invalid ciphertext: missing DSM key ID", &stored_without_kid},
      {"private key length", nullptr, "POST /crypto/v1/encrypt",
       JSONReply(200, R"({"cipher":")" + base64::EncodeStd(std::string(48, 'c')) + "\"}"), "key",
       "fortanix: invalid ciphertext length 48"},
      {"private key refused", nullptr, "POST /crypto/v1/encrypt", JSONReply(404, R"({"message":"no such key"})"), "key",
       "fortanix: failed to generate private key: no such key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.op);
    // A copy for each row keeps a cleared field from leaking into the next one.
    FortanixDSM d = dsm_;
    if (c.setup) c.setup(&d);
    // The fake is shared by the rows, so an earlier override has to go before this row adds its
    // own, if it has one.
    fake_.ClearOverrides();
    if (!c.path.empty()) fake_.Override(c.path, c.reply);
    Error err = testing::OperationError(d, c.op, root_, AsBytes(c.sealed != nullptr ? *c.sealed : *good));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
  // A key name is needed before any traffic.
  FortanixDSM d = dsm_;
  d.KeyName.clear();
  // The rows above have already caused traffic, so the check is that this count stays the same.
  size_t before = a_.requests().size();
  Result<SecretBytes<32>> r = d.PrivateKeySeed(Context::Background(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fortanix: missing DSM key name");
  EXPECT_EQ(a_.requests().size(), before);

  zorvasrv::kms::FortanixDSMCiphertext msg;
  // Only the cipher number is set. That the error names it, and not the absent key ID, shows that
  // the cipher is checked first, before any request is made.
  msg.set_cipher(2);
  Result<SecretBuffer> c2 = dsm_.Unseal(Context::Background(), AsBytes(msg.SerializeAsString()));
  ASSERT_FALSE(c2.ok());
  EXPECT_EQ(c2.error().message(), "hsm: invalid ciphertext: cipher 2 not supported");
  EXPECT_EQ(a_.requests().size(), before);
}

TEST_F(DSMTest, RacingThroughProxies) {
  testing::FakeConnectProxy connect_proxy(pki_.Issue({"127.0.0.1"}));  // a TLS proxy
  testing::FakeSocksProxy socks;
  for (testing::FakeProxy* p : std::vector<testing::FakeProxy*>{&connect_proxy, &socks}) {
    p->Resolve("dsm-a.test:443", a_.Address());
    p->Resolve("dsm-b.test:443", b_.Address());
  }
  // Mixes the accepted spellings: a bare host gets https, and a trailing slash is dropped. With
  // port 443 filled in, the targets match the names registered above; dsm-down.test is left
  // unregistered.
  dsm_.Endpoints = {"dsm-a.test", "https://dsm-b.test/", "dsm-down.test"};
  for (std::string proxy : {"https://127.0.0.1:" + std::to_string(connect_proxy.port()),
                            "socks5h://127.0.0.1:" + std::to_string(socks.port())}) {
    SCOPED_TRACE(proxy);
    testing::ProxiedRoundTrip r = testing::RoundTripThroughProxy(dsm_, root_, proxy);
    ASSERT_TRUE(r.opened.ok()) << r.opened.error().message();
    ASSERT_TRUE(r.seed.ok()) << r.seed.error().message();
  }
  // A lower bound, since the exact number of connections depends on how the races run.
  EXPECT_GE(connect_proxy.targets().size(), 3u);
  EXPECT_GE(socks.targets().size(), 3u);
}

// Checks that the connection which won the race goes on to carry the requests over HTTP/2, first
// directly and then through SOCKS.
TEST_F(DSMTest, RaceWinnerCarriesHTTP2) {
  testing::EngineServer h2(cert_, fake_.handler());
  ASSERT_NE(h2.port(), 0);
  testing::FakeSocksProxy socks;
  socks.Resolve("dsm-a.test:443", h2.Address());
  for (bool proxied : {false, true}) {
    SCOPED_TRACE(proxied);
    // This setting lives outside the fixture, so it must be undone before the pass can return
    // early.
    SetEnvironmentProxyForTesting(
        proxied ? ProxySelectorFromConfig({"", "socks5://127.0.0.1:" + std::to_string(socks.port()), ""}) : nullptr);
    dsm_.Endpoints = proxied ? std::vector<std::string>{"dsm-down.test", "dsm-a.test"}
                             : std::vector<std::string>{Local(testing::ClosedPort()), Local(h2.port())};
    size_t before = h2.requests().size();
    Result<std::string> sealed = dsm_.Seal(Context::Background(), root_);
    // Taken before Unseal runs, so that only the two requests of Seal are added to the count.
    std::vector<testing::EngineServer::Seen> seen = h2.requests();
    Result<SecretBuffer> opened = sealed.ok() ? dsm_.Unseal(Context::Background(), AsBytes(*sealed))
                                              : Result<SecretBuffer>(sealed.error());
    // Reset ahead of the assertions: a failing ASSERT leaves the test at once and would leave
    // later tests with a proxy that is gone.
    SetEnvironmentProxyForTesting(nullptr);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    ASSERT_EQ(seen.size(), before + 2);  // login and encrypt
    EXPECT_EQ(seen[before].proto_major, 2);
    EXPECT_EQ(seen[before].remote, seen[before + 1].remote);  // one connection: the raced one
    ASSERT_TRUE(opened.ok()) << opened.error().message();
  }
}

// Crosses the kinds of proxy with single and raced endpoints.
TEST_F(DSMTest, EveryPathToTheService) {
  testing::FakeConnectProxy plain, tls_proxy(pki_.Issue({"127.0.0.1"}));
  testing::FakeSocksProxy socks;
  for (testing::FakeProxy* p : std::vector<testing::FakeProxy*>{&plain, &tls_proxy, &socks}) {
    p->Resolve("dsm-a.test:443", a_.Address());
    p->Resolve("dsm-b.test:443", b_.Address());
  }
  // An empty proxy stands for a direct connection, which is why those rows use local addresses and
  // the others use names that only the proxies resolve.
  struct Case {
    std::string proxy;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"", {Local(a_.port())}},
      {"", {Local(testing::ClosedPort()), Local(b_.port())}},
      {"http://127.0.0.1:" + std::to_string(plain.port()), {"dsm-a.test"}},
      {"http://127.0.0.1:" + std::to_string(plain.port()), {"dsm-a.test", "dsm-b.test"}},
      {"https://127.0.0.1:" + std::to_string(tls_proxy.port()), {"dsm-a.test", "dsm-b.test"}},
      {"https://127.0.0.1:" + std::to_string(tls_proxy.port()), {"dsm-b.test"}},
      {"socks5://127.0.0.1:" + std::to_string(socks.port()), {"dsm-a.test"}},
      {"socks5://127.0.0.1:" + std::to_string(socks.port()), {"dsm-a.test", "dsm-down.test", "dsm-b.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.endpoints.front());
    dsm_.Endpoints = c.endpoints;
    testing::ProxiedRoundTrip r = testing::RoundTripThroughProxy(dsm_, root_, c.proxy);
    ASSERT_TRUE(r.opened.ok()) << r.opened.error().message();
    EXPECT_EQ(std::vector<uint8_t>(r.opened->data(), r.opened->data() + r.opened->size()), root_);
    ASSERT_TRUE(r.seed.ok()) << r.seed.error().message();
  }
}

// A server without a certificate speaks plain HTTP, and an http endpoint must work even though the
// client still has a TLS configuration.
TEST_F(DSMTest, PlainHTTPEndpoints) {
  testing::FakeServer plain(nullptr, fake_.handler());
  const std::string url = "http://127.0.0.1:" + std::to_string(plain.port());
  // One endpoint, and a race whose plain winner carries the requests.
  for (const std::vector<std::string>& endpoints :
       {std::vector<std::string>{url}, {"http://127.0.0.1:" + std::to_string(testing::ClosedPort()), url}}) {
    dsm_.Endpoints = endpoints;
    // A fatal failure inside the helper only returns from the helper; this wrapper makes it end
    // the test too.
    ASSERT_NO_FATAL_FAILURE(testing::ExpectRoundTrip(dsm_, root_));
  }
  // Confirms that the requests really arrived at the plain server.
  EXPECT_FALSE(plain.requests().empty());
}

}  // namespace
}  // namespace quarn::hsm
