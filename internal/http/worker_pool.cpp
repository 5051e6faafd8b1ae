/*
 * Hands tasks to threads that stay alive between tasks. Submit gives a task to an idle worker's
 * slot, else to a new thread, else to the queue; Run loops over its task, then Next, then a wait
 * for the slot to be filled. mu_ guards the pool's lists, and each worker's own mu its slot.
 */
#include "internal/http/worker_pool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarn::http {

namespace {
inline void CpuRelax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}
}  // namespace

WorkerPool::~WorkerPool() {
  // The workers move out so that joining happens without mu_, which they still need in Next to
  // drain the queue. Setting ready ends a worker's spin early.
  std::vector<std::unique_ptr<Worker>> workers;
  {
    MutexLock lock(&mu_);
    stop_ = true;
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    {
      MutexLock lock(&w->mu);
      w->stop = true;
      w->cv.Signal();
    }
    w->ready.store(true, std::memory_order_release);
  }
  for (auto& w : workers) w->thread.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  Worker* w = nullptr;
  {
    MutexLock lock(&mu_);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
    } else if (workers_.size() < max_threads_ && !stop_) {
      auto nw = std::make_unique<Worker>();
      Worker* raw = nw.get();
      workers_.push_back(std::move(nw));
      raw->thread = std::thread([this, raw, t = std::move(task)]() mutable { Run(raw, std::move(t)); });
      return;
    } else {
      queue_.push_back(std::move(task));
      return;
    }
  }
  {
    MutexLock lock(&w->mu);
    w->task = std::move(task);
    w->ready.store(true, std::memory_order_release);
    w->cv.Signal();
  }
}

std::function<void()> WorkerPool::Next(Worker* w) {
  MutexLock lock(&mu_);
  // Checking the queue and joining the idle list happen under one lock, so Submit cannot queue a
  // task in between while this worker goes idle.
  if (!queue_.empty()) {
    std::function<void()> t = std::move(queue_.front());
    queue_.pop_front();
    return t;
  }
  if (!stop_) idle_.push_back(w);
  return nullptr;
}

void WorkerPool::Run(Worker* w, std::function<void()> task) {
  for (;;) {
    if (task) {
      task();
      task = nullptr;
    }
    task = Next(w);
    if (task) continue;
    // Idle: spin briefly (a busy server hands over the next task within
    // microseconds, which saves a sleep and a wake-up), then sleep.
    // Only a few spin at a time, or idle workers would eat the I/O threads'
    // processors.
    if (spinning_.fetch_add(1, std::memory_order_relaxed) < 2) {
      for (int i = 0; i < 4000 && !w->ready.load(std::memory_order_acquire); i++) CpuRelax();
    }
    spinning_.fetch_sub(1, std::memory_order_relaxed);
    MutexLock lock(&w->mu);
    while (!w->ready.load(std::memory_order_acquire) && !w->stop) w->cv.Wait(&w->mu);
    w->ready.store(false, std::memory_order_relaxed);
    // A task already in the slot runs even when stop is set.
    if (!w->task && w->stop) return;
    task = std::move(w->task);
    w->task = nullptr;
  }
}

}  // namespace quarn::http
