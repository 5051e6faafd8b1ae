#include "kms/internal/pool/pool.h"

namespace quarn::kms::pool {
namespace {

// The pool is a cache: beyond this many free buffers a class drops the
// extra ones (the big class holds fewer, they weigh 1 MiB each).
constexpr size_t kMaxFree[5] = {256, 256, 128, 64, 16};

}  // namespace

int ClassOf(int64_t n) {
  if (n <= 128) return 0;
  if (n <= 1024) return 1;
  if (n <= 8192) return 2;
  if (n <= 65536) return 3;
  if (n <= 1048576) return 4;
  return -1;
}

BufferPtr Pool::Get(int64_t n) {
  if (n < 0) n = 0;
  const int cls = ClassOf(n);
  if (cls < 0) return std::make_unique<Buffer>(static_cast<size_t>(n));
  BufferPtr b;
  {
    FreeSet& set = classes_[cls];
    MutexLock lock(&set.mu);
    if (!set.free.empty()) {
      b = std::move(set.free.back());
      set.free.pop_back();
    }
  }
  if (b == nullptr) {
    b = std::make_unique<Buffer>();
    b->reserve(kClassSizes[cls]);
  }
  // Within the capacity, so no reallocation.
  b->resize(static_cast<size_t>(n));
  return b;
}

void Pool::Put(BufferPtr b) {
  if (b == nullptr || b->capacity() == 0) return;
  const size_t cap = b->capacity();
  const int cls = ClassOf(static_cast<int64_t>(cap));
  if (cls < 0 || kClassSizes[cls] != cap) return;
  FreeSet& set = classes_[cls];
  MutexLock lock(&set.mu);
  if (set.free.size() < kMaxFree[cls]) set.free.push_back(std::move(b));
}

size_t Pool::FreeCount(int cls) {
  FreeSet& set = classes_[cls];
  MutexLock lock(&set.mu);
  return set.free.size();
}

Pool& Default() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace quarn::kms::pool
