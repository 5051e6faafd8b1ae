// ArmTimer starts a one-shot asio timer for the client's and the server's
// connections: a handler that runs when the time is up and not when the
// timer is cancelled or re-armed.
#ifndef QUARN_INTERNAL_HTTP_ARM_TIMER_H_
#define QUARN_INTERNAL_HTTP_ARM_TIMER_H_

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <utility>

#include "internal/base/time.h"

namespace quarn::http {

// Arms `timer` for `d` and runs `fn` when it fires (not when cancelled).
template <typename Fn>
void ArmTimer(boost::asio::steady_timer& timer, Duration d, Fn fn) {
  timer.expires_after(std::chrono::nanoseconds(d.nanos()));
  timer.async_wait([fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_ARM_TIMER_H_
