#include "internal/crypto/kdf.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/crypto/test_util.h"

namespace quarn::crypto {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::ToHex;

// Expected outputs computed independently with Python's hmac module.
TEST(DeriveKeyTest, KnownAnswers) {
  const std::vector<uint8_t> key32 = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string key100(100, 'k');
  struct Case {
    std::vector<uint8_t> key;
    uint32_t length;
    std::string label;
    std::vector<uint8_t> context;
    std::string want;
  } cases[] = {
      {key32, 32, "zorva:v1:root_key", {},
       "5fbce229cbffaaf5cd1d2178532c4155ea36bca00b4d232e4281aebd3cd90ad3"},
      // Two blocks, both carrying the length 33.
      {key32, 33, "zorva:v1:root_key", {},
       "c0ca5c60cfc9f2630e778948d02b175759e8761f53cb7762e6edd53fc72b6bfbc3"},
      {key32, 64, "label", FromHex("636f6e74657874"),
       "0777c584a5ecad6336646a3c17d2d6e742cdd9eef2e215eb7281fc97c6ed8fc2"
       "bb6d20e267940b1e1f76561628cd54385e1de092388bbce704cedb674ae82c16"},
      // Empty key, label and context: the separator and numbers remain.
      {{}, 32, "", {}, "de75a872fdd95dda0e985cd3af983dc478aab547f88a99637286130bdffbf14d"},
      // One byte moved from label to context changes the output.
      {{key100.begin(), key100.end()}, 32, "lab", FromHex("656c637478"),
       "14071f6b697f0f0813b672827bc88dd460f00e61dc88efe32a3d98e3b0133da6"},
      {{key100.begin(), key100.end()}, 32, "labe", FromHex("6c637478"),
       "78a65b4793b2a12b6ee0d01003c0b30bbeb44c9153dc132a9a8a1e2fdc5223ce"},
      {key32, 5, "x", {1, 2, 3}, "70a8970cd1"},
  };
  for (const Case& c : cases) {
    SecretBuffer out = DeriveKey(c.key, c.length, c.label, c.context);
    EXPECT_EQ(ToHex(out.span()), c.want) << c.label << " L=" << c.length;
  }
}

TEST(DeriveKeyTest, ZeroLengthGivesEmptyOutput) {
  EXPECT_TRUE(DeriveKey(Bytes("key"), 0, "label").empty());
}

}  // namespace
}  // namespace quarn::crypto
