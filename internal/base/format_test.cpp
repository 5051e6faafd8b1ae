/*
 * Table-driven checks of Format and Quote, comparing exact output strings. The rows cover verbs,
 * flags and widths as well as the notes written for mismatched arguments.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

// Reaches FormatArg through the constructor for types with a String() member.
struct Named {
  std::string String() const { return "named"; }
};

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<uint8_t> bytes = {0x01, 0xab};
  // The smallest int64 is written as a subtraction because its magnitude does not fit a signed
  // literal. Temporaries such as Error() live until their Format call has returned, which matters
  // as FormatArg keeps a pointer to the error.
  const Case cases[] = {
      {Format("%s/%d", "a", 42), "a/42"},
      {Format("%v %v %v", 7, true, "x"), "7 true x"},
      {Format("%d", -9223372036854775807LL - 1), "-9223372036854775808"},
      {Format("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Format("%02x", 5), "05"},
      {Format("%x", bytes), "01ab"},
      {Format("%X", 255), "FF"},
      {Format("%-8s|", "quarn:"), "quarn:  |"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%T %T %T", "s", 1, Error::New("e")), "string int error"},
      {Format("%t", false), "false"},
      {Format("%.2f", 1.5), "1.50"},
      {Format("100%%"), "100%"},
      {Format("%v", Named{}), "named"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("a", 1), "a%!(EXTRA int=1)"},
      {Format("%v", Error()), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteEscapes) {
  struct Case {
    std::string in, want;
  };
  // The control-byte row gives an explicit length, since its leading NUL would end a plain literal
  // at once.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\a\b\f\v", "\"\\n\\r\\t\\a\\b\\f\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},        // printable UTF-8 stays
      {"\xff\xfe", "\"\\xff\\xfe\""},              // invalid UTF-8 bytes
      {"\xc2\x85", "\"\\u0085\""},                 // C1 control
      {"C:\\data\\kms.db", "\"C:\\\\data\\\\kms.db\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
    // %q must agree with a direct call to Quote.
    EXPECT_EQ(Format("%q", c.in), c.want);
  }
}

}  // namespace
}  // namespace quarn
