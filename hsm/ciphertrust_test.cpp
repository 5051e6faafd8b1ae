#include "hsm/ciphertrust.h"

#include <gtest/gtest.h>

#include "hsm/fake_kms.h"
#include "hsm/log_capture.h"
#include "internal/base/base64.h"
#include "internal/crypto/kdf.h"
#include "internal/log/logger.h"
#include "internal/protobuf/hsm.pb.h"
#include "internal/testing/scratch.h"

namespace quarn::hsm {
namespace {

// CipherTrust Manager's token and crypto API with the key "root" at
// versions 0 and 1 (sealing uses the latest).
class FakeCipherTrust : public testing::FakeService {
 protected:
  HttpResponse Serve(const SeenRequest& req, const std::string& path, const Json& body) override {
    if (path == "/api/v1/auth/tokens/") {
      std::string grant = body.value("grant_type", "");
      bool ok = (grant == "password" && body.value("username", "") == "admin" && body.value("password", "") == "pw") ||
                (grant == "client_credential" && body.value("client_id", "") == "kms-client");
      if (!ok) return Reply(401, Json{{"code", 10}, {"codeDesc", "NCERRAuthFailed"}, {"message", "bad credentials"}});
      return Reply(200, Json{{"JWT", "ctm-token"}, {"duration", 300}});
    }
    if (req.Header("Authorization") != "Bearer ctm-token") return Reply(401, Json{{"error", "invalid token"}});
    if (body.value("id", "") != "root") return Reply(404, Json{{"codeDesc", "NCERRResourceNotFound"}, {"code", 5}});
    uint32_t version = path == "/api/v1/crypto/decrypt" ? body.value("version", 99u) : 1;
    if (version > 1) return Reply(400, Json{{"message", "no such version"}});
    std::vector<uint8_t> k = FakeCrypto::Key("thales:root:" + std::to_string(version));
    std::string mode = body.value("mode", "");
    if (path == "/api/v1/crypto/encrypt" && mode == "ECB") {
      return Reply(200, Json{{"ciphertext", base64::EncodeStd(FakeCrypto::ECB(k, Bytes(body, "plaintext")))}});
    }
    if (path == "/api/v1/crypto/encrypt" && mode == "GCM") {
      std::vector<uint8_t> iv = FakeCrypto::Random(12), out, tag;
      FakeCrypto::GCMSeal(k, iv, Bytes(body, "aad"), Bytes(body, "plaintext"), &out, &tag);
      return Reply(200, Json{{"ciphertext", base64::EncodeStd(out)}, {"iv", base64::EncodeStd(iv)},
                             {"tag", base64::EncodeStd(tag)}, {"version", version}, {"id", "root"}});
    }
    if (path == "/api/v1/crypto/decrypt" && mode == "GCM") {
      std::vector<uint8_t> plain;
      if (!FakeCrypto::GCMOpen(k, Bytes(body, "iv"), Bytes(body, "aad"), Bytes(body, "ciphertext"), Bytes(body, "tag"),
                               &plain)) {
        return Reply(400, Json{{"message", "decryption failed"}});
      }
      return Reply(200, Json{{"plaintext", base64::EncodeStd(plain)}});
    }
    return Reply(400, Json{{"error", "unsupported"}});
  }
};

class CipherTrustTest : public ::testing::Test {
 protected:
  CipherTrustTest()
      : cert_(pki_.Issue({"127.0.0.1", "ctm-a.test", "ctm-b.test"})), a_(cert_, fake_.handler()), b_(cert_, fake_.handler()) {
    ctm_.Endpoints = {Local(a_.port())};
    ctm_.KeyName = "root";
    ctm_.Username = "admin";
    ctm_.Password = "pw";
    ctm_.TLS = pki_.ClientConfig();
  }
  static std::string Local(int port) { return "https://127.0.0.1:" + std::to_string(port); }
  std::string Write(const std::string& name, const std::string& text) {
    test_support::WriteFile(dir_.Path(name), text);
    return dir_.Path(name);
  }
  // Switches to client-ID mode with a client certificate valid for `days`.
  void UseClientCert(int days) {
    auto c = pki_.Issue({"kms-client"}, /*client=*/true, days);
    ctm_.Username.clear();
    ctm_.Password.clear();
    ctm_.ClientID = "kms-client";
    ctm_.TLSClientCertificate = Write("c.pem", testing::CertPEM(c->leaf()) + testing::CertPEM(pki_.ca()));
    ctm_.TLSClientKey = Write("k.pem", testing::KeyPEM(c->key.get()));
  }

