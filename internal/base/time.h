// Time and Duration: an instant with nanosecond precision that keeps the
// zero time (0001-01-01T00:00:00Z) apart from the Unix epoch, and a signed
// span of nanoseconds.
#ifndef QUARN_INTERNAL_BASE_TIME_H_
#define QUARN_INTERNAL_BASE_TIME_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quarn {

class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration Nanoseconds(int64_t n) { return Duration(n); }
  static constexpr Duration Microseconds(int64_t n) { return Duration(n * 1000); }
  static constexpr Duration Milliseconds(int64_t n) { return Duration(n * 1000000); }
  static constexpr Duration Seconds(int64_t n) { return Duration(n * 1000000000); }
  static constexpr Duration Minutes(int64_t n) { return Seconds(n * 60); }
  static constexpr Duration Hours(int64_t n) { return Seconds(n * 3600); }
  static constexpr Duration Max() { return Duration(INT64_MAX); }

  constexpr int64_t nanos() const { return ns_; }
  constexpr double seconds() const { return static_cast<double>(ns_) / 1e9; }
  std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns_); }

  // Go's text form: "1h2m3.5s", "500ms", "1.5µs", "0s".
  std::string String() const;

  friend constexpr auto operator<=>(Duration a, Duration b) = default;
  friend constexpr Duration operator+(Duration a, Duration b) { return Duration(a.ns_ + b.ns_); }
  friend constexpr Duration operator-(Duration a, Duration b) { return Duration(a.ns_ - b.ns_); }
  friend constexpr Duration operator*(Duration a, int64_t k) { return Duration(a.ns_ * k); }
  friend constexpr Duration operator/(Duration a, int64_t k) { return Duration(a.ns_ / k); }

 private:
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kUnixToInternal = 62135596800;

  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixNano(int64_t ns);
  static Time Now();

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  // Seconds since the Unix epoch (negative before it; the zero time gives
  // -62135596800).
  int64_t UnixSeconds() const {
    return sec_ < INT64_MIN + kUnixToInternal ? INT64_MIN : sec_ - kUnixToInternal;
  }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the Unix epoch, saturated to the int64 range.
  int64_t UnixNanos() const;

  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // saturated

  // RFC 3339 in UTC: "2006-01-02T15:04:05Z" and with fractional seconds
  // (trailing zeros cut) for the Nano form.
  std::string FormatRFC3339() const;
  std::string FormatRFC3339Nano() const;
  // "2006-01-02 15:04:05" in UTC.
  std::string FormatDateTime() const;
  // Parses RFC 3339 text with optional fraction and a "Z" or ±hh:mm zone.
  static Result<Time> ParseRFC3339(std::string_view text);

  // Calendar fields in UTC.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil UTC() const;

  friend auto operator<=>(const Time& a, const Time& b) = default;

 private:
  // Seconds since the zero time, and nanoseconds in [0, 1e9).
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
};

}  // namespace quarn

#endif  // QUARN_INTERNAL_BASE_TIME_H_
