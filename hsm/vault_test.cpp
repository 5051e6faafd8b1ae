#include "hsm/vault.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "hsm/fake_kms.h"
#include "internal/base/base64.h"
#include "internal/protobuf/hsm.pb.h"
#include "internal/testing/scratch.h"

namespace quarn::hsm {
namespace {

// The Transit engine with AppRole and Kubernetes logins.
class FakeVault : public testing::FakeService {
 protected:
  HttpResponse Serve(const SeenRequest& req, const std::string& path, const Json& body) override {
    auto err = [](int status, std::vector<std::string> errors) { return Reply(status, Json{{"errors", errors}}); };
    if (path.size() > 6 && path.compare(path.size() - 6, 6, "/login") == 0) {
      if (body.contains("role_id")) {
        if (body["role_id"] == "role" && body["secret_id"] == "secret") {
          return Reply(200, Json{{"request_id", "r"}, {"auth", {{"client_token", "t-approle"}, {"token_type", "service"}}}});
        }
        return err(400, {"invalid role or secret ID"});
      }
      if (body.value("role", "") == "kms" && body.value("jwt", "") == "header.payload.sig\n") {
        return Reply(200, Json{{"auth", {{"CLIENT_TOKEN", "t-k8s"}}}});
      }
      return err(403, {"permission denied"});
    }
    std::string token = req.Header("X-Vault-Token");
    if (token != "t-approle" && token != "t-k8s") return err(403, {"permission denied"});
    for (const char* op : {"/encrypt/", "/decrypt/", "/hmac/"}) {
      size_t at = path.rfind(op);
      if (at == std::string::npos) continue;
      std::string key_name = path.substr(at + std::strlen(op));
      if (key_name != "root") return err(400, {"encryption key not found"});
      std::vector<uint8_t> key = FakeCrypto::Key("vault:" + key_name);
      std::vector<uint8_t> ad = Bytes(body, "associated_data");
      if (std::string(op) == "/encrypt/") {
        std::vector<uint8_t> iv = FakeCrypto::Random(12), out, tag;
        FakeCrypto::GCMSeal(key, iv, ad, Bytes(body, "plaintext"), &out, &tag);
        iv.insert(iv.end(), out.begin(), out.end());
        iv.insert(iv.end(), tag.begin(), tag.end());
        return Reply(200, Json{{"data", {{"ciphertext", "vault:v1:" + base64::EncodeStd(iv)}, {"key_version", 1}}}});
      }
      if (std::string(op) == "/decrypt/") {
        std::string text = body.value("ciphertext", "");
        Result<std::vector<uint8_t>> raw = base64::DecodeStd(text.substr(std::min<size_t>(9, text.size())));
        std::vector<uint8_t> plain;
        if (!raw.ok() || raw->size() < 28 ||
            !FakeCrypto::GCMOpen(key, std::span(*raw).first(12), ad, std::span(*raw).subspan(12, raw->size() - 28),
                                 std::span(*raw).last(16), &plain)) {
          return err(400, {"cipher: message authentication failed"});
        }
        return Reply(200, Json{{"data", {{"plaintext", base64::EncodeStd(plain)}}}});
      }
      std::vector<uint8_t> mac = FakeCrypto::HMAC(key, Bytes(body, "input"));
      return Reply(200, Json{{"data", {{"hmac", "vault:v1:" + base64::EncodeStd(mac)}}}});
    }
    return err(405, {"1 error occurred:\n\t* unsupported path\n\n"});
  }
};

enum class Kind { kVault, kOpenBao };

std::unique_ptr<vaultBackend> Make(Kind k) {
  if (k == Kind::kVault) return std::make_unique<HashicorpVault>();
  return std::make_unique<OpenBao>();
}

class VaultTest : public ::testing::TestWithParam<Kind> {
 protected:
  VaultTest() : server_(pki_.Issue({"127.0.0.1", "vault.test"}), fake_.handler()) {
    backend_ = Make(GetParam());
    backend_->Endpoint = "https://127.0.0.1:" + std::to_string(server_.port());
    backend_->TransitKey = "root";
    backend_->AppRoleID = "role";
    backend_->AppRoleSecret = "secret";
    backend_->TLS = pki_.ClientConfig();
  }
  std::string product() const { return GetParam() == Kind::kVault ? "hashicorp" : "openbao"; }

