// Annotated mutual-exclusion and reader/writer locks with scoped guards, so
// that clang's thread-safety analysis can check GUARDED_BY members.
#ifndef QUARN_INTERNAL_BASE_MUTEX_H_
#define QUARN_INTERNAL_BASE_MUTEX_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "internal/base/thread_annotations.h"

namespace quarn {

// Opt-in hooks through which the profiler sees lock contention and
// blocking waits. While they are unset (the default) an uncontended Lock
// costs nothing extra, and a contended Lock or a condition wait one relaxed
// load.
namespace base_internal {
using WaitHook = void (*)(int64_t wait_nanos);
// Called by a thread that had to wait for a lock, once it holds it.
inline std::atomic<WaitHook> lock_wait_hook{nullptr};
// Called by a thread whose condition wait has ended.
inline std::atomic<WaitHook> cond_wait_hook{nullptr};

inline int64_t NanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Runs `lock` and reports the wait to the lock hook when one is set.
template <typename F>
inline void LockWaited(F&& lock) {
  WaitHook hook = lock_wait_hook.load(std::memory_order_relaxed);
  if (hook == nullptr) {
    lock();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  lock();
  hook(NanosSince(start));
}
}  // namespace base_internal

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    if (!mu_.try_lock()) base_internal::LockWaited([this] { mu_.lock(); });
  }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void AssertHeld() ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable used with Mutex; Wait requires the mutex held.
// Waits count as blocking for the profiler when its hook is set.
class CondVar {
 public:
  void Wait(Mutex* mu) REQUIRES(mu) {
    Timed([&] {
      std::unique_lock<std::mutex> lk(mu->native(), std::adopt_lock);
      cv_.wait(lk);
      lk.release();
      return true;
    });
  }
  // Returns false on time-out.
  template <typename Rep, typename Period>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    return Timed([&] {
      std::unique_lock<std::mutex> lk(mu->native(), std::adopt_lock);
      bool ok = cv_.wait_for(lk, d) == std::cv_status::no_timeout;
      lk.release();
      return ok;
    });
  }
  template <typename Clock, typename Dur>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Dur> t) REQUIRES(mu) {
    return Timed([&] {
      std::unique_lock<std::mutex> lk(mu->native(), std::adopt_lock);
      bool ok = cv_.wait_until(lk, t) == std::cv_status::no_timeout;
      lk.release();
      return ok;
    });
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  template <typename F>
  static bool Timed(F&& wait) {
    base_internal::WaitHook hook = base_internal::cond_wait_hook.load(std::memory_order_relaxed);
    if (hook == nullptr) return wait();
    const auto start = std::chrono::steady_clock::now();
    bool ok = wait();
    hook(base_internal::NanosSince(start));
    return ok;
  }

  std::condition_variable cv_;
};

class CAPABILITY("shared_mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() {
    if (!mu_.try_lock()) base_internal::LockWaited([this] { mu_.lock(); });
  }
  void Unlock() RELEASE() { mu_.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() {
    if (!mu_.try_lock_shared()) base_internal::LockWaited([this] { mu_.lock_shared(); });
  }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterLock() RELEASE() { mu_->Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* const mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderLock() RELEASE() { mu_->ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu_;
};

}  // namespace quarn

#endif  // QUARN_INTERNAL_BASE_MUTEX_H_
