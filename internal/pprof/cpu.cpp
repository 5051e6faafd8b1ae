// The CPU profiler. Each thread gets a POSIX timer on its own CPU-time
// clock that sends it SIGPROF every 10 ms of its processor time; the
// handler walks the interrupted stack into a lock-free ring, and a
// collector thread folds the ring into counts per stack. Timers of threads
// that exist at start are made for their clocks from here; threads started
// later arm their own from the start trampoline.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <sched.h>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/pprof/pprof.h"
#include "internal/pprof/profile.h"
#include "internal/pprof/runtime.h"

namespace quarn::pprof {

namespace internal {
namespace {

constexpr int kHz = 100;
constexpr int64_t kPeriodNanos = 1000000000 / kHz;
constexpr size_t kSlots = 4096;

struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being written, 2 full
  int n = 0;
  uintptr_t pcs[kMaxFrames];
};

// Shared with the signal handler: plain atomics and memory that, once
// made, is never freed.
std::atomic<Slot*> g_ring{nullptr};
std::atomic<uint64_t> g_head{0};
std::atomic<bool> g_cpu_on{false};
std::atomic<int> g_in_handler{0};
std::atomic<int64_t> g_lost{0};

void RecordSample(const void* ucontext) {
  Slot* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) return;
  Slot& s = ring[g_head.fetch_add(1, std::memory_order_relaxed) % kSlots];
  int expected = 0;
  if (!s.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    g_lost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  s.n = WalkFrames(ucontext, s.pcs, kMaxFrames);
  s.state.store(2, std::memory_order_release);
}

void OnSignal(int, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (info->si_code == SI_TIMER) {
    if (g_cpu_on.load()) RecordSample(ucontext);
  } else {
    OnStackRequest(info, ucontext);
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

// The CPU clock of thread `tid` of this process (the kernel's encoding of a
// per-thread scheduler clock).
clockid_t ThreadCpuClock(pid_t tid) {
  return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
}

bool ArmTimer(pid_t tid, timer_t* timer) {
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = SIGPROF;
  sev._sigev_un._tid = tid;
  if (timer_create(ThreadCpuClock(tid), &sev, timer) != 0) return false;
  itimerspec its{};
  its.it_interval.tv_nsec = kPeriodNanos;
  its.it_value.tv_nsec = kPeriodNanos;
  if (timer_settime(*timer, 0, &its, nullptr) != 0) {
    timer_delete(*timer);
    return false;
  }
  return true;
}

struct Cpu {
  // Held by a whole start or stop: one run at a time, and a stop never
  // meets a half-made start.
  Mutex mu;
  bool running GUARDED_BY(mu) = false;
  ProfileWriter out GUARDED_BY(mu);
  int64_t started GUARDED_BY(mu) = 0;
  std::thread collector GUARDED_BY(mu);

  // The timers; also taken by starting threads, never while joining.
  Mutex timers_mu;
  std::map<pid_t, timer_t> timers GUARDED_BY(timers_mu);

  Mutex data_mu;
  CondVar wake;
  bool stop GUARDED_BY(data_mu) = false;
  std::map<std::vector<uintptr_t>, int64_t> samples GUARDED_BY(data_mu);
};

Cpu& TheCpu() {
  static auto* cpu = new Cpu();
  return *cpu;
}

void Drain(Cpu& c) REQUIRES(c.data_mu) {
  Slot* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) return;
  for (size_t i = 0; i < kSlots; i++) {
    Slot& s = ring[i];
    if (s.state.load(std::memory_order_acquire) != 2) continue;
    c.samples[std::vector<uintptr_t>(s.pcs, s.pcs + s.n)]++;
    s.state.store(0, std::memory_order_release);
  }
}

void Collect(Cpu* c) {
  ProfilerScope scope;
  MutexLock lock(&c->data_mu);
  while (!c->stop) {
    c->wake.WaitFor(&c->data_mu, std::chrono::milliseconds(100));
    Drain(*c);
  }
}

}  // namespace

void InstallSignalHandler() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPROF, &sa, nullptr) == 0;
  }();
  (void)installed;
}

void CpuOnThreadStart() {
  if (!g_cpu_on.load()) return;
  ProfilerScope scope;
  Cpu& c = TheCpu();
  MutexLock lock(&c.timers_mu);
  if (!g_cpu_on.load()) return;
  pid_t tid = CurrentTid();
  if (c.timers.count(tid)) return;
  timer_t t;
  if (ArmTimer(tid, &t)) c.timers[tid] = t;
}

}  // namespace internal

using internal::Cpu;
using internal::TheCpu;

Error StartCPUProfile(ProfileWriter out) {
  internal::ProfilerScope scope;
  Cpu& c = TheCpu();
  MutexLock lock(&c.mu);
  if (c.running) return Error::New("cpu profiling already in use");
  internal::RefreshTextRanges();
  internal::InstallSignalHandler();
  if (internal::g_ring.load() == nullptr) internal::g_ring.store(new internal::Slot[internal::kSlots]);
  internal::Slot* ring = internal::g_ring.load();
  for (size_t i = 0; i < internal::kSlots; i++) ring[i].state.store(0);
  internal::g_lost.store(0);
  {
    MutexLock d(&c.data_mu);
    c.samples.clear();
    c.stop = false;
  }
  {
    MutexLock t(&c.timers_mu);
    internal::g_cpu_on.store(true);
    for (pid_t tid : internal::ThreadIds()) {
      if (c.timers.count(tid)) continue;
      timer_t timer;
      if (internal::ArmTimer(tid, &timer)) c.timers[tid] = timer;
    }
    if (c.timers.empty()) {
      internal::g_cpu_on.store(false);
      return Error::FromErrno("pprof: cpu profile timers", "", errno);
    }
  }
  c.running = true;
  c.out = std::move(out);
  c.started = internal::NowNanos();
  c.collector = std::thread(internal::Collect, &c);
  return Error();
}

Error StopCPUProfile() {
  internal::ProfilerScope scope;
  Cpu& c = TheCpu();
  MutexLock lock(&c.mu);
  if (!c.running) return Error();
  {
    MutexLock t(&c.timers_mu);
    internal::g_cpu_on.store(false);
    for (auto& [tid, timer] : c.timers) timer_delete(timer);
    c.timers.clear();
  }
  // A handler that saw the profiler on is still writing its sample.
  while (internal::g_in_handler.load() != 0) sched_yield();
  {
    MutexLock d(&c.data_mu);
    c.stop = true;
    c.wake.SignalAll();
  }
  c.collector.join();
  c.running = false;
  ProfileWriter out = std::move(c.out);
  c.out = nullptr;
  const int64_t started = c.started;
  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"}, internal::kPeriodNanos);
  {
    MutexLock d(&c.data_mu);
    internal::Drain(c);
    for (const auto& [stack, n] : c.samples) {
      int64_t values[2] = {n, n * internal::kPeriodNanos};
      b.Add(stack, values, /*first_is_pc=*/true);
    }
    c.samples.clear();
  }
  const int64_t now = internal::NowNanos();
  b.SetTime(started, now - started);
  QUARN_ASSIGN_OR_RETURN(std::string data, b.Encode());
  if (!out) return Error();
  return out(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

bool CPUProfileRunning() {
  Cpu& c = TheCpu();
  MutexLock lock(&c.mu);
  return c.running;
}

}  // namespace quarn::pprof