  testing::TestPKI pki_;
  std::shared_ptr<const ClientCertificate> cert_;
  FakeCipherTrust fake_;
  testing::FakeServer a_, b_;
  ThalesCipherTrustManager ctm_;
  test_support::TempDir dir_;
  const std::vector<uint8_t> root_ = FakeCrypto::Random(40);
};

TEST_F(CipherTrustTest, SealUnsealAndDerive) {
  std::vector<std::vector<std::string>> lists = {
      {Local(a_.port())}, {Local(testing::ClosedPort()), Local(b_.port())}, {Local(a_.port()), Local(b_.port())}};
  std::optional<SecretBytes<32>> first;
  for (const auto& endpoints : lists) {
    ctm_.Endpoints = endpoints;
    Result<std::string> sealed = ctm_.Seal(Context::Background(), root_);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    zorvasrv::kms::ThalesCipherTrustCiphertext msg;
    ASSERT_TRUE(msg.ParseFromString(*sealed));
    EXPECT_EQ(msg.cipher(), 1u);
    EXPECT_EQ(msg.version(), 1u);
    EXPECT_EQ(msg.tag().size(), 16u);
    Result<SecretBuffer> opened = ctm_.Unseal(Context::Background(), AsBytes(*sealed));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(std::vector<uint8_t>(opened->data(), opened->data() + opened->size()), root_);
    Result<SecretBytes<32>> seed = ctm_.PrivateKeySeed(Context::Background(), AsBytes("quarn:internode"));
    ASSERT_TRUE(seed.ok()) << seed.error().message();
    if (!first) first = *seed;
    EXPECT_TRUE(seed->Equal(*first));
  }
  std::vector<uint8_t> block(16);
  block[0] = block[15] = 1;
  std::vector<uint8_t> cipher = FakeCrypto::ECB(FakeCrypto::Key("thales:root:1"), block);
  SecretBuffer want = crypto::DeriveKey(cipher, 32, "thales:v1:api_key", AsBytes("zorva:v2:api_key:quarn:internode"));
  EXPECT_EQ(std::vector<uint8_t>(first->data(), first->data() + 32), std::vector<uint8_t>(want.data(), want.data() + 32));

  // The stored version is sent back: a message sealed at version 0 opens
  // with version 0 although the key has moved on.
  zorvasrv::kms::ThalesCipherTrustCiphertext old;
  Result<std::string> sealed = ctm_.Seal(Context::Background(), root_);
  ASSERT_TRUE(old.ParseFromString(*sealed));
  old.set_version(5);
  Result<SecretBuffer> missing = ctm_.Unseal(Context::Background(), AsBytes(old.SerializeAsString()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "hsm: failed to unseal: thales: failed to decrypt ciphertext: no such version");
}

TEST_F(CipherTrustTest, PrivateKeys) {
  ctm_.Endpoints = {Local(a_.port()), Local(b_.port())};
  testing::ExpectDeterministicKeys(&ctm_, "hsm:thales:ciphertrust");
}

TEST_F(CipherTrustTest, WireFormat) {
  ctm_.Domain = "root-domain";
  ASSERT_TRUE(ctm_.Seal(Context::Background(), root_).ok());
  ASSERT_TRUE(ctm_.PrivateKeySeed(Context::Background(), {}).ok());
  std::vector<SeenRequest> seen = a_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/api/v1/auth/tokens/");
  EXPECT_EQ(seen[0].body, R"({"grant_type":"password","username":"admin","password":"pw","domain":"root-domain"})");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].Header("Authorization"), "");
  EXPECT_EQ(seen[1].target, "/api/v1/crypto/encrypt");
  EXPECT_EQ(seen[1].Header("Authorization"), "Bearer ctm-token");
  const std::string prefix = R"({"id":"root","aad":"AQAAAA==","plaintext":")";
  EXPECT_EQ(seen[1].body.substr(0, prefix.size()), prefix);
  const std::string suffix = R"(","mode":"GCM","tag_len":16})";
  EXPECT_EQ(seen[1].body.substr(seen[1].body.size() - suffix.size()), suffix);
  EXPECT_EQ(seen[3].body, R"({"id":"root","plaintext":"AQAAAAAAAAAAAAAAAAAAAQ==","mode":"ECB","pad":"none"})");
}

