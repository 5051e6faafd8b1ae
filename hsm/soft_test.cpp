/*
 * Checks the software key from its text form to its derived identities, using fixed key bytes so
 * that results can be compared between keys. Most tests go through ParseKey; the cipher choice is
 * steered by overriding the process-wide answers of the sys functions, which the fixture resets.
 * The last two tests need no reset, so they stand outside the fixture.
 */
#include "hsm/soft.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/sys/cpu.h"
#include "mtls/private_key.h"

namespace quarn::hsm {
namespace {

// The span borrows the characters of s, so the string must outlive it.
std::span<const uint8_t> bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Padded Base64 of n equal bytes. For n = 32 that is 44 characters, the last one '='.
std::string b64(size_t n, uint8_t fill = 7) {
  std::vector<uint8_t> b(n, fill);
  return base64::EncodeStd(b);
}

// Restores the process-wide platform answers after each test.
class SoftKeyTest : public ::testing::Test {
 protected:
  // nullopt drops the override; without this a forced FIPS mode would leak into later tests of the
  // same process.
  void TearDown() override {
    sys::SetFIPS140ForTesting(std::nullopt);
    sys::SetSupportsAESForTesting(std::nullopt);
  }
};

// Each text breaks one rule. 31 and 33 bytes sit on both sides of the required length. Cutting the
// 44 characters of b64(32) to 43 removes just the padding, and 42 underscores plus "8=" again make
// 44, so there the URL-safe alphabet alone causes the refusal.
TEST_F(SoftKeyTest, ParseRefusesBadTexts) {
  struct Case {
    std::string text;
    std::string error_prefix;
  } cases[] = {
      {"hsm:aes256:" + b64(31), "hsm: invalid key length"},
      {"hsm:aes256:" + b64(33), "hsm: invalid key length"},
      {"HSM:aes256:" + b64(32), "hsm: invalid key: missing 'hsm:' prefix"},
      {"aes256:" + b64(32), "hsm: invalid key: missing 'hsm:' prefix"},
      {"hsm:aes128:" + b64(32), "hsm: invalid key: cipher not supported"},
      {"hsm:", "hsm: invalid key: cipher not supported"},
      {"hsm:AES256:" + b64(32), "hsm: invalid key: cipher not supported"},
      // Unpadded and URL-safe texts are the decoder's to refuse.
      {"hsm:aes256:" + b64(32).substr(0, 43), "illegal base64 data"},
      {"hsm:aes256:" + std::string(42, '_') + "8=", "illegal base64 data"},
  };
  for (const Case& c : cases) {
    auto key = ParseKey(c.text);
    ASSERT_FALSE(key.ok()) << c.text;
    EXPECT_EQ(key.error().message().substr(0, c.error_prefix.size()), c.error_prefix) << c.text;
  }
}

TEST_F(SoftKeyTest, TextRoundTrip) {
  for (std::string prefix : {"hsm:aes256:", "hsm:chacha20:"}) {
    std::string text = prefix + b64(32, 0xab);
    auto key = ParseKey(text);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(key->String(), text);
    // The prefixes have 11 and 13 characters and the Base64 of 32 bytes has 44, hence 55 and 57.
    EXPECT_EQ(text.size(), prefix == "hsm:aes256:" ? 55u : 57u);
    EXPECT_EQ(key->cipher(), prefix == "hsm:aes256:" ? Key::kCipherAES256 : Key::kCipherChaCha20);
    EXPECT_EQ(key->Name(), "hsm:zorva:soft");
    auto again = ParseKey(key->String());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->key_bytes().Equal(key->key_bytes()));
    // A key read from a file or a mounted secret often ends in a line
    // break, which Base64 readers skip.
    auto with_newline = ParseKey(text + "\r\n");
    ASSERT_TRUE(with_newline.ok()) << with_newline.error().message();
    EXPECT_TRUE(with_newline->key_bytes().Equal(key->key_bytes()));
    // The line break isn't kept: String encodes the key bytes anew and gives the form without it.
    EXPECT_EQ(with_newline->String(), text);
  }
}

TEST_F(SoftKeyTest, FIPSModeAllowsOnlyAES256) {
  sys::SetFIPS140ForTesting(true);
  auto key = ParseKey("hsm:chacha20:" + b64(32));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "hsm: invalid key: cipher not supported by FIPS module");
  // With AES support reported as absent, FIPS mode is the one remaining reason for GenerateKey to
  // choose AES256.
  sys::SetSupportsAESForTesting(false);
  auto generated = GenerateKey();
  ASSERT_TRUE(generated.ok());
  EXPECT_EQ(generated->cipher(), Key::kCipherAES256);
}

