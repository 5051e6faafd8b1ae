/*
 * Exercises both Base64 variants with round trips, fixed texts and inputs that must be refused.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(Base64Test, RoundTripsAllTailLengths) {
  std::string data;
  for (int n = 0; n < 40; ++n) {
    auto std_text = base64::EncodeStd(data);
    auto url_text = base64::EncodeRawURL(data);
    EXPECT_EQ(std_text.size() % 4, 0u);
    EXPECT_EQ(url_text.find('='), std::string::npos);
    auto a = base64::DecodeStd(std_text);
    auto b = base64::DecodeRawURL(url_text);
    ASSERT_TRUE(a.ok()) << std_text;
    ASSERT_TRUE(b.ok()) << url_text;
    EXPECT_EQ(std::string(a->begin(), a->end()), data);
    EXPECT_EQ(std::string(b->begin(), b->end()), data);
    // Appending after the checks makes the first round encode an empty string. The bytes run up
    // from F0 and wrap to 00 at n = 16, so both high and zero bytes occur.
    data.push_back(static_cast<char>(0xF0 + n));
  }
}

TEST(Base64Test, KnownValues) {
  EXPECT_EQ(base64::EncodeStd(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(base64::EncodeRawURL(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(base64::EncodeStd(std::string("foob")), "Zm9vYg==");
}

TEST(Base64Test, StrictDecoding) {
  // Six of these fail because their length is no multiple of 4. "Zm9vYh==", "-_8=" and "Zg=a" get
  // past that test and fail on leftover bits, the alphabet and a misplaced '='.
  const char* bad_std[] = {"Zm9vYg=",  "Zm9vYg", "Zm9vYh==", "Zm9v Yg==", "-_8=",
                           "Zm9vYg===", "=Zm9v", "Zg=a",     "Zm9vYg==\n"};
  for (const char* t : bad_std) EXPECT_FALSE(base64::DecodeStd(t).ok()) << t;
  // In "-_9" the '9' is 61, which leaves the bits 01 over; "ab cd" is refused for its length of 5
  // before the space is looked at.
  const char* bad_url[] = {"+/8", "-_8=", "Z", "-_9", "ab cd"};
  for (const char* t : bad_url) EXPECT_FALSE(base64::DecodeRawURL(t).ok()) << t;
  EXPECT_EQ(base64::DecodeStd("Zm9v!mFy").error().message(), "illegal base64 data at input byte 4");
}

TEST(Base64Test, DecodeIntoNeedsExactLength) {
  uint8_t out[2];
  EXPECT_TRUE(base64::DecodeStdInto("+/8=", out).ok());
  EXPECT_EQ(out[0], 0xfb);
  uint8_t three[3];
  EXPECT_FALSE(base64::DecodeStdInto("+/8=", three).ok());
}

}  // namespace
}  // namespace quarn
