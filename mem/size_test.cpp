/*
 * Runs FormatSize over a table of inputs and expected texts, then checks Size::String once.
 */
#include "mem/size.h"

#include <gtest/gtest.h>

namespace quarn::mem {
namespace {

TEST(SizeTest, FormatSize) {
  struct Case {
    int64_t size;
    char format;
    int precision;
    const char* want;
  };
  // The rows cover rounding just below a unit (2047), zero with a known and an unknown letter,
  // negative values, and INT64_MIN, whose magnitude does not fit in int64_t.
  const Case cases[] = {
      {1536, 'B', 2, "1.50KiB"},     {1536, 'B', -1, "1.5KiB"},   {2048, 'B', 2, "2.00KiB"},
      {1000000, 'D', -1, "1MB"},     {999, 'D', 2, "999.00B"},    {-1536, 'b', 1, "-1.5kib"},
      {2047, 'B', 2, "2.00KiB"},     {0, 'd', 2, "0b"},           {0, 'B', 2, "0B"},
      {0, 'x', 2, "%x"},             {5, 'x', 2, "%x"},           {1023, 'B', -1, "1023B"},
      {1024, 'B', -1, "1KiB"},       {1048575, 'B', 1, "1024.0KiB"}, {-512, 'B', -1, "-512B"},
      {-1536, 'B', -1, "-1.5KiB"},   {1500, 'd', -1, "1.5kb"},    {3 * PiB, 'B', 0, "3PiB"},
      {1 * TB + 1, 'D', -1, "1.000000000001TB"},
      {INT64_MIN, 'B', 2, "-8192.00PiB"},
  };
  for (const auto& c : cases) {
    // The streamed fields identify the failing row.
    EXPECT_EQ(FormatSize(Size(c.size), c.format, c.precision), c.want) << c.size << c.format << c.precision;
  }
  EXPECT_EQ(Size(1500000).String(), "1.5MB");
}

}  // namespace
}  // namespace quarn::mem
