// Hex helpers for the known-answer tests of this package and its users.
#ifndef QUARN_INTERNAL_CRYPTO_TEST_UTIL_H_
#define QUARN_INTERNAL_CRYPTO_TEST_UTIL_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::crypto::testing {

// Pairs hex digits of either case and skips other characters: "0a:1F" gives 0x0a, 0x1f. A digit
// left without a partner at the end is dropped.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  // The pending high digit, or -1 when the next digit starts a new byte.
  int hi = -1;
  for (char c : hex) {
    int v = nibble(c);
    if (v < 0) continue;  // separators
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += kDigits[x >> 4];
    out += kDigits[x & 15];
  }
  return out;
}

// Views the characters without copying them or adding a terminating zero, so the string must
// outlive the span.
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace quarn::crypto::testing

#endif  // QUARN_INTERNAL_CRYPTO_TEST_UTIL_H_
