// The "block" and "mutex" profiles: the hooks of quarn::Mutex,
// quarn::SharedMutex and quarn::CondVar report each wait; sampled waits
// are counted per stack of the waiting thread, with their total delay.
#include <atomic>
#include <map>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/pprof/pprof.h"
#include "internal/pprof/profile.h"
#include "internal/pprof/runtime.h"

namespace quarn::pprof {

namespace internal {
namespace {

std::atomic<int64_t> g_block_rate{0};
std::atomic<int> g_mutex_fraction{0};

struct Events {
  Mutex mu;
  struct Sum {
    double count = 0;
    double delay = 0;
  };
  std::map<std::vector<uintptr_t>, Sum> stacks GUARDED_BY(mu);
};
Events& BlockEvents() {
  // Never destroyed, so a wait reported during exit still finds its table.
  static auto* e = new Events();
  return *e;
}
Events& MutexEvents() {
  static auto* e = new Events();
  return *e;
}

__attribute__((tls_model("initial-exec"))) constinit thread_local uint64_t t_rng = 0;

uint64_t Random() {
  // Zero is the one state the shifts below can't leave, so it marks an unseeded thread; the
  // variable's address makes the seeds of live threads differ.
  if (t_rng == 0) t_rng = reinterpret_cast<uintptr_t>(&t_rng) ^ 0x9E3779B97F4A7C15ull;
  t_rng ^= t_rng << 13;
  t_rng ^= t_rng >> 7;
  t_rng ^= t_rng << 17;
  return t_rng;
}

// Must stay a frame of its own, as must the hooks: the 2 passed to CaptureStack counts on both
// being there.
__attribute__((noinline)) void Record(Events& events, double weight, int64_t nanos) {
  uintptr_t pcs[kMaxFrames];
  // Leaves out Record and the hook.
  int n = CaptureStack(pcs, kMaxFrames, 2);
  MutexLock lock(&events.mu);
  Events::Sum& sum = events.stacks[std::vector<uintptr_t>(pcs, pcs + n)];
  sum.count += weight;
  sum.delay += weight * static_cast<double>(nanos);
}

__attribute__((noinline)) void OnLockWait(int64_t nanos) {
  ProfilerScope scope;
  if (!scope.entered()) return;
  const int fraction = g_mutex_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0) return;
  // One wait in fraction is kept and weighted by fraction: at 5, a kept wait counts as 5 waits and
  // adds five times its delay.
  if (fraction > 1 && Random() % static_cast<uint64_t>(fraction) != 0) return;
  Record(MutexEvents(), fraction, nanos);
}

__attribute__((noinline)) void OnCondWait(int64_t nanos) {
  ProfilerScope scope;
  if (!scope.entered()) return;
  const int64_t rate = g_block_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  // Keeps the division below from meeting zero.
  if (nanos <= 0) nanos = 1;
  double weight = 1;
  if (nanos < rate) {
    // Kept with chance nanos / rate, so it stands for rate / nanos waits.
    if (Random() % static_cast<uint64_t>(rate) >= static_cast<uint64_t>(nanos)) return;
    // At a rate of 1000, a wait of 250 ns is kept one time in four with weight 4, so it adds 4
    // waits and 1000 ns. Waits of at least the rate are all kept with weight 1.
    weight = static_cast<double>(rate) / static_cast<double>(nanos);
  }
  Record(BlockEvents(), weight, nanos);
}

Result<std::string> EventsProfile(Events& events, int64_t period) {
  ProfilerScope scope;
  ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, period);
  {
    MutexLock lock(&events.mu);
    for (const auto& [stack, sum] : events.stacks) {
      // Weights can be fractions, so the count is rounded to the nearest whole: 2.5 becomes 3. The
      // sums are not cleared, so each profile covers everything recorded so far.
      int64_t values[2] = {static_cast<int64_t>(sum.count + 0.5), static_cast<int64_t>(sum.delay)};
      b.Add(stack, values);
    }
  }
  b.SetTime(NowNanos(), 0);
  return b.Encode();
}

}  // namespace

Result<std::string> BlockProfile() { return EventsProfile(BlockEvents(), 1); }

Result<std::string> MutexProfile() {
  int fraction = g_mutex_fraction.load();
  // The sums are already scaled by the hook; the fraction is only reported as the period, with 1
  // standing in when sampling is off.
  return EventsProfile(MutexEvents(), fraction > 0 ? fraction : 1);
}

}  // namespace internal

void SetBlockProfileRate(int64_t rate) {
  // The rate is stored before the hook, so a newly set hook finds it in place; a hook still
  // running after a switch to 0 reads 0 and records nothing.
  internal::g_block_rate.store(rate > 0 ? rate : 0);
  base_internal::cond_wait_hook.store(rate > 0 ? internal::OnCondWait : nullptr);
}

int SetMutexProfileFraction(int fraction) {
  // A negative fraction only asks for the current value; 0 turns sampling off.
  if (fraction < 0) return internal::g_mutex_fraction.load();
  int previous = internal::g_mutex_fraction.exchange(fraction);
  base_internal::lock_wait_hook.store(fraction > 0 ? internal::OnLockWait : nullptr);
  return previous;
}

}  // namespace quarn::pprof
