/*
 * Runs the KeyControl backend against an in-process server that imitates the token API and does
 * the encryption itself. The fixture issues a certificate, starts the server and points a backend
 * at it with matching credentials. Tests then either run whole operations, or override the reply
 * of a single method and path and compare the exact error text. The server records the requests it
 * sees, which lets tests check the wire format and also that no request was sent.
 */
#include "hsm/keycontrol.h"

#include <gtest/gtest.h>

#include "hsm/fake_kms.h"
#include "internal/base/base64.h"
#include "internal/crypto/kdf.h"
#include "internal/protobuf/hsm.pb.h"

namespace quarn::hsm {
namespace {

// KeyControl's token API for one vault holding the key "root".
class FakeKeyControl : public testing::FakeService {
 protected:
  // The order of the checks matters: login is answered before the token is demanded, the key list
  // needs only the token, and the crypto paths also need the right GUID. Whatever is left over,
  // such as an unknown mode, gets a 400.
  HttpResponse Serve(const SeenRequest& req, const std::string& path, const Json& body) override {
    if (path == "/token/1.0/Login/vault-1/") {
      if (body.value("username", "") == "admin" && body.value("password", "") == "pw") {
        // The field name is in capitals while login asks for "access_token", so tests using this
        // reply pass only if field names are matched without regard to case.
        return Reply(200, Json{{"ACCESS_TOKEN", "kc-token"}});
      }
      return Reply(401, Json{{"error", "invalid credentials"}});
    }
    if (req.Header("X-Token-Auth") != "kc-token") return Reply(401, Json{{"error", "invalid token"}});
    if (path == "/token/1.0/keys/") {
      // The wanted key comes second, so a lookup that simply took the first entry would fail. The
      // empty "keys" list must not disturb the result.
      return Reply(200, Json{{"items", {{{"guid", "g-other"}, {"name", "other"}}, {{"guid", "g-root"}, {"name", "root"}}}},
                             {"keys", Json::array()}});
    }
    std::string guid = body.value("keyGuid", "");
    // A request without a keyGuid ends here too, as the default is an empty string.
    if (guid != "g-root") return Reply(404, Json{{"error", "key not found"}});
    // SealUnsealAndDerive builds the key from this same label to work out the expected seed, so
    // the two must stay equal.
    std::vector<uint8_t> key = FakeCrypto::Key("entrust:root");
    std::string mode = body.value("mode", "");
    if (path == "/token/1.0/encrypt/" && mode == "AES_ECB") {
      return Reply(200, Json{{"data", base64::EncodeStd(FakeCrypto::ECB(key, Bytes(body, "data")))}});
    }
    if (path == "/token/1.0/encrypt/" && mode == "AES_GCM") {
      std::vector<uint8_t> iv = FakeCrypto::Random(12), out, tag;
      FakeCrypto::GCMSeal(key, iv, Bytes(body, "aad"), Bytes(body, "data"), &out, &tag);
      // The tag goes after the ciphertext in one field, so a 32-byte data key comes back as 32 +
      // 16 = 48 bytes.
      out.insert(out.end(), tag.begin(), tag.end());
      return Reply(200, Json{{"iv", base64::EncodeStd(iv)}, {"data", base64::EncodeStd(out)}});
    }
    if (path == "/token/1.0/decrypt/" && mode == "AES_GCM") {
      std::vector<uint8_t> data = Bytes(body, "data"), plain;
      // The length is tested first because size() - 16 is unsigned and would wrap round for
      // shorter data. The last 16 bytes are the tag that the encrypt branch appended.
      if (data.size() < 16 || !FakeCrypto::GCMOpen(key, Bytes(body, "iv"), Bytes(body, "aad"),
                                                   std::span(data).first(data.size() - 16), std::span(data).last(16),
                                                   &plain)) {
        return Reply(400, Json{{"error", "decryption failed"}});
      }
      return Reply(200, Json{{"data", base64::EncodeStd(plain)}});
    }
    return Reply(400, Json{{"error", "unsupported"}});
  }
};

// Each test gets a fresh instance, so changes to kc_ or to the overrides do not carry over into
// another test.
class KeyControlTest : public ::testing::Test {
 protected:
  // The certificate covers the address used for direct connections and the host name used through
  // the proxies.
  KeyControlTest() : server_(pki_.Issue({"127.0.0.1", "keycontrol.test"}), fake_.handler()) {
    kc_.Endpoint = "https://127.0.0.1:" + std::to_string(server_.port());
    kc_.VaultID = "vault-1";
    kc_.KeyName = "root";
    kc_.Username = "admin";
    kc_.Password = "pw";
    kc_.TLS = pki_.ClientConfig();
  }

