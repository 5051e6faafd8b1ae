// WorkerPool runs the engine's blocking work (handlers) off the I/O threads.
// It grows a thread whenever a task arrives and no worker is idle, so tasks
// that block (locks, file sync, calls to other nodes) never starve the ones
// behind them; idle workers are reused, the most recently idle first. Past
// `max_threads` tasks queue.
#ifndef QUARN_INTERNAL_HTTP_WORKER_POOL_H_
#define QUARN_INTERNAL_HTTP_WORKER_POOL_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace quarn::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads = 10000) : max_threads_(max_threads) {}
  ~WorkerPool();  // runs the queued tasks, then joins every worker
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  // One thread with a slot for the task handed to it directly.
  struct Worker {
    std::thread thread;
    Mutex mu;
    CondVar cv;
    std::function<void()> task GUARDED_BY(mu);
    std::atomic<bool> ready{false};
    bool stop GUARDED_BY(mu) = false;
  };

  void Run(Worker* w, std::function<void()> first);
  // The next task for a worker that finished one, or nullptr when it goes
  // idle (it is then on the idle list).
  std::function<void()> Next(Worker* w);

  const size_t max_threads_;
  std::atomic<int> spinning_{0};
  Mutex mu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_WORKER_POOL_H_
