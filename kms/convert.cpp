/*
 * Translates times and durations to and from their protobuf messages, with a default for a null
 * message and limits that keep large values from a peer from overflowing.
 */
#include "kms/convert.h"

#include <limits>

namespace quarn::kms::convert {

void TimeToPB(const Time& t, google::protobuf::Timestamp* ts) {
  ts->set_seconds(t.UnixSeconds());
  ts->set_nanos(t.Nanosecond());
}

Time TimeFromPB(const google::protobuf::Timestamp* ts) {
  if (ts == nullptr) return Time::Unix(0, 0);
  // A peer may send any seconds; keep the internal offset from overflowing.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 2;
  int64_t sec = ts->seconds();
  if (sec > kLimit) sec = kLimit;
  if (sec < -kLimit) sec = -kLimit;
  return Time::Unix(sec, ts->nanos());
}

void DurationToPB(Duration d, google::protobuf::Duration* pb) {
  // For example, -1500000000 ns becomes -1 second and -500000000 nanos.
  const int64_t ns = d.nanos();
  pb->set_seconds(ns / 1000000000);  // C++ division truncates toward zero
  pb->set_nanos(static_cast<int32_t>(ns % 1000000000));
}

Duration DurationFromPB(const google::protobuf::Duration* pb) {
  if (pb == nullptr) return Duration();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t s = pb->seconds();
  const int64_t n = pb->nanos();
  // Tested before the multiplication, which would overflow beyond 9223372036 seconds on either
  // side.
  if (s > kMax / 1000000000) return Duration::Nanoseconds(kMax);
  if (s < kMin / 1000000000) return Duration::Nanoseconds(kMin);
  const int64_t base = s * 1000000000;
  // At 9223372036 seconds, at most 854775807 nanos still fit. Subtracting n from the bound keeps
  // the test itself from overflowing.
  if (n > 0 && base > kMax - n) return Duration::Nanoseconds(kMax);
  if (n < 0 && base < kMin - n) return Duration::Nanoseconds(kMin);
  return Duration::Nanoseconds(base + n);
}

}  // namespace quarn::kms::convert
