/*
 * Turns a signed byte count into text. FormatSize picks a unit table by letter, takes the largest
 * unit not above the magnitude, and writes the quotient as a whole number, as exact digits through
 * ExactQuotient, or rounded by snprintf. The sign is set aside before dividing and put back last.
 */
#include "mem/size.h"

#include <cstdio>
#include <cstdlib>

namespace quarn::mem {

namespace {

struct Unit {
  int64_t divisor;
  const char* upper;
  const char* lower;
};

// Both tables run from largest to smallest and end with the byte unit at index 5; the scan in
// FormatSize relies on that order and length.
constexpr Unit kBinary[] = {{PiB, "PiB", "pib"}, {TiB, "TiB", "tib"}, {GiB, "GiB", "gib"},
                            {MiB, "MiB", "mib"}, {KiB, "KiB", "kib"}, {1, "B", "b"}};
constexpr Unit kDecimal[] = {{PB, "PB", "pb"}, {TB, "TB", "tb"}, {GB, "GB", "gb"},
                             {MB, "MB", "mb"}, {KB, "KB", "kb"}, {1, "B", "b"}};

// The shortest decimal text of q / d that reads back exactly, built from the
// integer division so that no binary rounding creeps in.
std::string ExactQuotient(uint64_t q, uint64_t d) {
  std::string out = std::to_string(q / d);
  uint64_t rem = q % d;
  if (rem == 0) return out;
  out.push_back('.');
  // Divisors are powers of 2 or 10, so the expansion terminates.
  for (int i = 0; rem != 0 && i < 64; ++i) {
    // Long division, one digit a turn: 1536 / 1024 leaves 512, then 5120 / 1024 gives 5 with
    // nothing left, so "1.5".
    __extension__ unsigned __int128 r = static_cast<unsigned __int128>(rem) * 10;
    out.push_back(static_cast<char>('0' + static_cast<int>(r / d)));
    rem = static_cast<uint64_t>(r % d);
  }
  return out;
}

}  // namespace

std::string FormatSize(Size size, char format, int precision) {
  const Unit* units;
  bool lower;
  switch (format) {
    case 'B': units = kBinary, lower = false; break;
    case 'b': units = kBinary, lower = true; break;
    case 'D': units = kDecimal, lower = false; break;
    case 'd': units = kDecimal, lower = true; break;
    default: return std::string("%") + format;
  }
  int64_t v = size.bytes();
  if (v == 0) return lower ? "0b" : "0B";
  bool neg = v < 0;
  // Negating as unsigned keeps INT64_MIN defined: its magnitude becomes 2^63.
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const Unit* unit = &units[5];
  for (int i = 0; i < 5; ++i) {
    // The unit is fixed before rounding, so 1048575 with 'B' and precision 1 gives "1024.0KiB",
    // not "1.0MiB".
    if (mag >= static_cast<uint64_t>(units[i].divisor)) {
      unit = &units[i];
      break;
    }
  }
  uint64_t d = static_cast<uint64_t>(unit->divisor);
  std::string text;
  if (mag % d == 0) {
    text = std::to_string(mag / d);
    if (precision > 0) text += "." + std::string(precision, '0');
  } else if (precision < 0) {
    text = ExactQuotient(mag, d);
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", precision, static_cast<double>(mag) / static_cast<double>(d));
    text = buf;
  }
  if (neg) text.insert(text.begin(), '-');
  return text + (lower ? unit->lower : unit->upper);
}

std::string Size::String() const { return FormatSize(*this, 'D', -1); }

}  // namespace quarn::mem
