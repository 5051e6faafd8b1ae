/*
 * Runs the backend against a test server that plays the other cluster and checks both results and
 * exact error texts. The fixture creates one key and points the backend at it; tests then add key
 * versions, install a hook or stop the server to change what the backend meets. Hooks see each
 * request first and decide whether the server still answers it. The last test depends on its
 * order, since the server stays stopped once that step is reached.
 */
#include "hsm/quarn.h"

#include <gtest/gtest.h>

#include "internal/protobuf/hsm.pb.h"
#include "kms/cmds/frame.h"
#include "kms/request.h"
#include "kms/test_server.h"

namespace quarn::hsm {
namespace {

using kms::testing::TestServer;

// GoogleTest builds a new fixture for each test, so key versions, hooks and request counts start
// afresh every time.
class QuarnTest : public ::testing::Test {
 protected:
  QuarnTest() {
    // This becomes version 1; each later call for the same name adds the next number.
    other_.AddKeyVersion("sealing", "root-key");
    backend_.Endpoints = {other_.host()};
    backend_.Enclave = "sealing";
    backend_.Key = "root-key";
    backend_.APIKey = *mtls::GenerateKey();
    backend_.TLS = http::ClientTlsConfig{};
    backend_.TLS->min_version = http::TlsVersion::kTLS13;
    // The client has to trust the test server's own authority, or the TLS handshake would fail.
    backend_.TLS->ca_pem = other_.ca_pem();
  }

  // Returns a view, so the text must outlive it. A temporary passed inside a call lasts until that
  // full statement ends, which is enough for the calls below.
  static std::span<const uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  static std::string Text(const SecretBuffer& b) { return std::string(b.span().begin(), b.span().end()); }

