#include "internal/sys/buildinfo.h"

#include <gtest/gtest.h>

#include "internal/sys/cpu.h"

namespace quarn::sys {
namespace {

TEST(BuildInfoTest, VersionHasNoColonsAndIsStable) {
  Error err;
  const BinaryInfo& a = ReadBinaryInfo(&err);
  const BinaryInfo& b = ReadBinaryInfo();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.Version.find(':'), std::string::npos);
  EXPECT_FALSE(a.Runtime.empty());
  if (!err) {
    // Built from a checkout: a full commit id and an RFC 3339 time in UTC.
    EXPECT_EQ(a.CommitID.size(), 40u);
    ASSERT_EQ(a.Version.size(), 20u);
    EXPECT_EQ(a.Version[13], '-');
    EXPECT_EQ(a.Version.back(), 'Z');
  } else {
    EXPECT_EQ(err.message(), "sys: binary does not contain build info");
    EXPECT_EQ(a.Version, "<unknown>");
  }
}

TEST(CpuTest, OverridesWin) {
  SetSupportsAESForTesting(false);
  EXPECT_FALSE(SupportsAES());
  SetSupportsAESForTesting(true);
  EXPECT_TRUE(SupportsAES());
  SetSupportsAESForTesting(std::nullopt);
  SetFIPS140ForTesting(true);
  EXPECT_TRUE(FIPS140());
  SetFIPS140ForTesting(std::nullopt);
  EXPECT_FALSE(FIPS140());  // the default provider is not the FIPS module
}

}  // namespace
}  // namespace quarn::sys