  testing::TestPKI pki_;
  FakeVault fake_;
  testing::FakeServer server_;
  std::unique_ptr<vaultBackend> backend_;
  const std::vector<uint8_t> root_ = FakeCrypto::Random(40);
};

TEST_P(VaultTest, SealUnsealAndDerive) {
  Result<std::string> a = backend_->Seal(Context::Background(), root_);
  Result<std::string> b = backend_->Seal(Context::Background(), root_);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  zorvasrv::kms::HashicorpVaultCiphertext ma, mb;
  ASSERT_TRUE(ma.ParseFromString(*a));
  ASSERT_TRUE(mb.ParseFromString(*b));
  EXPECT_EQ(ma.cipher(), 1u);
  EXPECT_EQ(ma.datakey().rfind("vault:v1:", 0), 0u);
  EXPECT_NE(ma.datakey(), mb.datakey());
  EXPECT_NE(ma.ciphertext(), mb.ciphertext());
  for (const std::string* sealed : {&*a, &*b}) {
    Result<SecretBuffer> opened = backend_->Unseal(
        Context::Background(), std::span(reinterpret_cast<const uint8_t*>(sealed->data()), sealed->size()));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(std::vector<uint8_t>(opened->data(), opened->data() + opened->size()), root_);
  }

  const std::string_view internode = "quarn:internode";
  std::span<const uint8_t> ctx(reinterpret_cast<const uint8_t*>(internode.data()), internode.size());
  Result<SecretBytes<32>> s1 = backend_->PrivateKeySeed(Context::Background(), ctx);
  Result<SecretBytes<32>> s2 = backend_->PrivateKeySeed(Context::Background(), ctx);
  Result<SecretBytes<32>> admin = backend_->PrivateKeySeed(Context::Background(), {});
  ASSERT_TRUE(s1.ok()) << s1.error().message();
  ASSERT_TRUE(s2.ok() && admin.ok());
  EXPECT_TRUE(s1->Equal(*s2));
  EXPECT_FALSE(s1->Equal(*admin));
  std::string msg = "zorva:v2:api_key:quarn:internode";
  std::vector<uint8_t> want = FakeCrypto::HMAC(FakeCrypto::Key("vault:root"), std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  EXPECT_EQ(std::vector<uint8_t>(s1->data(), s1->data() + 32), want);
}

TEST_P(VaultTest, PrivateKeys) {
  testing::ExpectDeterministicKeys(backend_.get(),
                                   GetParam() == Kind::kVault ? "hsm:hashicorp:vault" : "hsm:openssf:openbao");
}

TEST_P(VaultTest, WireFormat) {
  backend_->TransitNamespace = "ns/transit";
  backend_->AppRoleNamespace = "ns/auth";
  backend_->TransitPath = "kms/transit";
  backend_->AppRolePath = "my-approle";
  ASSERT_TRUE(backend_->Seal(Context::Background(), root_).ok());
  std::vector<SeenRequest> seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/auth/my-approle/login");
  EXPECT_EQ(seen[0].body, R"({"role_id":"role","secret_id":"secret"})");
  EXPECT_EQ(seen[0].Header("X-Vault-Namespace"), "ns/auth");
  EXPECT_EQ(seen[0].Header("X-Vault-Token"), "");
  EXPECT_EQ(seen[1].target, "/v1/kms/transit/encrypt/root");
  EXPECT_EQ(seen[1].Header("X-Vault-Token"), "t-approle");
  EXPECT_EQ(seen[1].Header("X-Vault-Namespace"), "ns/transit");
  EXPECT_EQ(seen[1].Header("Content-Type"), "");
  Json body = Json::parse(seen[1].body);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(Bytes(body, "plaintext").size(), 32u);
  EXPECT_EQ(body["associated_data"], "AQAAAA==");
  EXPECT_EQ(seen[1].body.find("\"plaintext\""), 1u);

  ASSERT_TRUE(backend_->PrivateKeySeed(Context::Background(), {}).ok());
  seen = server_.requests();
  EXPECT_EQ(seen.back().target, "/v1/kms/transit/hmac/root");
  EXPECT_EQ(Json::parse(seen.back().body)["algorithm"], "sha2-256");
  EXPECT_EQ(Bytes(Json::parse(seen.back().body), "input"),
            std::vector<uint8_t>({'z', 'o', 'r', 'v', 'a', ':', 'v', '2', ':', 'a', 'p', 'i', '_', 'k', 'e', 'y', ':'}));
}

TEST_P(VaultTest, KubernetesLogin) {
  backend_->AppRoleID.clear();
  backend_->KubernetesRole = "kms";
  backend_->KubernetesPath = "k8s";
  test_support::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string file = dir.Path("token");
  test_support::WriteFile(file, "header.payload.sig\n");  // the line break is part of the token
  for (std::string source : {file, std::string("header.payload.sig\n")}) {
    backend_->KubernetesJWT = source;
    Result<std::string> sealed = backend_->Seal(Context::Background(), root_);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_EQ(server_.requests().back().Header("X-Vault-Token"), "t-k8s");
  }
  EXPECT_EQ(server_.requests().front().target, "/v1/auth/k8s/login");
  // A relative "./" source names a file below the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  backend_->KubernetesJWT = "./token";
  Result<std::string> rel = backend_->Seal(Context::Background(), root_);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(rel.ok()) << rel.error().message();
}

struct ErrorCase {
  std::string name;
  std::function<void(vaultBackend*)> setup;
  std::string override_path;  // answered by `reply` when set
  HttpResponse reply;
  std::string op;  // "seal", "unseal", "key"
  std::string want;  // %p is the product word
};

std::string Fill(std::string s, const std::string& product) {
  for (size_t at; (at = s.find("%p")) != std::string::npos;) s.replace(at, 2, product);
  return s;
}

TEST_P(VaultTest, Errors) {
  Result<std::string> good = backend_->Seal(Context::Background(), root_);
  ASSERT_TRUE(good.ok());
  auto hmac = [](std::string text) { return Reply(200, Json{{"data", {{"hmac", text}}}}); };
  auto errors = [](int status, Json list) { return Reply(status, Json{{"errors", list}}); };
  auto bad_creds = [&errors](Json list) {
    HttpResponse r = errors(401, std::move(list));
    r.status_text = "401 Bad Creds";
    return r;
  };
  HttpResponse redirect = JSONReply(307, "");
  redirect.headers.emplace_back("Location", "https://elsewhere.test/v1/transit/encrypt/root");
  const std::string label = GetParam() == Kind::kVault ? "Hashicorp Vault" : "OpenBao";
  auto both_auth = [](vaultBackend* b) { b->KubernetesRole = "kms"; };
  std::vector<ErrorCase> cases = {
      {"both auth methods", both_auth, "", {}, "seal",
       "hsm: failed to authenticate: %p: invalid auth configuration: AppRole and Kubernetes configuration are present"},
      {"both auth methods", both_auth, "", {}, "unseal",
       "hsm: failed to unseal: %p: invalid auth configuration: AppRole and Kubernetes configuration are present"},
      {"both auth methods", both_auth, "", {}, "key",
       "%p: invalid auth configuration: AppRole and Kubernetes configuration are present"},
      {"role ID only", [](vaultBackend* b) { b->AppRoleSecret.clear(); }, "", {}, "seal",
       "hsm: failed to authenticate: %p: no auth configuration provided"},
      {"approle refused", [](vaultBackend* b) { b->AppRoleSecret = "wrong"; }, "", {}, "seal",
       "hsm: failed to authenticate: %p: failed to login with approle: invalid role or secret ID"},
      {"approle reply", nullptr, "POST /v1/auth/approle/login", JSONReply(200, "<html>"), "seal",
       "hsm: failed to authenticate: %p: failed to read approle response: invalid JSON at byte 1"},
      // JSON that is no object fails to decode instead of reading as empty.
      {"approle array", nullptr, "POST /v1/auth/approle/login", JSONReply(200, "[1]"), "seal",
       "hsm: failed to authenticate: %p: failed to read approle response: json: cannot unmarshal array into the "
       "reply"},
      {"encrypt string", nullptr, "POST /v1/transit/encrypt/root", JSONReply(200, "\"x\""), "seal",
       "hsm: failed to encrypt plaintext: %p: failed to read response body: json: cannot unmarshal string into the "
       "reply"},
      {"encrypt error list in array", nullptr, "POST /v1/transit/encrypt/root", JSONReply(500, "[]"), "seal",
       "hsm: failed to encrypt plaintext: %p: failed to encrypt: failed to read [500 Internal Server Error] "
       "response body: json: cannot unmarshal array into the reply"},
      {"kubernetes file",
       [](vaultBackend* b) {
         b->AppRoleID.clear();
         b->KubernetesRole = "kms";
         b->KubernetesJWT = "/nonexistent/token";
       },
       "", {}, "seal",
       "hsm: failed to authenticate: %p: failed to read kubernetes JWT: open /nonexistent/token: No such file or "
       "directory"},
      {"kubernetes refused",
       [](vaultBackend* b) {
         b->AppRoleID.clear();
         b->KubernetesRole = "kms";
         b->KubernetesJWT = "wrong";
       },
       "", {}, "unseal", "hsm: failed to unseal: %p: failed to login with kubernetes: permission denied"},
      {"kubernetes reply",
       [](vaultBackend* b) {
         b->AppRoleID.clear();
         b->KubernetesRole = "kms";
         b->KubernetesJWT = "literal-token";
       },
       "POST /v1/auth/kubernetes/login", Reply(200, Json{{"auth", "text"}}), "seal",
       "hsm: failed to authenticate: %p: failed to read kubernetes response: json: cannot unmarshal string into "
       "field \"auth\""},
      {"empty transit key", [](vaultBackend* b) { b->TransitKey.clear(); }, "", {}, "seal",
       "hsm: failed to encrypt plaintext: %p: transit key is empty"},
      {"empty transit key", [](vaultBackend* b) { b->TransitKey.clear(); }, "", {}, "unseal",
       "hsm: failed to unseal: %p: transit key is empty"},
      {"empty transit key", [](vaultBackend* b) { b->TransitKey.clear(); }, "", {}, "key",
       "%p: failed to generate private key: 1 error occurred:\n\t* unsupported path\n\n"},
      {"encrypt refused", nullptr, "POST /v1/transit/encrypt/root",
       errors(403, {"permission denied", "token expired"}), "seal",
       "hsm: failed to encrypt plaintext: %p: failed to encrypt: permission denied token expired"},
      {"encrypt empty errors", nullptr, "POST /v1/transit/encrypt/root", errors(500, Json::array()), "seal",
       "hsm: failed to encrypt plaintext: %p: failed to encrypt: [500 Internal Server Error] response body "
       "contained no error information"},
      {"encrypt html", nullptr, "POST /v1/transit/encrypt/root", JSONReply(502, "<html>bad</html>", "text/html"),
       "seal",
       "hsm: failed to encrypt plaintext: %p: failed to encrypt: failed to read [502 Bad Gateway] response body: "
       "invalid JSON at byte 1"},
      // The status text is the server's own, not the standard phrase.
      {"encrypt own status text", nullptr, "POST /v1/transit/encrypt/root", bad_creds(Json::array()), "seal",
       "hsm: failed to encrypt plaintext: %p: failed to encrypt: [401 Bad Creds] response body contained no error "
       "information"},
      {"encrypt redirect", nullptr, "POST /v1/transit/encrypt/root", redirect, "seal",
       "hsm: failed to encrypt plaintext: %p: failed to encrypt: failed to read [307 Temporary Redirect] response "
       "body: unexpected end of JSON input"},
      {"encrypt without ciphertext", nullptr, "POST /v1/transit/encrypt/root", Reply(200, Json{{"data", Json::object()}}),
       "seal", "hsm: failed to encrypt plaintext: %p: server response does not contain a ciphertext"},
      {"encrypt bad reply", nullptr, "POST /v1/transit/encrypt/root", Reply(200, Json{{"data", {{"ciphertext", 7}}}}),
       "seal",
       "hsm: failed to encrypt plaintext: %p: failed to read response body: json: cannot unmarshal number into "
       "field \"ciphertext\" of type string"},
      {"decrypt refused", nullptr, "POST /v1/transit/decrypt/root", errors(400, {"invalid ciphertext"}), "unseal",
       "hsm: failed to unseal: %p: failed to decrypt: invalid ciphertext"},
      {"decrypt bad base64", nullptr, "POST /v1/transit/decrypt/root",
       Reply(200, Json{{"data", {{"plaintext", "AQ"}}}}), "unseal",
       "hsm: failed to unseal: %p: failed to read response body: illegal base64 data at input byte 0"},
      {"short data key", nullptr, "POST /v1/transit/decrypt/root",
       Reply(200, Json{{"data", {{"plaintext", base64::EncodeStd(std::string(16, 'k'))}}}}), "unseal",
       "hsm: failed to create key: key: invalid key length '16' for 'AES256'"},
      {"hmac without colon", nullptr, "POST /v1/transit/hmac/root", hmac("abc"), "key",
       "%p: HMAC checksum does not contain 'vault:' prefix"},
      {"hmac without version", nullptr, "POST /v1/transit/hmac/root", hmac("vault:abc"), "key",
       "%p: HMAC checksum does not contain a key version"},
      {"hmac bad base64", nullptr, "POST /v1/transit/hmac/root", hmac("vault:v1:*"), "key",
       "%p: failed to parse HMAC checksum: illegal base64 data at input byte 0"},
      {"hmac short", nullptr, "POST /v1/transit/hmac/root", hmac("vault:v1:" + base64::EncodeStd(std::string(16, 'x'))),
       "key", "%p: invalid HMAC checksum length 16"},
      {"hmac refused", nullptr, "POST /v1/transit/hmac/root", errors(403, {"permission denied"}), "key",
       "%p: failed to generate private key: permission denied"},
      {"empty endpoint", [](vaultBackend* b) { b->Endpoint.clear(); }, "", {}, "seal", "%p: empty endpoint"},
      {"empty endpoint", [](vaultBackend* b) { b->Endpoint.clear(); }, "", {}, "unseal",
       "hsm: failed to unseal: %p: empty endpoint"},
      {"bad endpoint", [](vaultBackend* b) { b->Endpoint = "ftp://u:pw@vault.test"; }, "", {}, "key",
       "%p: invalid endpoint \"ftp://u:xxxxx@vault.test\": unsupported scheme \"ftp\""},
      {"certificate without key", [](vaultBackend* b) { b->TLSClientCertificate = "/tmp/c.pem"; }, "", {}, "seal",
       "hsm: missing TLS private key for " + label},
      {"key without certificate", [](vaultBackend* b) { b->TLSClientKey = "/tmp/k.pem"; }, "", {}, "unseal",
       "hsm: missing TLS certificate for " + label},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.op);
    std::unique_ptr<vaultBackend> b = Make(GetParam());
    static_cast<VaultSettings&>(*b) = static_cast<const VaultSettings&>(*backend_);
    if (c.setup) c.setup(b.get());
    fake_.ClearOverrides();
    if (!c.override_path.empty()) fake_.Override(c.override_path, c.reply);
    Error err = testing::OperationError(*b, c.op, root_, AsBytes(*good));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), Fill(c.want, product()));
  }
}