TEST_F(CipherTrustTest, ClientCertificateLoginAndExpiryWarnings) {
  auto capture = std::make_shared<testing::LogCapture>(log::kLevelWarn);
  log::Default().Add(capture);
  a_.RequestClientCert(true);
  struct Case {
    int days;
    std::string warning;  // prefix; "" = none
  } cases[] = {{90, ""}, {10, "thales: CipherTrust Manager client certificate expires at "},
               {-1, "thales: CipherTrust Manager client certificate expired at "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    UseClientCert(c.days);
    size_t before = capture->messages().size();
    Result<std::string> sealed = ctm_.Seal(Context::Background(), root_);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_NE(a_.last_client_subject().find("CN=kms-client"), std::string::npos);
    EXPECT_EQ(a_.requests().back().body.find("password"), std::string::npos);
    std::vector<std::string> logged = capture->messages();
    std::vector<std::string> fresh(logged.begin() + static_cast<long>(before), logged.end());  // NOLINT
    if (c.warning.empty()) {
      EXPECT_TRUE(fresh.empty());
    } else {
      ASSERT_EQ(fresh.size(), 1u);
      EXPECT_EQ(fresh[0].rfind(c.warning, 0), 0u) << fresh[0];
      EXPECT_EQ(fresh[0].substr(fresh[0].size() - (c.days > 0 ? 22 : 10)),
                c.days > 0 ? ", renew it before then" : ", renew it");
      EXPECT_EQ(fresh[0][c.warning.size() + 19], 'Z');  // 2026-01-10T12:00:00Z
    }
  }
  EXPECT_EQ(a_.requests().front().body, R"({"grant_type":"client_credential","client_id":"kms-client"})");
  log::Default().Remove(capture);
}

TEST_F(CipherTrustTest, AuthSettings) {
  struct Case {
    std::string name;
    std::function<void(ThalesCipherTrustManager*)> setup;
    std::string seal, unseal, key;  // "" = works
  } cases[] = {
      {"client ID with user name", [](ThalesCipherTrustManager* t) { t->ClientID = "c"; },
       "thales: client ID cannot be used with username or password",
       "hsm: failed to unseal: thales: client ID cannot be used with username or password",
       "thales: failed to generate private key: thales: client ID cannot be used with username or password"},
      {"certificate without client ID", [](ThalesCipherTrustManager* t) { t->TLSClientCertificate = "/x.pem"; },
       "thales: client ID required for TLS client certificate", "", ""},
      {"client ID with blank",
       [](ThalesCipherTrustManager* t) {
         t->Username.clear();
         t->Password.clear();
         t->ClientID = "c ";
       },
       "thales: client ID must not contain leading or trailing whitespace", "", ""},
      {"client ID with no-break space",
       [](ThalesCipherTrustManager* t) {
         t->Username.clear();
         t->Password.clear();
         t->ClientID = "c\xc2\xa0";
       },
       "thales: client ID must not contain leading or trailing whitespace", "", ""},
      {"client ID over http",
       [](ThalesCipherTrustManager* t) {
         t->Username.clear();
         t->Password.clear();
         t->ClientID = "c";
         t->Endpoints = {"ctm.test:8443", "http://u:secret@ctm.test"};
       },
       "thales: client certificate authentication requires https endpoints (got \"http://u:xxxxx@ctm.test\")", "", ""},
      {"client ID without certificate",
       [](ThalesCipherTrustManager* t) {
         t->Username.clear();
         t->Password.clear();
         t->ClientID = "c";
         t->Endpoints = {"ctm.test:8443"};
       },
       "hsm: missing TLS certificate for Thales CipherTrust Manager", "", ""},
      {"missing password", [](ThalesCipherTrustManager* t) { t->Password.clear(); },
       "thales: missing CipherTrust Manager password",
       "hsm: failed to unseal: thales: missing CipherTrust Manager password",
       "thales: failed to generate private key: thales: missing CipherTrust Manager password"},
      {"missing user", [](ThalesCipherTrustManager* t) { t->Username.clear(); },
       "thales: missing CipherTrust Manager username", "", ""},
      {"missing key name", [](ThalesCipherTrustManager* t) { t->KeyName.clear(); },
       "thales: missing CipherTrust Manager key name",
       "hsm: failed to unseal: thales: missing CipherTrust Manager key name",
       "thales: missing CipherTrust Manager key name"},
      {"wrong password", [](ThalesCipherTrustManager* t) { t->Password = "x"; },
       "thales: failed to login: NCERRAuthFailed (10): bad credentials", "", ""},
      {"no endpoints", [](ThalesCipherTrustManager* t) { t->Endpoints.clear(); }, "thales: missing endpoint", "", ""},
  };
  Result<std::string> good = ctm_.Seal(Context::Background(), root_);
  ASSERT_TRUE(good.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThalesCipherTrustManager t = ctm_;
    c.setup(&t);
    size_t before = a_.requests().size();
    Error seal = t.Seal(Context::Background(), root_).error();
    ASSERT_TRUE(seal);
    EXPECT_EQ(seal.message(), c.seal);
    if (!c.unseal.empty()) {
      EXPECT_EQ(t.Unseal(Context::Background(), AsBytes(*good)).error().message(), c.unseal);
    }
    if (!c.key.empty()) {
      EXPECT_EQ(t.PrivateKeySeed(Context::Background(), {}).error().message(), c.key);
    }
    if (c.name.rfind("client ID", 0) == 0) {
      EXPECT_EQ(a_.requests().size(), before);  // refused before any traffic
    }
  }
}

TEST_F(CipherTrustTest, Errors) {
  Result<std::string> good = ctm_.Seal(Context::Background(), root_);
  ASSERT_TRUE(good.ok());
  struct Case {
    std::string name;
    std::string path;
    HttpResponse reply;
    std::string op;
    std::string want;
  } cases[] = {
      {"login empty jwt", "POST /api/v1/auth/tokens/", JSONReply(200, "{}"), "seal",
       "thales: server response does not contain an auth token"},
      {"login bad json", "POST /api/v1/auth/tokens/", JSONReply(200, "{"), "seal",
       "thales: failed to read response body: invalid JSON at byte 2"},
      {"login array", "POST /api/v1/auth/tokens/", JSONReply(200, "[\"jwt\"]"), "seal",
       "thales: failed to read response body: json: cannot unmarshal array into the reply"},
      {"refused with a string", "POST /api/v1/crypto/decrypt", JSONReply(500, "\"E\""), "unseal",
       "hsm: failed to unseal: thales: failed to decrypt ciphertext: failed to read [500 Internal Server Error] "
       "response body: json: cannot unmarshal string into the reply"},
      {"login refused", "POST /api/v1/auth/tokens/", JSONReply(403, R"({"codeDesc":"D","code":7})"), "seal",
       "thales: failed to login: D (7)"},
      {"login redirect", "POST /api/v1/auth/tokens/", JSONReply(301, "", ""), "unseal",
       "hsm: failed to unseal: thales: failed to login: failed to read [301 Moved Permanently] response body: "
       "unexpected end of JSON input"},
      {"encrypt refused", "POST /api/v1/crypto/encrypt", JSONReply(403, R"({"codeDesc":"D","code":7,"message":"M"})"),
       "seal", "thales: failed to encrypt plaintext: D (7): M"},
      {"encrypt without tag", "POST /api/v1/crypto/encrypt", JSONReply(200, R"({"ciphertext":"AAAA","iv":"AAAA"})"),
       "seal", "thales: server response does not contain the encrypted data key with its IV and tag"},
      {"encrypt bad version", "POST /api/v1/crypto/encrypt",
       JSONReply(200, R"({"ciphertext":"AAAA","iv":"AAAA","tag":"AAAA","version":-1})"), "seal",
       "thales: failed to encrypt plaintext: failed to read response body: json: cannot unmarshal number into field "
       "\"version\" of type uint32"},
      {"decrypt refused", "POST /api/v1/crypto/decrypt", JSONReply(400, R"({"error":"E","message":"M"})"), "unseal",
       "hsm: failed to unseal: thales: failed to decrypt ciphertext: E"},
      {"decrypt status only", "POST /api/v1/crypto/decrypt", JSONReply(500, "{}"), "unseal",
       "hsm: failed to unseal: thales: failed to decrypt ciphertext: 500 Internal Server Error"},
      {"private key length", "POST /api/v1/crypto/encrypt",
       JSONReply(200, R"({"ciphertext":")" + base64::EncodeStd(std::string(32, 'c')) + "\"}"), "key",
       "thales: invalid ciphertext length 32"},
      {"private key refused", "POST /api/v1/crypto/encrypt", JSONReply(404, R"({"message":"no key"})"), "key",
       "thales: failed to generate private key: no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearOverrides();
    fake_.Override(c.path, c.reply);
    Error err = testing::OperationError(ctm_, c.op, root_, AsBytes(*good));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
  fake_.ClearOverrides();
  zorvasrv::kms::ThalesCipherTrustCiphertext msg;
  msg.set_cipher(2);
  size_t before = a_.requests().size();
  EXPECT_EQ(ctm_.Unseal(Context::Background(), AsBytes(msg.SerializeAsString())).error().message(),
            "hsm: invalid ciphertext: cipher 2 not supported");
  EXPECT_EQ(a_.requests().size(), before);
}

TEST(ThalesSanitize, ControlCharactersInvalidBytesAndLength) {
  EXPECT_EQ(thalesSanitize("a\nb\tc\x7f" "d"), "a b c d");
  EXPECT_EQ(thalesSanitize("\xc2\x85x"), " x");  // U+0085, a C1 control
  EXPECT_EQ(thalesSanitize("ok \xff\xfe end"), "ok \xef\xbf\xbd\xef\xbf\xbd end");
  EXPECT_EQ(thalesSanitize("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  std::string exact(1024, 'x');
  EXPECT_EQ(thalesSanitize(exact), exact);
  std::string message = "line\n" + std::string(3000, 'y');
  std::string got = thalesSanitize(message);
  EXPECT_EQ(got, "line " + std::string(1019, 'y') + "...");
  // A cut never splits a character: 1023 ASCII bytes then a 3-byte rune.
  std::string multi = std::string(1023, 'z') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(thalesSanitize(multi), std::string(1023, 'z') + "...");

  HttpResponse r = JSONReply(400, R"({"message":"line\nbreak"})");
  EXPECT_EQ(thalesReadErrorResponse(r).message(), "line break");
  EXPECT_EQ(thalesReadErrorResponse(JSONReply(401, "{}")).message(), "401 Unauthorized");
  EXPECT_EQ(thalesReadErrorResponse(JSONReply(401, "<html>")).message(),
            "failed to read [401 Unauthorized] response body: invalid JSON at byte 1");
}

TEST_F(CipherTrustTest, RacingThroughProxies) {
  testing::FakeConnectProxy connect_proxy(nullptr);
  testing::FakeSocksProxy socks(2, "user", "");
  for (testing::FakeProxy* p : std::vector<testing::FakeProxy*>{&connect_proxy, &socks}) {
    p->Resolve("ctm-a.test:443", a_.Address());
    p->Resolve("ctm-b.test:443", b_.Address());
  }
  ctm_.Endpoints = {"ctm-a.test", "ctm-b.test"};
  for (std::string proxy : {"http://127.0.0.1:" + std::to_string(connect_proxy.port()),
                            "socks5://user:@127.0.0.1:" + std::to_string(socks.port())}) {
    SCOPED_TRACE(proxy);
    testing::ProxiedRoundTrip r = testing::RoundTripThroughProxy(ctm_, root_, proxy);
    ASSERT_TRUE(r.opened.ok()) << r.opened.error().message();
    ASSERT_TRUE(r.seed.ok()) << r.seed.error().message();
  }
}

TEST_F(CipherTrustTest, PlainHTTPEndpoints) {
  testing::FakeServer plain(nullptr, fake_.handler());
  const std::string url = "http://127.0.0.1:" + std::to_string(plain.port());
  for (const std::vector<std::string>& endpoints :
       {std::vector<std::string>{url}, {"http://127.0.0.1:" + std::to_string(testing::ClosedPort()), url}}) {
    ctm_.Endpoints = endpoints;
    ASSERT_NO_FATAL_FAILURE(testing::ExpectRoundTrip(ctm_, root_));
  }
  EXPECT_FALSE(plain.requests().empty());
}

}  // namespace
}  // namespace quarn::hsm
