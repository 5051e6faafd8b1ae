// Ticks is a source of ticks for the cluster loop, like a timer channel with
// room for one tick: ticks that arrive while the loop is busy with an
// election or a heartbeat cycle coalesce into one. Ticker delivers them
// periodically from a thread of its own; tests tick by hand.
#ifndef QUARN_INTERNAL_CLUSTER_TICKS_H_
#define QUARN_INTERNAL_CLUSTER_TICKS_H_

#include <atomic>
#include <memory>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/time.h"

namespace quarn::cluster {

// Wakes the one loop that waits on several tick sources at once.
class Waker {
 public:
  void Wake();
  // Waits until Wake was called since the last Wait returned.
  void Wait();

 private:
  Mutex mu_;
  CondVar cv_;
  bool woken_ GUARDED_BY(mu_) = false;
};

class Ticks {
 public:
  Ticks() = default;
  virtual ~Ticks() = default;
  Ticks(const Ticks&) = delete;
  Ticks& operator=(const Ticks&) = delete;

  // Leaves a tick unless one is pending already.
  void Tick();
  // Ends the source: the loop that reads it stops.
  void Close();

  // Takes the pending tick, if any.
  bool Take() { return pending_.exchange(false); }
  bool closed() const { return closed_.load(); }
  bool pending() const { return pending_.load(); }
  void SetWaker(std::shared_ptr<Waker> w);

 private:
  void wake();

  std::atomic<bool> pending_{false};
  std::atomic<bool> closed_{false};
  Mutex mu_;
  std::shared_ptr<Waker> waker_ GUARDED_BY(mu_);
};

// Ticks every `period` until stopped or destroyed.
class Ticker : public Ticks {
 public:
  explicit Ticker(Duration period);
  ~Ticker() override;
  void Stop();

 private:
  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace quarn::cluster

#endif  // QUARN_INTERNAL_CLUSTER_TICKS_H_
