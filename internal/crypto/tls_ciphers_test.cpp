/*
 * Checks the suite lists with FIPS mode forced off and on, against literal values so that a
 * reordered table fails too.
 */
#include "internal/crypto/tls_ciphers.h"

#include <gtest/gtest.h>

#include "internal/sys/cpu.h"

namespace quarn::crypto {
namespace {

class TLSCiphersTest : public ::testing::Test {
 protected:
  // The forced mode outlives a test, so it is cleared here lest it reach the next one.
  void TearDown() override { sys::SetFIPS140ForTesting(std::nullopt); }
};

TEST_F(TLSCiphersTest, DefaultList) {
  sys::SetFIPS140ForTesting(false);
  EXPECT_EQ(TLSCiphers(), (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xC02B, 0xC02C, 0xC02F,
                                                 0xC030, 0xCCA9, 0xCCA8}));
  EXPECT_EQ(TLSCipherSuitesTLS13(),
            "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
}

TEST_F(TLSCiphersTest, FIPSDropsChaCha20) {
  sys::SetFIPS140ForTesting(true);
  // The default nine codes less 0x1303, 0xCCA9 and 0xCCA8.
  EXPECT_EQ(TLSCiphers(),
            (std::vector<uint16_t>{0x1301, 0x1302, 0xC02B, 0xC02C, 0xC02F, 0xC030}));
  EXPECT_EQ(TLSCipherListTLS12(),
            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
}

}  // namespace
}  // namespace quarn::crypto
