/*
 * Turns a signed duration text into nanoseconds in one pass from left to right. ParseDuration
 * strips the sign, then each turn of its loop cuts one number and its unit off the front, scales
 * it by the unit table and adds it to an unsigned total. The sign is applied once, at the end.
 * Failures quote the text as it was passed in, sign included.
 */
#include "config/duration.h"

#include <cstdint>

#include "internal/base/format.h"

namespace quarn::config {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Errorf("time: invalid duration %q", orig); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration();
  if (text.empty()) return invalid();

  // The sum in nanoseconds; the magnitude may reach 2^63 for a negative
  // total.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(IsDigit(text[0]) || text[0] == '.')) return invalid();
    // The integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < text.size() && IsDigit(text[i])) {
      // The bound leaves room for one more digit, so an accepted number is at most 2^63. The flag
      // sticks, so a wrap on later digits still ends in the error.
      if (whole > (kLimit - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    if (overflow) return invalid();
    const bool had_whole = i > 0;
    // The fraction, kept as a numerator over a power of ten.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && IsDigit(text[i])) {
        had_frac = true;
        // Digits past this bound are left out of both numerator and scale, so a long fraction
        // loses precision but does not overflow.
        if (frac <= (kLimit - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    if (!had_whole && !had_frac) return invalid();
    text.remove_prefix(i);

    // The unit runs to the next digit or dot: "1h30m" gives "h" first, while "1s " gives "s " with
    // its blank, which matches no table entry.
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    if (u == 0) return Errorf("time: missing unit in duration %q", orig);
    const std::string_view unit_name = text.substr(0, u);
    text.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& x : kUnits) {
      if (x.name == unit_name) unit = &x;
    }
    if (!unit) return Errorf("time: unknown unit %q in duration %q", unit_name, orig);

    if (whole > kLimit / unit->nanos) return invalid();
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5s" frac is 5 and scale is 10, so 5 * (1000000000 / 10) adds 500000000.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (!negative && total > kLimit - 1) return invalid();
  // Negating while still unsigned lets a total of 2^63 become INT64_MIN, whose magnitude int64_t
  // cannot hold.
  const int64_t ns = negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return Duration::Nanoseconds(ns);
}

}  // namespace quarn::config
