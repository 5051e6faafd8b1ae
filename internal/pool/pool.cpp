/*
 * Hands out byte buffers and takes them back for reuse. Get and Put both choose a free list
 * through Bucket, Get by the requested size and Put by the capacity. Class lists give back the
 * newest buffer first, while the large list works as a queue. Each list has its own lock, and new
 * buffers are allocated outside it.
 */
#include "internal/pool/pool.h"

namespace quarn::pool {

namespace {

BufferPtr NewBuffer(size_t n) {
  auto b = std::make_unique<Buffer>();
  b->reserve(n);
  b->resize(n);
  return b;
}

}  // namespace

int Bucket(int64_t n) {
  if (n <= 0) return -1;
  for (int c = 0; c < 5; ++c) {
    if (static_cast<uint64_t>(n) <= Pool::kClassSizes[c]) return c;
  }
  return -1;
}

BufferPtr Pool::Get(int64_t n) {
  int c = Bucket(n);
  if (c >= 0) {
    ClassPool& cp = classes_[c];
    {
      MutexLock lock(&cp.mu);
      if (!cp.free.empty()) {
        BufferPtr b = std::move(cp.free.back());
        cp.free.pop_back();
        return b;
      }
    }
    return NewBuffer(kClassSizes[c]);
  }
  // Sizes of 0 and less also come here, since Bucket gives them -1.
  size_t want = n > 0 ? static_cast<size_t>(n) : 0;
  BufferPtr big;
  {
    MutexLock lock(&large_mu_);
    if (!large_.empty()) {
      big = std::move(large_.front());
      large_.pop_front();
    }
  }
  if (!big) return NewBuffer(want);
  // The buffer that is too small is freed on return, not put back, and the count starts afresh for
  // the next one.
  if (big->capacity() < want) {
    oversize_.store(0, std::memory_order_relaxed);
    return NewBuffer(want);
  }
  // With a 4 MiB buffer and requests of 1 MiB, 25 are served from it and the 26th gets a new
  // buffer.
  if (n > 0 && big->capacity() > 2 * want) {
    // A big buffer may serve much smaller requests only so often before it
    // is dropped in favour of one that fits.
    uint32_t uses = oversize_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (uses > kMaxOversizeUses) {
      oversize_.store(0, std::memory_order_relaxed);
      return NewBuffer(want);
    }
  }
  return big;
}

void Pool::Put(BufferPtr b) {
  if (!b) return;
  size_t cap = b->capacity();
  if (cap == 0 || cap > kMaxKeptCapacity) return;
  int c = Bucket(static_cast<int64_t>(cap));
  if (c < 0) {
    MutexLock lock(&large_mu_);
    if (large_.size() < kLargeListSize) large_.push_back(std::move(b));
    return;
  }
  ClassPool& cp = classes_[c];
  MutexLock lock(&cp.mu);
  if (cp.free.size() < kMaxPerClass) cp.free.push_back(std::move(b));
}

size_t Pool::LargeCount() {
  MutexLock lock(&large_mu_);
  return large_.size();
}

Pool& Default() {
  static Pool* p = new Pool();  // never destroyed: buffers may come back at exit
  return *p;
}

}  // namespace quarn::pool
