/*
 * Runs DecodeRune over a table of valid sequences from one to four bytes long and malformed ones,
 * where a wanted length of 0 means refusal.
 */
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string text;
    size_t at, want_len;
    uint32_t want_cp;
  } cases[] = {
      {"a", 0, 1, 'a'},
      {"x\xc3\xa9", 1, 2, 0xe9},
      {"\xe2\x82\xac", 0, 3, 0x20ac},
      {"\xf0\x9f\x98\x80", 0, 4, 0x1f600},
      {"\xc0\xaf", 0, 0, 0},          // overlong
      {"\xed\xa0\x80", 0, 0, 0},      // a surrogate half
      {"\xf4\x90\x80\x80", 0, 0, 0},  // beyond U+10FFFF
      {"\xe2\x82", 0, 0, 0},          // cut short
      {"\xe2\x28\xa1", 0, 0, 0},      // a bad continuation byte
      {"\x80", 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t cp = 0;
    size_t n = DecodeRune(c.text, c.at, &cp);
    EXPECT_EQ(n, c.want_len) << c.text;
    // After a refusal cp may hold bits from a partly decoded sequence, so it is compared only on
    // success.
    if (n != 0) {
      EXPECT_EQ(cp, c.want_cp) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarn
