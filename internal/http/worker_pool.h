// WorkerPool runs the engine's blocking work (handlers) off the I/O threads.
// It grows a thread whenever a task arrives and no worker is idle, so tasks
// that block (locks, file sync, calls to other nodes) never starve the ones
// behind them; idle workers are reused. Past `max_threads` tasks queue.
#ifndef QUARN_INTERNAL_HTTP_WORKER_POOL_H_
#define QUARN_INTERNAL_HTTP_WORKER_POOL_H_

#include <cstddef>
#include <deque>
#include <functional>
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
  void Run();

  const size_t max_threads_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_WORKER_POOL_H_
