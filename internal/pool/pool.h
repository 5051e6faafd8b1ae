// Recycled byte buffers for the server's hot paths (request bodies, reply
// encoding, listings, log output), in five size classes from 128 bytes to
// 512 KiB plus a short list of large buffers.
//
//   pool::ScopedBuffer buf(pool::Get(n));
//   buf->clear();
//   buf->insert(buf->end(), data, data + len);
//
// A buffer taken from a class keeps the length its last user left: callers
// set the length they need before use and append rather than index beyond
// the capacity (a grown buffer is filed by its new capacity, so a class may
// hold smaller buffers than its size).
#ifndef QUARN_INTERNAL_POOL_POOL_H_
#define QUARN_INTERNAL_POOL_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "internal/base/mutex.h"

namespace quarn::pool {

using Buffer = std::vector<uint8_t>;
using BufferPtr = std::unique_ptr<Buffer>;

class Pool {
 public:
  static constexpr size_t kClassSizes[5] = {128, 1024, 8192, 65536, 524288};
  static constexpr size_t kLargeListSize = 25;
  static constexpr size_t kMaxKeptCapacity = 8388608;  // 8 MiB
  static constexpr uint32_t kMaxOversizeUses = 25;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A buffer whose capacity is normally at least n (n is never negative).
  BufferPtr Get(int64_t n);
  // Gives a buffer back; the caller must not touch it afterwards.
  void Put(BufferPtr b);

  // For tests: the number of buffers waiting in the large list.
  size_t LargeCount();

 private:
  // Keeps at most this many buffers per class; beyond it they are dropped
  // (a cache, not a reservoir).
  static constexpr size_t kMaxPerClass = 256;

  struct ClassPool {
    Mutex mu;
    std::vector<BufferPtr> free GUARDED_BY(mu);
  };

  ClassPool classes_[5];
  Mutex large_mu_;
  std::deque<BufferPtr> large_ GUARDED_BY(large_mu_);
  std::atomic<uint32_t> oversize_{0};
};

// The class of a size: 0 to 4, or -1 for large (above 524288, or 0 and less).
int Bucket(int64_t n);

// The process-wide pool.
Pool& Default();
inline BufferPtr Get(int64_t n) { return Default().Get(n); }
inline void Put(BufferPtr b) { Default().Put(std::move(b)); }

// Takes a buffer and gives it back to the process-wide pool on every way out.
class ScopedBuffer {
 public:
  explicit ScopedBuffer(BufferPtr b) : b_(std::move(b)) {}
  explicit ScopedBuffer(int64_t n) : b_(Get(n)) {}
  ~ScopedBuffer() { Put(std::move(b_)); }
  ScopedBuffer(const ScopedBuffer&) = delete;
  ScopedBuffer& operator=(const ScopedBuffer&) = delete;

  Buffer* get() { return b_.get(); }
  Buffer& operator*() { return *b_; }
  Buffer* operator->() { return b_.get(); }

 private:
  BufferPtr b_;
};

}  // namespace quarn::pool

#endif  // QUARN_INTERNAL_POOL_POOL_H_
