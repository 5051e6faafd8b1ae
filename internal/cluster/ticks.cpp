/*
 * Carries ticks from a timer thread to one waiting loop by way of flags. Tick and Close set their
 * flag before they wake, so a loop that wakes finds it set. Ticker holds its own mutex, apart from
 * the one guarding the waker, while it ticks.
 */
#include "internal/cluster/ticks.h"

#include <algorithm>
#include <chrono>

namespace quarn::cluster {

void Waker::Wake() {
  MutexLock l(&mu_);
  woken_ = true;
  cv_.SignalAll();
}

void Waker::Wait() {
  MutexLock l(&mu_);
  while (!woken_) cv_.Wait(&mu_);
  woken_ = false;
}

void Ticks::SetWaker(std::shared_ptr<Waker> w) {
  MutexLock l(&mu_);
  waker_ = std::move(w);
}

void Ticks::wake() {
  std::shared_ptr<Waker> w;
  {
    MutexLock l(&mu_);
    // The copy keeps the waker alive and lets Wake run outside the lock.
    w = waker_;
  }
  if (w) w->Wake();
}

void Ticks::Tick() {
  pending_.store(true);
  wake();
}

void Ticks::Close() {
  closed_.store(true);
  wake();
}

Ticker::Ticker(Duration period) {
  thread_ = std::thread([this, period] {
    auto next = std::chrono::steady_clock::now() + period.chrono();
    MutexLock l(&mu_);
    while (!stop_) {
      if (!cv_.WaitUntil(&mu_, next)) {
        // A late wake-up delivers one tick, not the ones it missed.
        next = std::max(next + period.chrono(), std::chrono::steady_clock::now());
        Tick();
      }
    }
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    MutexLock l(&mu_);
    stop_ = true;
    cv_.SignalAll();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace quarn::cluster
