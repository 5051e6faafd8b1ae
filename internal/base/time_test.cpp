/*
 * Checks instants and durations through their public calls, mostly by comparing text forms. The
 * cases lean on the edges: the zero time against the epoch, moments just before the epoch, both
 * ends of the second range and years with five digits.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(TimeTest, ZeroTimeIsNotTheEpoch) {
  Time zero;
  Time epoch = Time::Unix(0);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_NE(zero, epoch);
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(epoch.FormatRFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_TRUE(Time::Unix(-62135596800).IsZero());
}

TEST(TimeTest, FormatAndParse) {
  Time t = Time::Unix(1797606013, 500000000);  // 2026-12-18T15:00:13.5Z
  EXPECT_EQ(t.FormatRFC3339(), "2026-12-18T15:00:13Z");
  EXPECT_EQ(t.FormatRFC3339Nano(), "2026-12-18T15:00:13.5Z");
  EXPECT_EQ(t.FormatDateTime(), "2026-12-18 15:00:13");
  auto p = Time::ParseRFC3339("2026-12-18T16:00:13.5+01:00");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, t);
  // The day table refuses 30 February; the next line fails on the space where a "T" is required.
  EXPECT_FALSE(Time::ParseRFC3339("2026-02-30T00:00:00Z").ok());
  EXPECT_FALSE(Time::ParseRFC3339("2026-12-18 16:00:13Z").ok());
  EXPECT_EQ(Time::Unix(-1).FormatRFC3339(), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Time::UnixNano(-1).Nanosecond(), 999999999);
  // Hostile times saturate instead of overflowing.
  EXPECT_EQ(Time::Unix(INT64_MAX).UnixNanos(), INT64_MAX);
  // The carry of -1 takes the seconds below INT64_MIN, so this must clamp at the low end and not
  // wrap to the far future.
  EXPECT_LT(Time::Unix(INT64_MIN, -1), Time::Unix(0));
  // Both sides end on the same clamped seconds and nanoseconds, although the starts and the added
  // spans differ.
  EXPECT_EQ(Time::Unix(INT64_MAX - 5).Add(Duration::Hours(1)), Time::Unix(INT64_MAX).Add(Duration::Hours(2)));
  // A hostile far-future time stays readable.
  EXPECT_EQ(Time::Unix(253402300800).FormatRFC3339Nano(), "10000-01-01T00:00:00Z");
  EXPECT_EQ(Time::Unix(253402300800, 5).FormatDateTime(), "10000-01-01 00:00:00");
}

TEST(DurationTest, GoTextForm) {
  EXPECT_EQ(Duration().String(), "0s");
  EXPECT_EQ(Duration::Milliseconds(500).String(), "500ms");
  EXPECT_EQ(Duration::Milliseconds(1500).String(), "1.5s");
  EXPECT_EQ((Duration::Hours(1) + Duration::Minutes(2) + Duration::Seconds(3)).String(), "1h2m3s");
  EXPECT_EQ(Duration::Nanoseconds(-1500).String(), "-1.5\xC2\xB5s");
  // Zero seconds are still written after minutes.
  EXPECT_EQ(Duration::Minutes(90).String(), "1h30m0s");
}

}  // namespace
}  // namespace quarn
