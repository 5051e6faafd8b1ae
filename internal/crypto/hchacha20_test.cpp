#include "internal/crypto/hchacha20.h"

#include <gtest/gtest.h>

#include "internal/crypto/test_util.h"

namespace quarn::crypto {
namespace {

using testing::FromHex;
using testing::ToHex;

// The published HChaCha20 vector (draft-irtf-cfrg-xchacha, section 2.2.1),
// cross-checked against the ChaCha20 block function of another library.
TEST(HChaCha20Test, PublishedVector) {
  std::vector<uint8_t> key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::vector<uint8_t> input = FromHex("000000090000004a0000000031415927");
  std::array<uint8_t, 32> out;
  HChaCha20(std::span<const uint8_t, 32>(key.data(), 32), std::span<const uint8_t, 16>(input.data(), 16),
            out);
  EXPECT_EQ(ToHex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

}  // namespace
}  // namespace quarn::crypto
