/*
 * Converts between instants, calendar dates and text using integer arithmetic. An instant is a
 * second count from year 1 plus a separate nanosecond part; Now, UnixNano and ParseRFC3339 build
 * theirs through Unix(), while Add carries or borrows a second itself. The formatters go through
 * UTC(), which splits the seconds into whole days and the time of day, and then share DateTime for
 * the layout. Second counts that would pass the int64 range are clamped to its ends.
 */
#include "internal/base/time.h"

#include <cstdio>
#include <ctime>

#include "internal/base/format.h"

namespace quarn {

// Seconds times 1e9 pass the int64 range after about 292 years, so UnixNanos and Sub compute in
// 128 bits and clamp afterwards.
__extension__ typedef __int128 Int128;

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 gives the days before a month: 0, 31, 61, 92 for
  // March to June.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and the epoch. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Taking out the leap days already passed keeps the division by 365 from reaching the next year
  // early: the last day of an era, 146096, gives 145999 / 365 = 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// C++ division truncates toward zero; this rounds down, so FloorDiv(-1, 86400) is -1 and second -1
// falls on the day before the epoch.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string Duration::String() const {
  // Go's algorithm: largest unit hours, fractions kept for seconds and below.
  if (ns_ == 0) return "0s";
  // Negating as unsigned gives INT64_MIN a magnitude too, which int64_t cannot hold.
  uint64_t u = ns_ < 0 ? 0 - static_cast<uint64_t>(ns_) : static_cast<uint64_t>(ns_);
  std::string out;
  auto frac = [](uint64_t v, int prec, std::string* digits) {
    // Writes v / 10^prec with trailing zeros of the fraction cut.
    std::string f;
    // Digits come off the right, and print turns on at the first non-zero one: 1500 with prec 3
    // gives "1.5", 2000 gives just "2".
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) f.insert(f.begin(), '.');
    *digits = std::to_string(v) + f;
  };
  if (u < 1000000000) {
    std::string digits;
    const char* unit;
    if (u < 1000) {
      digits = std::to_string(u);
      unit = "ns";
    } else if (u < 1000000) {
      frac(u, 3, &digits);
      unit = "\xC2\xB5s";
    } else {
      frac(u, 6, &digits);
      unit = "ms";
    }
    out = digits + unit;
  } else {
    std::string secs;
    frac(u % 60000000000ULL, 9, &secs);
    uint64_t mins = u / 60000000000ULL;
    out = secs + "s";
    // Once a larger unit appears, the smaller ones are written even when zero: one hour gives
    // "1h0m0s".
    if (mins > 0) {
      uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  if (ns_ < 0) out.insert(out.begin(), '-');
  return out;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  // An nsec of -1 gives carry -1 and leaves 999999999, one nanosecond before the given second.
  int64_t carry = FloorDiv(nsec, 1000000000);
  nsec -= carry * 1000000000;
  // Times from files and peers can be anything: saturate instead of
  // overflowing at the ends of the range.
  Time t;
  bool low = false;
  bool overflow = __builtin_add_overflow(sec, carry, &sec);
  if (overflow) {
    low = carry < 0;
  } else {
    overflow = __builtin_add_overflow(sec, kUnixToInternal, &t.sec_);  // only upwards
  }
  if (overflow) {
    t.sec_ = low ? INT64_MIN : INT64_MAX;
    // The nanoseconds go to the matching end as well, so a clamped time sorts as the very earliest
    // or latest.
    nsec = low ? 0 : 999999999;
  }
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::UnixNano(int64_t ns) { return Unix(0, ns); }

Time Time::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

int64_t Time::UnixNanos() const {
  Int128 v = static_cast<Int128>(UnixSeconds()) * 1000000000 + nsec_;
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

Time Time::Add(Duration d) const {
  Time t;
  // Both results take the sign of d, so n may be negative: adding -1 ns at nsec_ 0 gives ds 0 and
  // n -1, and the borrow below makes them -1 and 999999999.
  int64_t ds = d.nanos() / 1000000000;
  int64_t dn = d.nanos() % 1000000000;
  int64_t n = nsec_ + dn;
  if (n >= 1000000000) {
    ++ds;
    n -= 1000000000;
  } else if (n < 0) {
    --ds;
    n += 1000000000;
  }
  if (__builtin_add_overflow(sec_, ds, &t.sec_)) {
    t.sec_ = ds < 0 ? INT64_MIN : INT64_MAX;
    n = ds < 0 ? 0 : 999999999;
  }
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Duration Time::Sub(Time o) const {
  Int128 v = (static_cast<Int128>(sec_) - o.sec_) * 1000000000 + (nsec_ - o.nsec_);
  if (v > INT64_MAX) return Duration::Nanoseconds(INT64_MAX);
  if (v < INT64_MIN) return Duration::Nanoseconds(INT64_MIN);
  return Duration::Nanoseconds(static_cast<int64_t>(v));
}

Time::Civil Time::UTC() const {
  int64_t unix = UnixSeconds();
  int64_t days = FloorDiv(unix, 86400);
  int64_t rem = unix - days * 86400;
  Civil c;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

namespace {

// "YYYY-MM-DD" + sep + "hh:mm:ss"; years beyond four digits keep all of them.
std::string DateTime(const Time::Civil& c, char sep) {
  char buf[80];
  snprintf(buf, sizeof buf, "%04lld-%02d-%02d%c%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
           sep, c.hour, c.minute, c.second);
  return buf;
}

}  // namespace

std::string Time::FormatDateTime() const { return DateTime(UTC(), ' '); }

std::string Time::FormatRFC3339() const { return DateTime(UTC(), 'T') + "Z"; }

std::string Time::FormatRFC3339Nano() const {
  std::string s = DateTime(UTC(), 'T');
  if (nsec_ != 0) {
    char buf[16];
    // Zero padding to nine digits keeps the place value: 5 becomes ".000000005" and 500000000 is
    // cut to ".5". The trimming loop stops before the dot because nsec_ is not zero here.
    snprintf(buf, sizeof buf, ".%09d", nsec_);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  return s + "Z";
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto bad = [&]() { return Errorf("parsing time %q: invalid RFC 3339 time", text); };
  auto num = [&](size_t pos, size_t n, int* out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, s;
  // The length test must come before the fixed indexes that follow it; 20 characters is the
  // shortest form, with no fraction and a "Z".
  if (!num(0, 4, &y) || text.size() < 20 || text[4] != '-' || !num(5, 2, &mo) || text[7] != '-' ||
      !num(8, 2, &d) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, &h) || text[13] != ':' ||
      !num(14, 2, &mi) || text[16] != ':' || !num(17, 2, &s)) {
    return bad();
  }
  // February is listed with 29 days; the leap-year test below then turns that day away in common
  // years.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 59) return bad();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so longer fractions are truncated, not
      // rounded. Shorter ones are scaled up below: ".5" becomes 500000000.
      if (digits < 9) nsec = nsec * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !num(pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // A zone ahead of UTC shows a later clock, so the offset is subtracted at the end:
    // 16:00:13+01:00 is 15:00:13Z.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  int64_t days = DaysFromCivil(y, mo, d);
  return Unix(days * 86400 + h * 3600 + mi * 60 + s - offset, nsec);
}

}  // namespace quarn
