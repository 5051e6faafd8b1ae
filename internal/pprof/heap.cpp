// The heap profile: the program's operator new and delete are ours. An
// allocation is sampled on average once per 512 KiB allocated (a per-thread
// countdown drawn from an exponential distribution, so every byte has the
// same chance); a sampled block's stack is counted and the block is
// remembered until freed, which gives the in-use figures. A delete looks at
// one byte of a small counting filter first, so freeing an unsampled block
// costs a load. Memory of the C library's malloc (OpenSSL, nghttp2, zlib)
// is not seen.
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>

#include "internal/base/mutex.h"
#include "internal/pprof/profile.h"
#include "internal/pprof/runtime.h"

namespace quarn::pprof::internal {

namespace {

constexpr int64_t kSampleRate = 512 * 1024;
constexpr size_t kFilterBits = 20;

// The profiler's own tables take their memory from malloc, never from the
// operator new they watch.
template <typename T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <typename U>
  MallocAllocator(const MallocAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  bool operator==(const MallocAllocator&) const { return true; }
};

using Stack = std::vector<uintptr_t, MallocAllocator<uintptr_t>>;

struct Bucket {
  int64_t allocs = 0, alloc_bytes = 0, frees = 0, free_bytes = 0;
};

struct Live {
  const Stack* stack;
  size_t size;
};

struct Heap {
  Mutex mu;
  std::map<Stack, Bucket, std::less<Stack>, MallocAllocator<std::pair<const Stack, Bucket>>> buckets GUARDED_BY(mu);
  std::unordered_map<uintptr_t, Live, std::hash<uintptr_t>, std::equal_to<uintptr_t>,
                     MallocAllocator<std::pair<const uintptr_t, Live>>>
      live GUARDED_BY(mu);
};

Heap* TheHeap() {
  static Heap* heap = [] {
    void* p = std::malloc(sizeof(Heap));
    return p == nullptr ? nullptr : new (p) Heap();
  }();
  return heap;
}

// A child made by fork while another thread held the heap lock would wait
// for it for ever at its first sampled allocation: fork takes the lock
// first.
void LockForFork() NO_THREAD_SAFETY_ANALYSIS {
  if (Heap* heap = TheHeap()) heap->mu.Lock();
}
void UnlockAfterFork() NO_THREAD_SAFETY_ANALYSIS {
  if (Heap* heap = TheHeap()) heap->mu.Unlock();
}
[[maybe_unused]] const int fork_handlers = pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);

// How many sampled blocks live per filter slot; a slot that overflows
// stays full.
std::atomic<uint8_t> g_filter[size_t{1} << kFilterBits];

size_t FilterSlot(const void* p) {
  uint64_t x = reinterpret_cast<uintptr_t>(p);
  x *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(x >> (64 - kFilterBits));
}

struct SampleState {
  int64_t left;  // bytes until the next sample
  uint64_t rng;
};
__attribute__((tls_model("initial-exec"))) constinit thread_local SampleState t_sample{0, 0};

int64_t NextSampleDistance() {
  SampleState& s = t_sample;
  if (s.rng == 0) s.rng = reinterpret_cast<uintptr_t>(&s) ^ 0x2545F4914F6CDD1Dull;
  s.rng ^= s.rng << 13;
  s.rng ^= s.rng >> 7;
  s.rng ^= s.rng << 17;
  double u = (static_cast<double>(s.rng >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
  return static_cast<int64_t>(-std::log(u) * kSampleRate) + 1;
}

__attribute__((noinline)) void Sample(void* p, size_t size) {
  t_sample.left = NextSampleDistance();
  ProfilerScope scope;
  if (!scope.entered()) return;
  Heap* heap = TheHeap();
  if (heap == nullptr) return;
  uintptr_t pcs[kMaxFrames];
  // Leaves out Sample; operator new stays on top.
  int n = CaptureStack(pcs, kMaxFrames, 1);
  try {
    MutexLock lock(&heap->mu);
    auto it = heap->buckets.try_emplace(Stack(pcs, pcs + n)).first;
    it->second.allocs++;
    it->second.alloc_bytes += static_cast<int64_t>(size);
    heap->live[reinterpret_cast<uintptr_t>(p)] = Live{&it->first, size};
    std::atomic<uint8_t>& slot = g_filter[FilterSlot(p)];
    uint8_t v = slot.load(std::memory_order_relaxed);
    if (v != 255) slot.store(static_cast<uint8_t>(v + 1), std::memory_order_relaxed);
  } catch (const std::bad_alloc&) {
    // The sample is lost; the allocation stands.
  }
}

inline void OnAlloc(void* p, size_t size) {
  SampleState& s = t_sample;
  s.left -= static_cast<int64_t>(size);
  if (s.left <= 0) [[unlikely]] Sample(p, size);
}

__attribute__((noinline)) void OnSampledFree(void* p) {
  ProfilerScope scope;
  if (!scope.entered()) return;
  Heap* heap = TheHeap();
  if (heap == nullptr) return;
  MutexLock lock(&heap->mu);
  auto it = heap->live.find(reinterpret_cast<uintptr_t>(p));
  if (it == heap->live.end()) return;
  auto b = heap->buckets.find(*it->second.stack);
  if (b != heap->buckets.end()) {
    b->second.frees++;
    b->second.free_bytes += static_cast<int64_t>(it->second.size);
  }
  heap->live.erase(it);
  std::atomic<uint8_t>& slot = g_filter[FilterSlot(p)];
  uint8_t v = slot.load(std::memory_order_relaxed);
  if (v != 0 && v != 255) slot.store(static_cast<uint8_t>(v - 1), std::memory_order_relaxed);
}

inline void OnFree(void* p) {
  if (p == nullptr) return;
  if (g_filter[FilterSlot(p)].load(std::memory_order_relaxed) == 0) [[likely]] return;
  OnSampledFree(p);
}

void* Allocate(size_t size, size_t align, bool nothrow) {
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (align <= alignof(std::max_align_t)) {
      p = std::malloc(size);
    } else if (posix_memalign(&p, align, size) != 0) {
      p = nullptr;
    }
    if (p != nullptr) {
      OnAlloc(p, size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    if (nothrow) {
      try {
        handler();
      } catch (...) {
        return nullptr;
      }
    } else {
      handler();
    }
  }
}

void Free(void* p) {
  OnFree(p);
  std::free(p);
}

}  // namespace

Result<std::string> HeapProfile() {
  ProfilerScope scope;
  ProfileBuilder b({{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}},
                   {"space", "bytes"}, kSampleRate);
  std::vector<std::pair<std::vector<uintptr_t>, Bucket>> copy;
  if (Heap* heap = TheHeap()) {
    MutexLock lock(&heap->mu);
    for (const auto& [stack, bucket] : heap->buckets) {
      copy.emplace_back(std::vector<uintptr_t>(stack.begin(), stack.end()), bucket);
    }
  }
  for (const auto& [stack, bk] : copy) {
    // A block of average size s is sampled with probability 1 - e^(-s/rate):
    // scale the counts back to the allocations they stand for.
    auto scaled = [](int64_t count, int64_t bytes, int64_t out[2]) {
      if (count == 0) {
        out[0] = out[1] = 0;
        return;
      }
      double avg = static_cast<double>(bytes) / static_cast<double>(count);
      double scale = 1.0 / (1.0 - std::exp(-avg / static_cast<double>(kSampleRate)));
      out[0] = static_cast<int64_t>(static_cast<double>(count) * scale);
      out[1] = static_cast<int64_t>(static_cast<double>(bytes) * scale);
    };
    int64_t alloc[2], inuse[2];
    scaled(bk.allocs, bk.alloc_bytes, alloc);
    scaled(bk.allocs - bk.frees, bk.alloc_bytes - bk.free_bytes, inuse);
    int64_t values[4] = {alloc[0], alloc[1], inuse[0], inuse[1]};
    b.Add(stack, values);
  }
  b.SetTime(NowNanos(), 0);
  return b.Encode();
}

}  // namespace quarn::pprof::internal

namespace in = quarn::pprof::internal;

// The program's allocation functions, every form.
void* operator new(size_t n) { return in::Allocate(n, 0, false); }
void* operator new[](size_t n) { return in::Allocate(n, 0, false); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return in::Allocate(n, 0, true); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return in::Allocate(n, 0, true); }
void* operator new(size_t n, std::align_val_t a) { return in::Allocate(n, static_cast<size_t>(a), false); }
void* operator new[](size_t n, std::align_val_t a) { return in::Allocate(n, static_cast<size_t>(a), false); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return in::Allocate(n, static_cast<size_t>(a), true);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return in::Allocate(n, static_cast<size_t>(a), true);
}
void operator delete(void* p) noexcept { in::Free(p); }
void operator delete[](void* p) noexcept { in::Free(p); }
void operator delete(void* p, size_t) noexcept { in::Free(p); }
void operator delete[](void* p, size_t) noexcept { in::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { in::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { in::Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { in::Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { in::Free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { in::Free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { in::Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { in::Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { in::Free(p); }
