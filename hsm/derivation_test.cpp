// Known-answer tests of every derivation a sealed root key or a node's
// identity depends on. The expected bytes were computed outside this code
// base (HMAC-SHA256 over LE32(1), label, 0x00, context, LE32(32), and the
// ML-DSA-44 key pair of a seed from another library), so a
// change of a label, a context prefix or the derivation itself fails here
// even when both sides of a round trip would still agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hsm/remote.h"
#include "hsm/soft.h"
#include "internal/base/base64.h"
#include "key/secret_key.h"
#include "mtls/private_key.h"

namespace quarn::hsm {
namespace {

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// The software key of 32 bytes 0x01, in both cipher forms.
const std::string kSoftBytes = base64::EncodeStd(std::vector<uint8_t>(32, 1));

TEST(DerivationKnownAnswer, SoftKeySealingKey) {
  const std::vector<uint8_t> want = FromHex("140cceee2f2d40dc9be4d8bfa3056e8409069ba3b8c2868e64e5c1a943b90bc5");
  const std::string plain = "root key message";
  struct Case {
    const char* prefix;
    key::SecretKeyType type;
  };
  for (const Case& c : {Case{"hsm:aes256:", key::SecretKeyType::kAES256},
                        Case{"hsm:chacha20:", key::SecretKeyType::kChaCha20}}) {
    SCOPED_TRACE(c.prefix);
    Result<Key> soft = ParseKey(c.prefix + kSoftBytes);
    ASSERT_TRUE(soft.ok());
    Result<std::string> sealed = soft->Seal(Context::Background(), AsBytes(plain));
    ASSERT_TRUE(sealed.ok());
    // The stored form is the bare secret-key ciphertext under the derived
    // key of the key's own cipher, without associated data.
    Result<key::SecretKey> derived = key::NewSecretKey(c.type, want);
    ASSERT_TRUE(derived.ok());
    Result<SecretBuffer> opened = derived->Decrypt(AsBytes(*sealed));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(std::string(opened->data(), opened->data() + opened->size()), plain);
  }
}

TEST(DerivationKnownAnswer, SoftKeyPrivateKeys) {
  struct Case {
    std::string_view context;
    const char* seed;
    const char* identity;  // of the FIPS 204 key pair of that seed
  };
  const Case cases[] = {
      {"", "1fd9022f564ce13a33149da6a1f95d84d77df570cdcb89b745309968bd8ae550",
       "h1:lQJyXSUs-O_k-HbYnKRQ-4tw9_nCDYBjZEy4F3bZEYM"},
      {kInternodeContext, "4ad2bf1ff5635b43f383331b8200b0591a38c4cc5465157281248614d02a164a",
       "h1:KryoxDuevdJYW2IkFLPD5d8eOqaRkCxu5-BQkE2g6bc"},
  };
  Result<Key> soft = ParseKey("hsm:chacha20:" + kSoftBytes);
  ASSERT_TRUE(soft.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.context));
    Result<mtls::PrivateKey> got = soft->PrivateKey(Context::Background(), AsBytes(c.context));
    Result<mtls::PrivateKey> want = newPrivateKey(FromHex(c.seed));
    ASSERT_TRUE(got.ok() && want.ok());
    EXPECT_EQ(got->identity(), want->identity());
    EXPECT_EQ(got->identity().String(), c.identity);
  }
}

// The seeds of the services without a MAC: their output as key material,
// the backend's label, and "zorva:v2:api_key:" and the caller's context.
TEST(DerivationKnownAnswer, RemoteSeeds) {
  struct Case {
    const char* label;
    size_t material;
    std::string_view context;
    const char* seed;
  };
  const Case cases[] = {
      {"entrust:v1:api_key", 16, "", "26411e1527bade17749eef61cc6227af28f9f5365dbcfc5ffd8442c2adfe249e"},
      {"entrust:v1:api_key", 16, kInternodeContext,
       "9aaaebeb1eba950c125e2b15814b6192cb54b9c5a05b90f025cf618022c85add"},
      {"thales:v1:api_key", 16, "", "389b029e6f3456bac84ab5151abc562867ba0c7bee1ea4512165494d2b7b2319"},
      {"thales:v1:api_key", 16, kInternodeContext,
       "bf2d294c857119c30d4850380cb0c592bc10279e91c53045ed1b76620cd78a49"},
      {"fortanix:v1:api_key", 32, "", "b8dd8f738bcc349b7adfdbd6ed56025ff36842e5f52518d30e8a996d3d904d1e"},
      {"fortanix:v1:api_key", 32, kInternodeContext,
       "5c3eab521a6edadfa88b9996e9aa384439677fdba7bf5df05ad93c5a93e73dc0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.context));
    SecretBytes<32> seed = DeriveSeed(Counting(c.material), c.label, AsBytes(c.context));
    const std::vector<uint8_t> want = FromHex(c.seed);
    EXPECT_EQ(std::vector<uint8_t>(seed.data(), seed.data() + 32), want);
  }
}

}  // namespace
}  // namespace quarn::hsm
