/*
 * Takes versions through their stored form and back, then feeds versions and rings messages with
 * one defect each. The failure tests check two things together: the exact error text, and that the
 * object still holds what it held before. Helpers build valid messages with fresh random keys,
 * which the tests then damage.
 */
#include "key/key_version.h"

#include <gtest/gtest.h>

#include "internal/protobuf/db.pb.h"

namespace quarn::key {
namespace {

// The nanoseconds are not zero, so a conversion that dropped them would fail the comparison. The
// keys differ on each call, so two versions made here can be told apart.
SecretKeyVersion MakeVersion(bool with_creator) {
  SecretKeyVersion v;
  v.key = *GenerateSecretKey(SecretKeyType::kAES256);
  v.hmac_key = *GenerateHMACKey(Hash::kSHA256);
  v.created_at = Time::Unix(1767139200, 123456789);
  if (with_creator) {
    std::array<uint8_t, 32> id;
    id.fill(0xab);
    v.created_by = mtls::Identity(id);
  }
  v.is_imported = true;
  return v;
}

// SecretKeyVersion has no operator==, so the fields are compared one by one; a field added to the
// struct needs a line here as well.
void ExpectSame(const SecretKeyVersion& a, const SecretKeyVersion& b) {
  EXPECT_TRUE(a.key.Equal(b.key));
  EXPECT_TRUE(a.hmac_key.Equal(b.hmac_key));
  EXPECT_EQ(a.created_at, b.created_at);
  EXPECT_EQ(a.created_by, b.created_by);
  EXPECT_EQ(a.is_imported, b.is_imported);
}

TEST(SecretKeyVersionTest, BinaryRoundTrip) {
  for (bool with_creator : {true, false}) {
    SecretKeyVersion v = MakeVersion(with_creator);
    zorvasrv::kms::SecretKeyVersion msg;
    ASSERT_FALSE(v.MarshalPB(&msg));
    // The zero identity travels as the empty text.
    EXPECT_EQ(msg.createdby(), with_creator ? v.created_by.MarshalText() : "");

    Result<SecretBuffer> bin = v.MarshalBinary();
    ASSERT_TRUE(bin.ok());
    SecretKeyVersion back;
    ASSERT_FALSE(back.UnmarshalBinary(bin->span()));
    ExpectSame(back, v);
  }
}

TEST(SecretKeyVersionTest, MissingTimeIsUnixEpoch) {
  SecretKeyVersion v = MakeVersion(false);
  zorvasrv::kms::SecretKeyVersion msg;
  ASSERT_FALSE(v.MarshalPB(&msg));
  // Clears the whole timestamp message, so seconds and nanoseconds both fall back to 0.
  msg.clear_createdat();
  SecretKeyVersion back;
  ASSERT_FALSE(back.UnmarshalPB(&msg));
  EXPECT_EQ(back.created_at, Time::Unix(0));
}

TEST(SecretKeyVersionTest, ErrorsLeaveTheVersionUnchanged) {
  SecretKeyVersion good = MakeVersion(true);
  zorvasrv::kms::SecretKeyVersion base;
  ASSERT_FALSE(MakeVersion(false).MarshalPB(&base));

  // The rows fail at successive steps of UnmarshalPB. The last is the strictest: both keys have
  // already converted when the creator is refused, yet neither may reach the target.
  struct Case {
    std::string name;
    std::function<void(zorvasrv::kms::SecretKeyVersion*)> change;
    std::string want;
  } cases[] = {
      {"no key", [](auto* m) { m->clear_key(); }, "key: invalid secret key length '0'"},
      {"no hmac key", [](auto* m) { m->clear_hmackey(); }, "key: invalid HMAC key length '0'"},
      {"bad creator", [](auto* m) { m->set_createdby("h2:x"); }, "mtls: invalid identity"},
  };
  for (const Case& c : cases) {
    zorvasrv::kms::SecretKeyVersion m = base;
    c.change(&m);
    // The target's keys differ from those in base, so even one field copied too early would show.
    SecretKeyVersion target = good;
    EXPECT_EQ(target.UnmarshalPB(&m).message(), c.want) << c.name;
    ExpectSame(target, good);
  }

  // MarshalPB converts the secret key first, so with both keys unset its error is the one
  // returned; once that key is set, the HMAC key's error appears.
  SecretKeyVersion empty;
  EXPECT_EQ(empty.MarshalPB(&base).message(), "key: secret key is not initialized");
  empty.key = good.key;
  EXPECT_EQ(empty.MarshalPB(&base).message(), "key: HMAC key is not initialized");
}

// Builds a stored ring in which each version's creation time equals its number, so a test can tell
// which version a lookup returned. The total and latest values are not checked against the
// numbers, which lets tests build rings that must be refused.
zorvasrv::kms::SecretKeyRing MakeRing(std::initializer_list<uint32_t> numbers, uint32_t total,
                                      uint32_t latest) {
  zorvasrv::kms::SecretKeyRing ring;
  for (uint32_t n : numbers) {
    SecretKeyVersion v = MakeVersion(false);
    v.created_at = Time::Unix(n);
    EXPECT_FALSE(v.MarshalPB(&(*ring.mutable_versions())[n]));
  }
  ring.set_total(total);
  ring.set_latest(latest);
  return ring;
}

TEST(SecretKeyRingTest, LatestAndGet) {
  SecretKeyRing ring;
  ASSERT_FALSE(ring.UnmarshalPB(nullptr));
  auto [n0, v0] = ring.Latest();
  EXPECT_EQ(n0, 0u);
  EXPECT_EQ(v0.key.Type(), SecretKeyType::kUnset);
  EXPECT_FALSE(ring.Get(0).has_value());

  // Version 4 exists while the latest is 3, so Get(0) must follow the latest field and not the
  // highest number. Version 2 is a gap and 6 lies above the total; both must come back empty.
  zorvasrv::kms::SecretKeyRing msg = MakeRing({1, 3, 4}, 5, 3);
  ASSERT_FALSE(ring.UnmarshalPB(&msg));
  EXPECT_EQ(ring.total(), 5u);
  auto [n, latest] = ring.Latest();
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(latest.created_at, Time::Unix(3));
  ASSERT_TRUE(ring.Get(0).has_value());
  EXPECT_EQ(ring.Get(0)->created_at, Time::Unix(3));
  ASSERT_TRUE(ring.Get(4).has_value());
  EXPECT_EQ(ring.Get(4)->created_at, Time::Unix(4));
  EXPECT_FALSE(ring.Get(2).has_value());
  EXPECT_FALSE(ring.Get(6).has_value());
}

TEST(SecretKeyRingTest, RefusedRingLeavesContent) {
  SecretKeyRing ring;
  zorvasrv::kms::SecretKeyRing good = MakeRing({1, 2}, 2, 2);
  ASSERT_FALSE(ring.UnmarshalPB(&good));

  // Version 7 is above the total of 6. Map order is unspecified, so version 1 may or may not have
  // been converted before the refusal; the ring must be unchanged either way.
  zorvasrv::kms::SecretKeyRing over = MakeRing({1, 7}, 6, 1);
  EXPECT_EQ(ring.UnmarshalPB(&over).message(), "key: secret key version '7' exceeds the key ring total");

  // Here the counts are valid and the fault sits inside the key of version 1, so the error has to
  // come up through the version to the ring.
  zorvasrv::kms::SecretKeyRing broken = MakeRing({1}, 1, 1);
  (*broken.mutable_versions())[1].mutable_key()->set_type(9);
  EXPECT_EQ(ring.UnmarshalPB(&broken).message(), "key: invalid secret key type '9'");

  // Both refused rings have latest 1 and totals of 6 and 1, so a total and latest of 2 can only
  // come from the good ring.
  EXPECT_EQ(ring.total(), 2u);
  EXPECT_EQ(ring.Latest().first, 2u);
  EXPECT_EQ(ring.size(), 2u);
}

}  // namespace
}  // namespace quarn::key
