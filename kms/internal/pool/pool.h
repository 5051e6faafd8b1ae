// The API client's own byte-buffer pool, for reading reply bodies: five
// size classes (128 B, 1 KiB, 8 KiB, 64 KiB, 1 MiB); anything larger is
// made for the one use and never kept.
//
//   kms::pool::ScopedBuffer buf(n);  // buf->size() == n, capacity >= n
//   ReadFull(body, *buf);
#ifndef QUARN_KMS_INTERNAL_POOL_POOL_H_
#define QUARN_KMS_INTERNAL_POOL_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace quarn::kms::pool {

using Buffer = std::vector<uint8_t>;
using BufferPtr = std::unique_ptr<Buffer>;

inline constexpr size_t kClassSizes[5] = {128, 1024, 8192, 65536, 1048576};

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A buffer of size n whose capacity is that of n's class (exactly n above
  // 1 MiB). A reused buffer keeps whatever bytes it held. Never fails.
  BufferPtr Get(int64_t n);
  // Gives a buffer back. Only a buffer whose capacity is exactly a class
  // size is kept, so that Get never hands out less than its class promises;
  // anything else (nullptr, empty, grown, oversized) is dropped.
  void Put(BufferPtr b);

  // For tests: buffers waiting in a class.
  size_t FreeCount(int cls);

 private:
  struct FreeSet {
    Mutex mu;
    std::vector<BufferPtr> free GUARDED_BY(mu);
  };
  FreeSet classes_[5];
};

// The class of a size, 0 to 4, or -1 above 1 MiB.
int ClassOf(int64_t n);

// The API client's pool.
Pool& Default();
inline BufferPtr Get(int64_t n) { return Default().Get(n); }
inline void Put(BufferPtr b) { Default().Put(std::move(b)); }

// A buffer of the default pool, given back on every way out of the scope.
class ScopedBuffer {
 public:
  explicit ScopedBuffer(int64_t n) : b_(Get(n)) {}
  ~ScopedBuffer() { Put(std::move(b_)); }
  ScopedBuffer(const ScopedBuffer&) = delete;
  ScopedBuffer& operator=(const ScopedBuffer&) = delete;

  Buffer& operator*() { return *b_; }
  Buffer* operator->() { return b_.get(); }
  Buffer* get() { return b_.get(); }

 private:
  BufferPtr b_;
};

}  // namespace quarn::kms::pool

#endif  // QUARN_KMS_INTERNAL_POOL_POOL_H_
