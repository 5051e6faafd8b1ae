// The client's built-in dialer: a TCP connection within a time-out that a
// cancelled context ends early.
#ifndef QUARN_INTERNAL_HTTP_DIAL_INTERNAL_H_
#define QUARN_INTERNAL_HTTP_DIAL_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/http/dial.h"

namespace quarn::http {

Result<OwnedFd> DialTCP(const Context& ctx, const std::string& host, uint16_t port, Duration timeout,
                        Duration keep_alive);

// Waits until `fd` is ready for `events` (poll flags), the deadline passes
// or the context ends.
Error WaitFd(int fd, short events, const Context& ctx, std::chrono::steady_clock::time_point deadline);

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_DIAL_INTERNAL_H_
