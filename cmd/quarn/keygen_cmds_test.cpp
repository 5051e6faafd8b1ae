// keygen and decrypt against a real single-node server, and the versioned
// ciphertext text they share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/quarn/ops_commands.h"
#include "cmd/quarn/node_test_util.h"
#include "internal/base/base64.h"
#include "key/secret_key.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(VersionedCiphertextTest, ParsesAndNamesEachFault) {
  EXPECT_EQ(VersionedCiphertext(3, "abc"), "v3:YWJj");
  auto ok = ParseVersionedCiphertext("v3:YWJj");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->version, 3);
  EXPECT_EQ(ok->ciphertext, "abc");
  auto signed_ok = ParseVersionedCiphertext("v+2:");
  ASSERT_TRUE(signed_ok.ok());
  EXPECT_EQ(signed_ok->version, 2);

  struct Case {
    const char* data;
    const char* err;
  } cases[] = {
      {"YWJj", "invalid ciphertext: missing key version prefix in 'YWJj'"},
      {"3:YWJj", "invalid ciphertext: invalid key version prefix in '3:YWJj'"},
      {":YWJj", "invalid ciphertext: invalid key version prefix in ':YWJj'"},
      {"v:YWJj", "invalid ciphertext: invalid key version prefix in 'v:YWJj': parsing \"\": invalid syntax"},
      {"vx:YWJj", "invalid ciphertext: invalid key version prefix in 'vx:YWJj': parsing \"x\": invalid syntax"},
      {"v1:YW*j", "invalid ciphertext 'v1:YW*j': illegal base64 data at input byte 2"},
      // Cut at the first colon only: the rest is no Base64.
      {"v1:YWJj:YWJj", "invalid ciphertext 'v1:YWJj:YWJj': illegal base64 data at input byte "},
  };
  for (const Case& c : cases) {
    auto r = ParseVersionedCiphertext(c.data);
    ASSERT_FALSE(r.ok()) << c.data;
    EXPECT_THAT(r.error().message(), StartsWith(c.err));
  }
}

// One enclave with a key of three versions.
class KeygenTest : public NodeTest {
 protected:
  static void SetUpTestSuite() {
    NodeTest::SetUpTestSuite();
    if (!node_->ok()) return;
    for (std::vector<std::string> args : {std::vector<std::string>{"add-enclave", "dk"},
                                          {"add-key", "-e", "dk", "app"},
                                          {"add-key", "-e", "dk", "--version", "app"},
                                          {"add-key", "-e", "dk", "--version", "app"}}) {
      RunResult r = Run(args);
      ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
  }
};

TEST_F(KeygenTest, DataKeyDecryptsToItsPlaintext) {
  RunResult gen = Run({"keygen", "-e", "dk", "app"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  // Two lines: the plaintext and the ciphertext text of the latest version.
  const std::string plain_prefix = "Plaintext    ", cipher_prefix = "Ciphertext   ";
  ASSERT_THAT(gen.out, StartsWith(plain_prefix));
  const size_t nl = gen.out.find('\n');
  const std::string plaintext = gen.out.substr(plain_prefix.size(), nl - plain_prefix.size());
  const std::string second = gen.out.substr(nl + 1);
  ASSERT_THAT(second, StartsWith(cipher_prefix + "v3:"));
  ASSERT_EQ(second.back(), '\n');
  const std::string data = second.substr(cipher_prefix.size(), second.size() - cipher_prefix.size() - 1);
  auto bytes = base64::DecodeStd(plaintext);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 32u);

  // Random bytes are no UTF-8 text, so they print as Base64, with no line end;
  // a third argument is ignored.
  RunResult dec = Run({"decrypt", "-e", "dk", "app", data, "ignored"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, plaintext);

  RunResult json = Run({"decrypt", "--json", "-e", "dk", "app", data});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"plaintext\":\"" + plaintext + "\"}\n");

  // An older version makes a ciphertext text of that version.
  RunResult v2 = Run({"keygen", "-e", "dk", "-v", "2", "app"});
  ASSERT_EQ(v2.status, 0) << v2.err;
  EXPECT_THAT(v2.out, HasSubstr("\nCiphertext   v2:"));
}

// A plaintext that is UTF-8 text prints as it is, with no line end; an
// empty one prints nothing. The key is imported, so the test can seal its
// own ciphertexts.
TEST_F(KeygenTest, TextPlaintextPrintsUnchanged) {
  const std::vector<uint8_t> raw(32, 7);
  RunResult imp = Run({"add-key", "-e", "dk", "--type", "AES256", "--import", base64::EncodeStd(raw), "text"});
  ASSERT_EQ(imp.status, 0) << imp.err;
  auto key = key::NewSecretKey(key::SecretKeyType::kAES256, raw);
  ASSERT_TRUE(key.ok());
  for (const std::string plain : {"h\xc3\xa9llo w\xc3\xb6rld", ""}) {
    auto sealed = key->Encrypt(plain, "");
    ASSERT_TRUE(sealed.ok());
    const std::string data = "v1:" + base64::EncodeStd(*sealed);
    RunResult dec = Run({"decrypt", "-e", "dk", "text", data});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, plain);
  }
  // A lone continuation byte is no UTF-8: Base64.
  auto sealed = key->Encrypt(std::string("a\x80"), "");
  RunResult bin = Run({"decrypt", "-e", "dk", "text", "v1:" + base64::EncodeStd(*sealed)});
  EXPECT_EQ(bin.out, base64::EncodeStd(std::string("a\x80")));
}

TEST_F(KeygenTest, JSONOutput) {
  RunResult gen = Run({"keygen", "--json", "-e", "dk", "app"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  ASSERT_FALSE(gen.out.empty());
  EXPECT_NE(gen.out.back(), '\n');
  nlohmann::json j = nlohmann::json::parse(gen.out);
  EXPECT_EQ(j["version"], 3);
  ASSERT_TRUE(j["ciphertext"].is_string());
  // Without the version prefix: the text decodes as Base64.
  EXPECT_TRUE(base64::DecodeStd(j["ciphertext"].get<std::string>()).ok());
  const std::string data = "v3:" + j["ciphertext"].get<std::string>();
  RunResult dec = Run({"decrypt", "-e", "dk", "app", data});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, j["plaintext"].get<std::string>());
}

TEST_F(KeygenTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"keygen"}, "Error: no key name specified\n"},
      {{"keygen", "a", "b"}, "Error: too many arguments\n"},
      {{"decrypt"}, "Error: no key name specified\n"},
      {{"decrypt", "app"}, "Error: no ciphertext specified\n"},
      {{"decrypt", "-e", "dk", "app", "v1"}, "Error: invalid ciphertext: missing key version prefix in 'v1'\n"},
      {{"keygen", "-e", "dk", "missing"}, "Error: "},
      {{"decrypt", "-e", "dk", "app", "v1:AAAA"}, "Error: "},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_THAT(r.err, StartsWith(c.err)) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  // The missing API key is named before a malformed DATA.
  RunOptions no_key = node_->Env();
  no_key.env["ZORVA_KMS_API_KEY"] = std::nullopt;
  RunResult r = RunQuarn({"decrypt", "app", "bad"}, no_key);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("no API key provided"));

  RunResult h = RunQuarn({"keygen", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_THAT(h.out, StartsWith("Usage:\n    quarn keygen [-k] [--json] [-a KEY] [-e NAME] [-v VERSION] NAME\n"));
}

}  // namespace
}  // namespace quarn::cli::testing