TEST_F(SoftKeyTest, GenerateChoosesCipherAndUsesTheSource) {
  // FIPS mode must be off, or the case without AES support would yield AES256 too.
  sys::SetFIPS140ForTesting(false);
  struct Case {
    bool aes;
    uint32_t cipher;
  } cases[] = {{true, Key::kCipherAES256}, {false, Key::kCipherChaCha20}};
  for (const Case& c : cases) {
    sys::SetSupportsAESForTesting(c.aes);
    // The source writes 0, 1, ... 31, so a last byte of 31 shows that it was handed all 32 bytes
    // and that they became the key unchanged.
    auto key = GenerateKey([](std::span<uint8_t> out) {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
      return Error();
    });
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->cipher(), c.cipher);
    EXPECT_EQ(key->key_bytes()[31], 31);
  }
  const Error broken = Error::New("random source broken");
  auto key = GenerateKey([&](std::span<uint8_t>) { return broken; });
  ASSERT_FALSE(key.ok());
  // Is finds the source's own error, which shows that GenerateKey passes it on rather than
  // replacing it.
  EXPECT_TRUE(Is(key.error(), broken));
}

TEST_F(SoftKeyTest, SealAndUnseal) {
  auto key = ParseKey("hsm:aes256:" + b64(32, 1));
  auto other = ParseKey("hsm:aes256:" + b64(32, 2));
  auto same_bytes_chacha = ParseKey("hsm:chacha20:" + b64(32, 1));
  ASSERT_TRUE(key.ok() && other.ok() && same_bytes_chacha.ok());
  const Context ctx;
  std::string plain = "the encoded root key";

  auto a = key->Seal(ctx, bytes(plain));
  auto b = key->Seal(ctx, bytes(plain));
  ASSERT_TRUE(a.ok() && b.ok());
  // Sealing the same plaintext twice must differ, yet both results have to open below.
  EXPECT_NE(*a, *b);
  // Sealing adds 44 bytes whatever the plaintext; here 20 bytes become 64.
  EXPECT_EQ(a->size(), plain.size() + 44);
  for (const std::string& sealed : {*a, *b}) {
    auto opened = key->Unseal(ctx, bytes(sealed));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(std::string(opened->data(), opened->data() + opened->size()), plain);
  }
  EXPECT_FALSE(other->Unseal(ctx, bytes(*a)).ok());
  // The key bytes agree here and the cipher alone differs, which is enough to make unsealing fail.
  EXPECT_FALSE(same_bytes_chacha->Unseal(ctx, bytes(*a)).ok());
  std::string altered = *a;
  // Flipping a single bit of the first byte must be noticed, and an empty ciphertext must give an
  // error too.
  altered[0] ^= 1;
  EXPECT_FALSE(key->Unseal(ctx, bytes(altered)).ok());
  EXPECT_FALSE(key->Unseal(ctx, {}).ok());
}

TEST_F(SoftKeyTest, PrivateKeysAreDeterministicPerContext) {
  auto aes = ParseKey("hsm:aes256:" + b64(32, 9));
  auto chacha = ParseKey("hsm:chacha20:" + b64(32, 9));
  auto other = ParseKey("hsm:aes256:" + b64(32, 8));
  ASSERT_TRUE(aes.ok() && chacha.ok() && other.ok());
  const Context ctx;
  // An empty context selects the administrator's identity, a non-empty one such as
  // kInternodeContext another.
  auto admin = aes->PrivateKey(ctx, {});
  auto admin_again = aes->PrivateKey(ctx, {});
  auto admin_chacha = chacha->PrivateKey(ctx, {});
  auto internode = aes->PrivateKey(ctx, bytes(kInternodeContext));
  auto admin_other = other->PrivateKey(ctx, {});
  ASSERT_TRUE(admin.ok() && admin_again.ok() && admin_chacha.ok() && internode.ok() &&
              admin_other.ok());
  EXPECT_EQ(admin->kind(), mtls::KeyKind::kMLDSA);
  EXPECT_EQ(admin->identity(), admin_again->identity());
  // Equal identities across ciphers mean that the same key bytes under the other prefix keep the
  // identities.
  EXPECT_EQ(admin->identity(), admin_chacha->identity());
  EXPECT_NE(admin->identity(), internode->identity());
  EXPECT_NE(admin->identity(), admin_other->identity());
}

TEST(NewPrivateKeyTest, RefusesShortSeeds) {
  // One byte short of the 32 that PrivateKey derives for its seed.
  uint8_t seed[31] = {};
  auto key = newPrivateKey(seed);
  ASSERT_FALSE(key.ok());
  // rfind with position 0 looks at the start alone, so this is a prefix test; the text of the
  // underlying error may follow.
  EXPECT_EQ(key.error().message().rfind("hsm: failed to generate private key: ", 0), 0u);
}

TEST(SoftKeyDeathTest, EmptyKeyIsAProgrammingError) {
  Key empty;
  EXPECT_EQ(empty.Name(), "hsm:zorva:soft");
  EXPECT_TRUE(empty.Close().ok());
  // The call ends the process, so EXPECT_EXIT runs it in a child and matches the exit code and the
  // text on stderr. Name and Close above never look at the cipher code and so work on the empty
  // key.
  EXPECT_EXIT((void)empty.Seal(Context(), {}), ::testing::ExitedWithCode(137),
              "hsm: usage of empty or uninitialized secret key");
}

}  // namespace
}  // namespace quarn::hsm
