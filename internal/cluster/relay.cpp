/*
 * Steers a socket relay through atomics kept per direction: Set stores mode and delay, and the
 * callbacks handed to the relay read them on each call, so a change also reaches connections
 * already open.
 */
#include "internal/cluster/relay.h"

#include <chrono>
#include <thread>

namespace quarn::cluster::testing {

Relay::Relay()
    : relay_({
          .refuse = [this] { return mode(0) == Mode::kDrop || mode(1) == Mode::kDrop; },
          .target = [this] { return target_.load(); },
          .forward = [this](int dir, const char* data, size_t n, int to) { return forward(dir, data, n, to); },
      }) {}

Result<std::unique_ptr<Relay>> Relay::New(uint16_t target_port) {
  std::unique_ptr<Relay> r(new Relay());
  r->target_.store(target_port);
  QUARN_RETURN_IF_ERROR(r->relay_.Listen(0));
  QUARN_RETURN_IF_ERROR(r->relay_.Start());
  return r;
}

void Relay::Set(Mode m, Direction dir, Duration delay) {
  for (int d = 0; d < 2; ++d) {
    // Direction values sit one above the array index: kToTarget (1) matches d = 0, kFromTarget (2)
    // matches d = 1.
    if (dir == Direction::kBoth || static_cast<int>(dir) == d + 1) {
      // Stored before the mode, so a thread that sees a new kDelay also finds its duration.
      delay_ns_[d].store(delay.nanos());
      mode_[d].store(static_cast<int>(m));
    }
  }
  if (m == Mode::kDrop) DropConnections();
}

bool Relay::forward(int dir, const char* data, size_t n, int to) {
  switch (mode(dir)) {
    case Mode::kPass:
      return test_support::WriteAll(to, data, n);
    case Mode::kDelay:
      std::this_thread::sleep_for(std::chrono::nanoseconds(delay_ns_[dir].load()));
      return test_support::WriteAll(to, data, n);
    case Mode::kBlackhole:
      return true;
    case Mode::kDrop:
      return false;
  }
  return false;
}

}  // namespace quarn::cluster::testing