  // Members are built in the order of declaration: server_ takes a certificate from pki_ and a
  // handler from fake_, so it must come after both. It is also destroyed before them.
  testing::TestPKI pki_;
  FakeKeyControl fake_;
  testing::FakeServer server_;
  EntrustKeyControl kc_;
  const std::vector<uint8_t> root_ = FakeCrypto::Random(40);
};

// Covers the full round trip, the contents of the stored message and the derivation of the seed.
TEST_F(KeyControlTest, SealUnsealAndDerive) {
  Result<std::string> a = kc_.Seal(Context::Background(), root_);
  Result<std::string> b = kc_.Seal(Context::Background(), root_);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  // Each Seal makes a new data key, so sealing the same input twice must give different output.
  EXPECT_NE(*a, *b);
  zorvasrv::kms::EntrustKeyControlCiphertext msg;
  ASSERT_TRUE(msg.ParseFromString(*a));
  EXPECT_EQ(msg.cipher(), 1u);
  EXPECT_EQ(msg.id(), "g-root");
  EXPECT_EQ(msg.nonce().size(), 12u);
  // The 32-byte data key plus the 16-byte GCM tag.
  EXPECT_EQ(msg.datakey().size(), 48u);
  for (const std::string* s : {&*a, &*b}) {
    Result<SecretBuffer> p = kc_.Unseal(Context::Background(), AsBytes(*s));
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(std::vector<uint8_t>(p->data(), p->data() + p->size()), root_);
  }
  // The stored GUID addresses the key, so a renamed key still unseals.
  kc_.KeyName = "renamed";
  EXPECT_TRUE(kc_.Unseal(Context::Background(), AsBytes(*a)).ok());
  // PrivateKeySeed looks the key up by name and the fake has no key "renamed", so the name must be
  // restored first.
  kc_.KeyName = "root";

  Result<SecretBytes<32>> s1 = kc_.PrivateKeySeed(Context::Background(), AsBytes("quarn:internode"));
  Result<SecretBytes<32>> s2 = kc_.PrivateKeySeed(Context::Background(), AsBytes("quarn:internode"));
  // An empty context is valid and has to lead to a different seed.
  Result<SecretBytes<32>> admin = kc_.PrivateKeySeed(Context::Background(), {});
  ASSERT_TRUE(s1.ok()) << s1.error().message();
  ASSERT_TRUE(s2.ok() && admin.ok());
  EXPECT_TRUE(s1->Equal(*s2));
  EXPECT_FALSE(s1->Equal(*admin));
  // Works out the seed independently of the backend: ECB over 16 zero bytes, then the KDF with the
  // label and the prefixed context. A change to any of these inputs would alter existing private
  // keys, and this comparison would show it.
  std::vector<uint8_t> block = FakeCrypto::ECB(FakeCrypto::Key("entrust:root"), std::vector<uint8_t>(16));
  SecretBuffer want = crypto::DeriveKey(block, 32, "entrust:v1:api_key", AsBytes("zorva:v2:api_key:quarn:internode"));
  EXPECT_EQ(std::vector<uint8_t>(s1->data(), s1->data() + 32), std::vector<uint8_t>(want.data(), want.data() + 32));
}

TEST_F(KeyControlTest, PrivateKeys) { testing::ExpectDeterministicKeys(&kc_, "hsm:entrust:keycontrol"); }

// Checks the requests themselves, with an endpoint that has both a path and a query, since both
// must survive in each request.
TEST_F(KeyControlTest, WireFormat) {
  kc_.Endpoint += "/base?tenant=t1";
  kc_.KeyName = "root";
  // Override keys are a method and a path without the query, though the requests carry ?tenant=t1.
  fake_.Override("GET /base/token/1.0/keys/", Reply(200, Json{{"items", {{{"guid", "g-root"}, {"name", "root"}}}}}));
  // Everything else under /base is answered by the fake as if at the root.
  fake_.Override("POST /base/token/1.0/Login/vault-1/", Reply(200, Json{{"access_token", "kc-token"}}));
  // Filler with the sizes of a real IV and wrapped key. Seal checks only that both are non-empty,
  // so it succeeds without a genuine ciphertext.
  std::vector<uint8_t> iv(12, 7), data(48, 9);
  fake_.Override("POST /base/token/1.0/encrypt/",
                 Reply(200, Json{{"iv", base64::EncodeStd(iv)}, {"data", base64::EncodeStd(data)}}));
  ASSERT_TRUE(kc_.Seal(Context::Background(), root_).ok());
  std::vector<SeenRequest> seen = server_.requests();
  // One Seal costs exactly three requests: login, key lookup and encrypt.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/base/token/1.0/Login/vault-1/?tenant=t1");
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(seen[0].body, R"({"username":"admin","password":"pw"})");
  // Header gives an empty string for a header that was not sent: login has no token yet.
  EXPECT_EQ(seen[0].Header("X-Token-Auth"), "");
  EXPECT_EQ(seen[1].method, "GET");
  // The endpoint's own query comes first and the name is appended to it.
  EXPECT_EQ(seen[1].target, "/base/token/1.0/keys/?tenant=t1&name=root");
  EXPECT_EQ(seen[1].Header("X-Token-Auth"), "kc-token");
  EXPECT_EQ(seen[2].target, "/base/token/1.0/encrypt/?tenant=t1");
  EXPECT_EQ(seen[2].Header("Content-Type"), "");
  Json body = Json::parse(seen[2].body);
  std::vector<std::string> keys;
  // Collects the member names in the order they were sent, to compare them with the order in which
  // encrypt sets them.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"keyGuid", "aad", "data", "mode"}));
  EXPECT_EQ(body["aad"], "AQAAAA==");
  EXPECT_EQ(body["mode"], "AES_GCM");

  // Key names are escaped as a query component.
  kc_.Endpoint = "https://127.0.0.1:" + std::to_string(server_.port());
  kc_.KeyName = "my key&1";
  // The fake has no such key, so Seal stops after the lookup. That makes the lookup the last
  // recorded request, with the blank sent as "+" and "&" as "%26".
  EXPECT_FALSE(kc_.Seal(Context::Background(), root_).ok());
  EXPECT_EQ(server_.requests().back().target, "/token/1.0/keys/?name=my+key%261");
}

// Calls findKeyID directly with the fake's token, so no login takes part and only the choice of
// entry and the error text are tested.
TEST_F(KeyControlTest, KeyLookup) {
  auto list = [](Json items, Json keys) { return Reply(200, Json{{"items", items}, {"keys", keys}}); };
  struct Case {
    std::string name;
    HttpResponse reply;
    std::string want;  // GUID or error
  } cases[] = {
      {"items before keys", list({{{"guid", "g-i"}, {"name", "root"}}}, {{{"guid", "g-k"}, {"name", "root"}}}), "g-i"},
      {"keys when items lack it", list({{{"guid", "g-i"}, {"name", "Root"}}}, {{{"guid", "g-k"}, {"name", "root"}}}),
       "g-k"},
      {"case differs", list({{{"guid", "g-i"}, {"name", "ROOT"}}}, Json::array()),
       "entrust: no key ID for key name root found"},
      {"lookup refused", Reply(403, Json{{"error", "forbidden vault"}}),
       "entrust: failed to lookup key ID: forbidden vault"},
      {"bad list", Reply(200, Json{{"items", "x"}}),
       "entrust: failed to read response body: json: cannot unmarshal string into field \"items\""},
      {"entry not an object", Reply(200, Json{{"items", Json::array({"root"})}}),
       "entrust: failed to read response body: json: cannot unmarshal string into field \"items\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the override set by the one before.
    fake_.Override("GET /token/1.0/keys/", c.reply);
    Result<DialResult> d = dial(Context::Background(), "entrust", &*kc_.TLS, {kc_.Endpoint});
    ASSERT_TRUE(d.ok());
    Result<std::string> id = kc_.findKeyID(Context::Background(), d->client.get(), d->base, "kc-token");
    // Folds success and failure into one string, so a case that expects a GUID shows the error
    // text if the lookup fails.
    EXPECT_EQ(id.ok() ? *id : id.error().message(), c.want);
    // There is no IdleCloser here, as there is within the backend's own operations, so the
    // connections are closed by hand.
    d->client->CloseIdleConnections();
  }
}

// Each case breaks one step and checks the whole message. Errors of unseal carry the prefix "hsm:
// failed to unseal:", while those of seal and key come through without it.
TEST_F(KeyControlTest, Errors) {
  // Sealed while everything still works, so the unseal cases fail because of their own setup and
  // not for want of a valid message.
  Result<std::string> good = kc_.Seal(Context::Background(), root_);
  ASSERT_TRUE(good.ok());
  struct Case {
    std::string name;
    // Changes the configuration before the operation; null when the case needs only an overridden
    // reply.
    std::function<void(EntrustKeyControl*)> setup;
    // The method and path to override, or empty to leave the fake's normal replies in place.
    std::string path;
    HttpResponse reply;
    std::string op;
    // The exact text. In "login reply", for instance, the cut-off JSON is 16 bytes long, so the
    // parser reports byte 17, just past its end.
    std::string want;
  } cases[] = {
      {"empty endpoint", [](EntrustKeyControl* k) { k->Endpoint.clear(); }, "", {}, "seal", "entrust: empty endpoint"},
      {"empty endpoint", [](EntrustKeyControl* k) { k->Endpoint.clear(); }, "", {}, "unseal",
       "hsm: failed to unseal: entrust: empty endpoint"},
      {"missing key name", [](EntrustKeyControl* k) { k->KeyName.clear(); }, "", {}, "seal",
       "entrust: no key ID for key name  found"},
      {"login with error text", [](EntrustKeyControl* k) { k->Password = "bad"; }, "", {}, "seal",
       "entrust: failed to login: invalid credentials"},
      {"login without error text", nullptr, "POST /token/1.0/Login/vault-1/", Reply(401, Json::object()), "key",
       "entrust: failed to login: 401 Unauthorized"},
      {"login html", nullptr, "POST /token/1.0/Login/vault-1/", JSONReply(401, "<html>", "text/html"), "unseal",
       "hsm: failed to unseal: entrust: failed to login: failed to read [401 Unauthorized] response body: invalid "
       "JSON at byte 1"},
      {"login reply", nullptr, "POST /token/1.0/Login/vault-1/", JSONReply(200, "{\"access_token\":"), "seal",
       "entrust: failed to read response body: invalid JSON at byte 17"},
      {"login array", nullptr, "POST /token/1.0/Login/vault-1/", JSONReply(200, "[]"), "seal",
       "entrust: failed to read response body: json: cannot unmarshal array into the reply"},
      {"login refused with number", nullptr, "POST /token/1.0/Login/vault-1/", JSONReply(401, "7"), "seal",
       "entrust: failed to login: failed to read [401 Unauthorized] response body: json: cannot unmarshal number "
       "into the reply"},
      {"login redirect", nullptr, "POST /token/1.0/Login/vault-1/", JSONReply(302, "{}"), "seal",
       "entrust: failed to login: 302 Found"},
      {"encrypt refused", nullptr, "POST /token/1.0/encrypt/", Reply(403, Json{{"error", "not permitted"}}), "seal",
       "entrust: failed to encrypt plaintext: not permitted"},
      {"encrypt without iv", nullptr, "POST /token/1.0/encrypt/", Reply(200, Json{{"data", "AAAA"}}), "seal",
       "entrust: server response does not contain the wrapped data key and its IV"},
      {"encrypt without data", nullptr, "POST /token/1.0/encrypt/", Reply(200, Json{{"iv", "AAAA"}}), "seal",
       "entrust: server response does not contain the wrapped data key and its IV"},
      {"decrypt refused", nullptr, "POST /token/1.0/decrypt/", Reply(404, Json{{"error", "key not found"}}), "unseal",
       "hsm: failed to unseal: entrust: failed to decrypt ciphertext: key not found"},
      {"decrypt reply", nullptr, "POST /token/1.0/decrypt/", Reply(200, Json{{"data", 1}}), "unseal",
       "hsm: failed to unseal: entrust: failed to read response body: json: cannot unmarshal number into field "
       "\"data\" of type []byte"},
      {"private key refused", nullptr, "POST /token/1.0/encrypt/", Reply(500, Json{{"error", "hsm offline"}}), "key",
       "entrust: failed to generate private key: hsm offline"},
      {"private key length", nullptr, "POST /token/1.0/encrypt/",
       Reply(200, Json{{"data", base64::EncodeStd(std::string(32, 'x'))}}), "key",
       "entrust: invalid ciphertext length 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.op);
    // A copy, so that a cleared endpoint or a wrong password does not reach the next case.
    EntrustKeyControl k = kc_;
    if (c.setup) c.setup(&k);
    // Several cases override the login path; left in place, such a reply would stop later cases
    // before the step they test.
    fake_.ClearOverrides();
    if (!c.path.empty()) fake_.Override(c.path, c.reply);
    Error err = testing::OperationError(k, c.op, root_, AsBytes(*good));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
}

// A stored message that cannot be used must be refused before the server is contacted.
TEST_F(KeyControlTest, StoredMessageErrors) {
  zorvasrv::kms::EntrustKeyControlCiphertext msg;
  // Seal writes cipher 1; the message is otherwise well-formed, so it parses and is then refused
  // for its cipher.
  msg.set_cipher(2);
  msg.set_id("g-root");
  std::string cipher2 = msg.SerializeAsString();
  Result<SecretBuffer> r = kc_.Unseal(Context::Background(), AsBytes(cipher2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "hsm: invalid ciphertext: cipher 2 not supported");
  // A lone 0xff byte announces a further varint byte that never comes, so protobuf parsing fails.
  Result<SecretBuffer> bad = kc_.Unseal(Context::Background(), AsBytes(std::string("\xff", 1)));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "hsm: failed to decode ciphertext: proto: cannot parse invalid wire-format data");
  // Holds because Unseal decodes the message before it dials, and the fixture itself sends
  // nothing.
  EXPECT_TRUE(server_.requests().empty());
}

// Repeats the round trip and the seed derivation through an HTTP CONNECT proxy and a SOCKS proxy.
TEST_F(KeyControlTest, ThroughProxies) {
  testing::FakeConnectProxy connect_proxy;
  testing::FakeSocksProxy socks(2, "u", "p");
  // The name is mapped to the server's real address inside the proxies, so the test does not
  // depend on DNS.
  connect_proxy.Resolve("keycontrol.test:443", server_.Address());
  socks.Resolve("keycontrol.test:443", server_.Address());
  // Neither scheme nor port is given; the proxies know the name only with port 443, so the dialer
  // has to fill in that default.
  kc_.Endpoint = "keycontrol.test";
  for (std::string proxy : {"http://127.0.0.1:" + std::to_string(connect_proxy.port()),
                            "socks5://u:p@127.0.0.1:" + std::to_string(socks.port())}) {
    SCOPED_TRACE(proxy);
    testing::ProxiedRoundTrip r = testing::RoundTripThroughProxy(kc_, root_, proxy);
    ASSERT_TRUE(r.opened.ok()) << r.opened.error().message();
    ASSERT_TRUE(r.seed.ok()) << r.seed.error().message();
  }
}

TEST_F(KeyControlTest, PlainHTTPEndpoint) {
  // A null certificate makes this server speak plain HTTP. It shares the handler of fake_, so it
  // answers like the TLS server.
  testing::FakeServer plain(nullptr, fake_.handler());
  kc_.Endpoint = "http://127.0.0.1:" + std::to_string(plain.port());
  // A fatal failure in a helper returns only from that helper; the macro makes it end this test
  // too.
  ASSERT_NO_FATAL_FAILURE(testing::ExpectRoundTrip(kc_, root_));
  // Shows that the traffic went to this server and not to the fixture's TLS one.
  EXPECT_FALSE(plain.requests().empty());
}

}  // namespace
}  // namespace quarn::hsm
