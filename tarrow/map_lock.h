// MapLock is the reader/writer lock around the file mapping: every read
// transaction holds it shared for its whole life, and replacing the
// mapping holds it exclusively. Unlike std::shared_mutex it may be
// released on another thread than the one that took it (a snapshot stream
// ends its read transaction on the copying thread), and it prefers the
// writer: once a remap waits, new readers wait behind it instead of
// starving it.
#ifndef QUARN_TARROW_MAP_LOCK_H_
#define QUARN_TARROW_MAP_LOCK_H_

#include <atomic>
#include <cstdint>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace quarn::tarrow {

class CAPABILITY("mutex") MapLock {
 public:
  MapLock() = default;
  MapLock(const MapLock&) = delete;
  MapLock& operator=(const MapLock&) = delete;

  void ReaderLock() ACQUIRE_SHARED() {
    // Fast path: no writer holds or wants the lock.
    int64_t s = state_.fetch_add(1, std::memory_order_acquire);
    if ((s & kWriterBit) == 0) return;
    MutexLock l(&mu_);
    for (;;) {
      // Back out; a waiting writer may be counting on this reader.
      if (((state_.fetch_sub(1, std::memory_order_acq_rel) - 1) & kReaderMask) == 0) cv_.SignalAll();
      while (state_.load(std::memory_order_acquire) & kWriterBit) cv_.Wait(&mu_);
      s = state_.fetch_add(1, std::memory_order_acquire);
      if ((s & kWriterBit) == 0) return;
    }
  }

  void ReaderUnlock() RELEASE_SHARED() {
    int64_t s = state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((s & kWriterBit) != 0 && (s & kReaderMask) == 0) {
      // The last reader out wakes the waiting writer.
      MutexLock l(&mu_);
      cv_.SignalAll();
    }
  }

  void Lock() ACQUIRE() {
    writer_mu_.Lock();  // one writer at a time
    state_.fetch_or(kWriterBit, std::memory_order_acquire);
    MutexLock l(&mu_);
    while ((state_.load(std::memory_order_acquire) & kReaderMask) != 0) cv_.Wait(&mu_);
  }

  void Unlock() RELEASE() {
    {
      MutexLock l(&mu_);
      state_.fetch_and(~kWriterBit, std::memory_order_release);
      cv_.SignalAll();
    }
    writer_mu_.Unlock();
  }

 private:
  static constexpr int64_t kWriterBit = int64_t{1} << 62;
  static constexpr int64_t kReaderMask = kWriterBit - 1;

  // Reader count in the low bits, kWriterBit while a writer holds or waits.
  std::atomic<int64_t> state_{0};
  Mutex writer_mu_;
  Mutex mu_;
  CondVar cv_;
};

}  // namespace quarn::tarrow

#endif  // QUARN_TARROW_MAP_LOCK_H_
