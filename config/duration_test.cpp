/*
 * Runs ParseDuration over two tables, one of texts with their nanoseconds and one of texts with
 * their exact error message.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

namespace quarn::config {
namespace {

TEST(ParseDurationTest, Forms) {
  // The last two rows are the ends of int64_t: the negative text reaches one nanosecond further
  // from zero than the positive one.
  const std::pair<const char*, int64_t> ok[] = {
      {"0", 0},
      {"-0", 0},
      {"500ms", 500000000},
      {"1s", 1000000000},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"1h30m", 5400000000000},
      {"1m30.5s", 90500000000},
      {"-2us", -2000},
      {"+3\xC2\xB5s", 3000},
      {"4\xCE\xBCs", 4000},
      {"7ns", 7},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
  };
  for (auto [text, want] : ok) {
    Result<Duration> d = ParseDuration(text);
    // A failed parse has no value to read, so the test stops here instead of going on to
    // d->nanos().
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().message();
    EXPECT_EQ(d->nanos(), want) << text;
  }
  // The unsigned row ending in 808s is one nanosecond past INT64_MAX; the last row overflows while
  // its digits are being read.
  const std::pair<const char*, const char*> bad[] = {
      {"", "time: invalid duration \"\""},
      {"500", "time: missing unit in duration \"500\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
  };
  for (auto [text, want] : bad) {
    Result<Duration> d = ParseDuration(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error().message(), want);
  }
}

}  // namespace
}  // namespace quarn::config