  TestServer other_;
  Quarn backend_;
};

TEST_F(QuarnTest, SealsAndUnsealsWithTheOtherClustersKey) {
  const Context ctx = Context::Background();
  EXPECT_EQ(backend_.Name(), "hsm:zorva:quarn");
  auto a = backend_.Seal(ctx, Bytes("root key bytes"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The same plaintext is sealed twice to show that each call gets its own data key.
  auto b = backend_.Seal(ctx, Bytes("root key bytes"));
  ASSERT_TRUE(b.ok());
  zorvasrv::kms::QuarnHSMCiphertext ma, mb;
  ASSERT_TRUE(ma.ParseFromString(*a));
  ASSERT_TRUE(mb.ParseFromString(*b));
  EXPECT_EQ(ma.cipher(), 1u);
  EXPECT_EQ(ma.version(), 1u);
  EXPECT_NE(ma.datakey(), mb.datakey());
  for (const std::string* sealed : {&*a, &*b}) {
    auto plain = backend_.Unseal(ctx, Bytes(*sealed));
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(Text(*plain), "root key bytes");
  }
  // The backend authenticates with its API key.
  EXPECT_EQ(other_.requests().back().identity, backend_.APIKey.identity());

  // A new version of the remote key keeps old seals readable.
  other_.AddKeyVersion("sealing", "root-key");
  // `a` records version 1, so this request names version 1 although version 2 is now the latest.
  auto plain = backend_.Unseal(ctx, Bytes(*a));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  auto c = backend_.Seal(ctx, Bytes("x"));
  ASSERT_TRUE(c.ok());
  zorvasrv::kms::QuarnHSMCiphertext mc;
  ASSERT_TRUE(mc.ParseFromString(*c));
  // Seal asks for the latest version, which the second AddKeyVersion made 2.
  EXPECT_EQ(mc.version(), 2u);
}

TEST_F(QuarnTest, PrivateKeysFollowTheContextAndTheLatestVersion) {
  const Context ctx = Context::Background();
  std::vector<std::string> messages;
  other_.SetHook([&](http::Request&, http::ResponseWriter&, const std::string& body) {
    kms::MACRequest req;
    auto in = Bytes(body);
    // Only bodies that decode as a MAC request are recorded.
    if (kms::cmds::Decode(in, kms::cmds::kKeyMAC, &req).ok()) messages.push_back(req.message);
    // False leaves the request to the server, so the calls below still get real MACs.
    return false;
  });
  auto admin = backend_.PrivateKey(ctx, {});
  auto internode = backend_.PrivateKey(ctx, Bytes(kInternodeContext));
  auto again = backend_.PrivateKey(ctx, {});
  ASSERT_TRUE(admin.ok() && internode.ok() && again.ok()) << admin.error().message();
  // An empty context leaves the bare prefix, and the internode context is appended to it without a
  // separator. The order is that of the three calls.
  EXPECT_EQ(messages, (std::vector<std::string>{"zorva:v2:api_key:", "zorva:v2:api_key:quarn:internode",
                                                "zorva:v2:api_key:"}));
  EXPECT_NE(admin->identity(), internode->identity());
  // The same context and key version must give the same key, as callers derive it again instead of
  // storing it.
  EXPECT_EQ(admin->identity(), again->identity());
  other_.AddKeyVersion("sealing", "root-key");
  auto rotated = backend_.PrivateKey(ctx, {});
  ASSERT_TRUE(rotated.ok());
  // The context is unchanged, so the difference comes from the new key version alone.
  EXPECT_NE(rotated->identity(), admin->identity());
}

TEST_F(QuarnTest, Failures) {
  const Context ctx = Context::Background();
  // Unsupported ciphers are refused before anything is sent.
  for (uint32_t cipher : {0u, 2u}) {
    zorvasrv::kms::QuarnHSMCiphertext msg;
    msg.set_cipher(cipher);
    msg.set_datakey("dk");
    auto r = backend_.Unseal(ctx, Bytes(msg.SerializeAsString()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "hsm: invalid ciphertext: cipher not supported");
  }
  // No request arrived, which shows that the cipher check came before the network.
  EXPECT_EQ(other_.request_count(), 0u);
  // Every byte has its continuation bit set, so the first field tag never ends and parsing fails.
  auto garbage = backend_.Unseal(ctx, Bytes("\xff\xff\xff"));
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(garbage.error().message().starts_with("hsm: failed to unseal: ")) << garbage.error().message();

  // The other server's refusal is the cause, named by its host.
  Quarn wrong = backend_;
  // Only the name in the copy changes; the fixture's backend keeps working for the steps after
  // this.
  wrong.Key = "missing";
  auto r = wrong.Seal(ctx, Bytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "hsm: failed to seal: \"" + other_.host() + "\": key does not exist");

  // A sealed value of another key version's data does not open.
  auto sealed = backend_.Seal(ctx, Bytes("x"));
  ASSERT_TRUE(sealed.ok());
  zorvasrv::kms::QuarnHSMCiphertext msg;
  ASSERT_TRUE(msg.ParseFromString(*sealed));
  // The key has only version 1 in this test, so version 7 cannot unwrap the data key.
  msg.set_version(7);
  EXPECT_TRUE(backend_.Unseal(ctx, Bytes(msg.SerializeAsString())).error().message().starts_with(
      "hsm: failed to unseal: "));

  // A successful reply without a record fails the operation.
  other_.SetHook([](http::Request&, http::ResponseWriter& w, const std::string&) {
    // The status says success but the body is empty, so only the client's count of records can
    // notice the failure.
    w.header().Set("Content-Length", "0");
    w.WriteHeader(200);
    // True means that the hook has answered and the server adds nothing.
    return true;
  });
  auto empty = backend_.PrivateKey(ctx, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "hsm: failed to generate private key: \"" + other_.host() +
                                         "\": kms: invalid response: 0 results for 1 requests");
  // Removes the hook, so that later failures do not come from its empty reply.
  other_.SetHook(nullptr);

  // Unreachable: each operation fails with its own message.
  other_.Stop();
  auto s = backend_.Seal(ctx, Bytes("x"));
  // Uses the value sealed while the server was up: it must pass parsing and the cipher check to
  // reach the connection at all.
  auto u = backend_.Unseal(ctx, Bytes(*sealed));
  auto p = backend_.PrivateKey(ctx, {});
  EXPECT_TRUE(s.error().message().starts_with("hsm: failed to seal: \"" + other_.host() + "\": "));
  EXPECT_TRUE(u.error().message().starts_with("hsm: failed to unseal: \"" + other_.host() + "\": "));
  EXPECT_TRUE(p.error().message().starts_with("hsm: failed to generate private key: \"" + other_.host() + "\": "));
  EXPECT_NE(s.error().message().find("Connection refused"), std::string::npos) << s.error().message();

  // Without credentials there is no client.
  Quarn anonymous = backend_;
  // The copied TLS settings hold no client certificate either, so the client has no means to
  // authenticate.
  anonymous.APIKey = mtls::PrivateKey();
  EXPECT_EQ(anonymous.Seal(ctx, Bytes("x")).error().message(),
            "hsm: failed to seal: kms: invalid config: no API key, TLS client certificate or custom Transport "
            "provided");
}

}  // namespace
}  // namespace quarn::hsm