TEST_P(VaultTest, StoredMessageErrors) {
  zorvasrv::kms::HashicorpVaultCiphertext msg;
  msg.set_cipher(2);
  msg.set_datakey("vault:v1:x");
  std::string cipher2 = msg.SerializeAsString();
  Result<std::string> good = backend_->Seal(Context::Background(), root_);
  ASSERT_TRUE(good.ok());
  zorvasrv::kms::HashicorpVaultCiphertext altered;
  ASSERT_TRUE(altered.ParseFromString(*good));
  std::string local = altered.ciphertext();
  local[0] ^= 1;
  altered.set_ciphertext(local);
  struct Case {
    std::string sealed, want;
    bool contacts_server;
  } cases[] = {
      {cipher2, "hsm: invalid ciphertext: cipher 2 not supported", false},
      {std::string("\x0a\x05", 2), "hsm: failed to decode ciphertext: proto: cannot parse invalid wire-format data",
       false},
      {altered.SerializeAsString(), "hsm: failed to decrypt ciphertext: invalid ciphertext", true},
  };
  for (const Case& c : cases) {
    int before = static_cast<int>(server_.requests().size());
    Result<SecretBuffer> r =
        backend_->Unseal(Context::Background(), std::span(reinterpret_cast<const uint8_t*>(c.sealed.data()), c.sealed.size()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(static_cast<int>(server_.requests().size()) > before, c.contacts_server) << c.want;
  }
}

TEST_P(VaultTest, ThroughProxies) {
  testing::FakeConnectProxy connect_proxy;
  testing::FakeSocksProxy socks;
  for (testing::FakeProxy* p : std::vector<testing::FakeProxy*>{&connect_proxy, &socks}) {
    p->Resolve("vault.test:8200", server_.Address());
  }
  backend_->Endpoint = "vault.test:8200";
  for (std::string proxy : {"http://127.0.0.1:" + std::to_string(connect_proxy.port()),
                            "socks5://127.0.0.1:" + std::to_string(socks.port())}) {
    SCOPED_TRACE(proxy);
    SetEnvironmentProxyForTesting(ProxySelectorFromConfig({"", proxy, ""}));
    Result<std::string> sealed = backend_->Seal(Context::Background(), root_);
    Result<SecretBytes<32>> seed = backend_->PrivateKeySeed(Context::Background(), {});
    SetEnvironmentProxyForTesting(nullptr);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    ASSERT_TRUE(seed.ok()) << seed.error().message();
  }
  EXPECT_FALSE(connect_proxy.targets().empty());
  EXPECT_FALSE(socks.targets().empty());
}

// The credentials go only to a server whose certificate is trusted and
// names the endpoint's host.
TEST_P(VaultTest, UntrustedServerGetsNoCredentials) {
  testing::TestPKI other;
  struct Case {
    std::string name;
    std::function<void(vaultBackend*)> setup;
  } cases[] = {
      {"another authority", [&](vaultBackend* b) { b->TLS = other.ClientConfig(); }},
      {"another host name",
       [&](vaultBackend* b) { b->Endpoint = "https://localhost:" + std::to_string(server_.port()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<vaultBackend> b = Make(GetParam());
    b->Endpoint = backend_->Endpoint;
    b->TransitKey = backend_->TransitKey;
    b->AppRoleID = backend_->AppRoleID;
    b->AppRoleSecret = backend_->AppRoleSecret;
    b->TLS = backend_->TLS;
    c.setup(b.get());
    Result<std::string> sealed = b->Seal(Context::Background(), root_);
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().message().rfind("hsm: failed to authenticate: " + product() + ": failed to login with approle: ", 0), 0u)
        << sealed.error().message();
    EXPECT_TRUE(server_.requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, VaultTest, ::testing::Values(Kind::kVault, Kind::kOpenBao));

TEST_P(VaultTest, PlainHTTPEndpoint) {
  testing::FakeServer plain(nullptr, fake_.handler());
  backend_->Endpoint = "http://127.0.0.1:" + std::to_string(plain.port());
  ASSERT_NO_FATAL_FAILURE(testing::ExpectRoundTrip(*backend_, root_));
  EXPECT_GE(plain.requests().size(), 4u);
}

}  // namespace
}  // namespace quarn::hsm
