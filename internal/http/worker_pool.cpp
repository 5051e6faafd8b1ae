#include "internal/http/worker_pool.h"

namespace quarn::http {

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(&mu_);
    stop_ = true;
    cv_.SignalAll();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  MutexLock lock(&mu_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    cv_.Signal();
  } else if (threads_.size() < max_threads_) {
    threads_.emplace_back([this] { Run(); });
  }
}

void WorkerPool::Run() {
  MutexLock lock(&mu_);
  for (;;) {
    while (tasks_.empty() && !stop_) {
      idle_++;
      cv_.Wait(&mu_);
      idle_--;
    }
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    mu_.Unlock();
    task();
    task = nullptr;
    mu_.Lock();
  }
}

}  // namespace quarn::http
