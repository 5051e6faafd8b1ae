// Context carries cancellation and a deadline across calls, like a Go
// context: a child ends when its parent ends, when its own cancel function
// is called or when its deadline passes. Copies share one state.
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, Duration::Seconds(30));
//   ... if (ctx.Done()) return ctx.Err();
#ifndef QUARN_INTERNAL_BASE_CONTEXT_H_
#define QUARN_INTERNAL_BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace quarn {

// "context canceled" and "context deadline exceeded".
extern const Error kErrCanceled;
extern const Error kErrDeadlineExceeded;

class Context;

// Cancels its context when called (any number of times, from any thread).
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  struct State;
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  Context();  // same as Background()

  bool Done() const;
  // The reason the context ended: kErrCanceled or kErrDeadlineExceeded
  // (empty while it has not ended).
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(Duration d) const;

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). The returned registration, when destroyed, removes `fn`
  // if it has not run; it waits for a running `fn` to finish.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<void> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quarn

#endif  // QUARN_INTERNAL_BASE_CONTEXT_H_
