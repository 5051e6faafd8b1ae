/*
 * Checks the MAC against a fixed answer, takes a generated key through its stored form and back,
 * and pins the exact text of each refusal. Errors that come back as values are tested apart from
 * misuse that ends the process, which needs death tests.
 */
#include "key/hmac_key.h"

#include <gtest/gtest.h>

#include "internal/crypto/test_util.h"
#include "internal/protobuf/db.pb.h"

namespace quarn::key {
namespace {

using crypto::testing::Bytes;
using crypto::testing::FromHex;
using crypto::testing::ToHex;

TEST(HMACKeyTest, SumKnownAnswer) {
  // Computed with Python's hmac module.
  Result<HMACKey> k =
      NewHMACKey(Hash::kSHA256, FromHex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"));
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(ToHex(k->Sum(Bytes("quarn mac"))),
            "ca170b47627577a1da76e1a48579c2ef3db7c8fb925b74a1d7036252c4171e57");
}

TEST(HMACKeyTest, ConstructionAndStoredForm) {
  Result<HMACKey> bad = NewHMACKey(Hash::kSHA256, std::vector<uint8_t>(20));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "key: invalid key length '20' for 'SHA256'");

  Result<HMACKey> k = GenerateHMACKey(Hash::kSHA256);
  ASSERT_TRUE(k.ok());
  Result<SecretBuffer> bin = k->MarshalBinary();
  ASSERT_TRUE(bin.ok());
  HMACKey back;
  // An Error is true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(back.UnmarshalBinary(bin->span()));
  EXPECT_TRUE(back.Equal(*k));
  EXPECT_EQ(back.Sum(Bytes("m")), k->Sum(Bytes("m")));

  zorvasrv::kms::HMACKey msg;
  EXPECT_EQ(HMACKey().MarshalPB(&msg).message(), "key: HMAC key is not initialized");
  // The length is right, so construction succeeds and the unknown code is caught only by
  // MarshalPB.
  Result<HMACKey> odd = NewHMACKey(static_cast<Hash>(5), std::vector<uint8_t>(32));
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->MarshalPB(&msg).message(), "key: invalid HMAC key hash '5'");

  // Each row breaks one rule: 33 bytes is one too many, and codes 0 and 2 are the neighbours of
  // the accepted code 1.
  struct Case {
    std::string key;
    uint32_t hash;
    std::string want;
  } cases[] = {
      {std::string(33, 'k'), 1, "key: invalid HMAC key length '33'"},
      {std::string(32, 'k'), 0, "key: invalid HMAC key hash '0'"},
      {std::string(32, 'k'), 2, "key: invalid HMAC key hash '2'"},
  };
  for (const Case& c : cases) {
    zorvasrv::kms::HMACKey m;
    m.set_key(c.key);
    m.set_hash(c.hash);
    EXPECT_EQ(back.UnmarshalPB(&m).message(), c.want);
  }
  // The key from the round trip is still there, so none of the refused messages overwrote it.
  EXPECT_TRUE(back.Equal(*k));
}

TEST(HMACKeyDeathTest, MisuseIsFatal) {
  EXPECT_DEATH((void)HMACKey().Sum(Bytes("x")), "key: usage of empty or uninitialized HMAC key detected");
  // Unlike the default key above, this one has a hash set, so it passes Sum's first check and
  // reaches the second.
  Result<HMACKey> odd = NewHMACKey(static_cast<Hash>(4), std::vector<uint8_t>(32));
  ASSERT_TRUE(odd.ok());
  EXPECT_DEATH((void)odd->Sum(Bytes("x")), "key: unknown HMAC key hash '4'");
}

}  // namespace
}  // namespace quarn::key
