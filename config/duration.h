// Duration texts as the configuration file and the command line write them:
// one or more decimal numbers, each with an optional fraction and a unit
// out of "ns", "us" (or "µs"), "ms", "s", "m" and "h", as in "1h30m" or
// "1.5s", with an optional sign; "0" alone needs no unit.
#ifndef QUARN_CONFIG_DURATION_H_
#define QUARN_CONFIG_DURATION_H_

#include <string_view>

#include "internal/base/result.h"
#include "internal/base/time.h"

namespace quarn::config {

// Fails with "time: invalid duration %q", "time: missing unit in duration
// %q" or "time: unknown unit %q in duration %q".
Result<Duration> ParseDuration(std::string_view text);

}  // namespace quarn::config

#endif  // QUARN_CONFIG_DURATION_H_
