// Stack capture: the debug-information unwinder outside signal handlers,
// and a frame-pointer walk inside them.
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "internal/pprof/runtime.h"
#include "internal/sys/stack.h"

namespace quarn::pprof::internal {

__attribute__((noinline)) int CaptureStack(uintptr_t* pcs, int max, int skip) {
  // sys::CaptureStack leaves out its caller's frame too.
  int n = sys::CaptureStack(pcs, max, skip);
  // The unwinder ends some stacks with an address of all ones.
  while (n > 0 && (pcs[n - 1] == ~uintptr_t{0} || pcs[n - 1] == 0)) n--;
  return n;
}

namespace {

// The executable mappings, to tell a return address from data. Written
// outside signal handlers; a handler that meets a half-made table only
// judges a frame wrongly, as it reads nothing through it.
constexpr int kMaxRanges = 256;
std::atomic<uintptr_t> g_text_lo[kMaxRanges];
std::atomic<uintptr_t> g_text_hi[kMaxRanges];
std::atomic<int> g_text_n{0};

bool IsText(uintptr_t addr) {
  const int n = g_text_n.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) {
    if (addr >= g_text_lo[i].load(std::memory_order_relaxed) && addr < g_text_hi[i].load(std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// The walk reads words of a stack that another function owns, on purpose
// and within the stack's bounds: AddressSanitizer must not take those for
// reads out of scope.
#define QUARN_STACK_READER __attribute__((no_sanitize("address")))

// Walks the frame-pointer chain from `fp`, each frame above `lo` and
// below `hi`, appending return addresses.
QUARN_STACK_READER void Chain(uintptr_t fp, uintptr_t lo, uintptr_t hi, uintptr_t* pcs, int max, int* n) {
  while (*n < max) {
    if (fp < lo || fp > hi - 2 * sizeof(uintptr_t) || (fp & (sizeof(uintptr_t) - 1)) != 0) return;
    const auto* frame = reinterpret_cast<const uintptr_t*>(fp);
    const uintptr_t next = frame[0];
    const uintptr_t ret = frame[1];
    if (!IsText(ret)) return;
    pcs[(*n)++] = ret;
    if (next <= fp) return;
    lo = fp + 2 * sizeof(uintptr_t);
    fp = next;
  }
}

// Whether `fp` starts a chain of at least two frames with return
// addresses in code.
QUARN_STACK_READER bool LooksLikeFrame(uintptr_t fp, uintptr_t lo, uintptr_t hi) {
  uintptr_t pcs[2];
  int n = 0;
  Chain(fp, lo, hi, pcs, 2, &n);
  return n == 2;
}

}  // namespace

void RefreshTextRanges() {
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return;
  char line[4096];
  int n = 0;
  while (n < kMaxRanges && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long lo, hi;
    char perms[8] = {0};
    if (std::sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) != 3 || std::strchr(perms, 'x') == nullptr) continue;
    g_text_lo[n].store(lo, std::memory_order_relaxed);
    g_text_hi[n].store(hi, std::memory_order_relaxed);
    n++;
  }
  std::fclose(f);
  g_text_n.store(n, std::memory_order_release);
}

QUARN_STACK_READER int WalkFrames(const void* ucontext, uintptr_t* pcs, int max) {
  if (max <= 0) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  const uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const uintptr_t fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  const uintptr_t sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  const ThreadState& self = Self();
  int n = 0;
  pcs[n++] = pc;
  // Only a stack whose bounds are known is walked, and every read stays
  // inside it, so none can fault.
  const uintptr_t hi = self.stack_hi;
  if (hi == 0 || sp < self.stack_lo || sp >= hi) return n;
  Chain(fp, sp, hi, pcs, max, &n);
  if (n > 1) return n;
  // Interrupted in code built without frame pointers (the C library, say),
  // whose rbp holds anything: the library saved our caller's frame pointer
  // on the stack, so look for the nearest word that starts a sound chain,
  // and for the return address into our code just above it.
  const uintptr_t end = std::min(hi, sp + 16 * 1024);
  for (uintptr_t a = sp; a + sizeof(uintptr_t) <= end; a += sizeof(uintptr_t)) {
    const uintptr_t v = *reinterpret_cast<const uintptr_t*>(a);
    if (v <= a || v >= hi || !LooksLikeFrame(v, a, hi)) continue;
    for (uintptr_t b = a + sizeof(uintptr_t); b < std::min(end, a + 8 * sizeof(uintptr_t)); b += sizeof(uintptr_t)) {
      const uintptr_t r = *reinterpret_cast<const uintptr_t*>(b);
      if (IsText(r)) {
        pcs[n++] = r;
        break;
      }
    }
    Chain(v, a, hi, pcs, max, &n);
    break;
  }
  return n;
}

int64_t NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace quarn::pprof::internal
