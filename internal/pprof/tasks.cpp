// The "goroutine" profile: the current stack of every thread. Each other
// thread is asked for its stack with a SIGPROF sent to it alone; its
// handler walks the interrupted stack into the one request slot. A thread
// that does not answer within a short time (its signal blocked) is left out.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/pprof/profile.h"
#include "internal/pprof/runtime.h"

namespace quarn::pprof::internal {

namespace {

constexpr auto kAnswerTime = std::chrono::milliseconds(200);

// The request slot: asked (1) by the requester, taken (2) by the handler
// of thread `tid`, answered (3) when the stack is in.
struct Request {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{0};
  int n = 0;
  uintptr_t pcs[kMaxFrames];
};
Request g_request;

Mutex& RequestMu() {
  static auto* mu = new Mutex();
  return *mu;
}

}  // namespace

bool OnStackRequest(const siginfo_t* info, const void* ucontext) {
  if (info->si_code != SI_TKILL || info->si_pid != ::getpid()) return false;
  if (g_request.tid.load() != CurrentTid()) return true;
  int expected = 1;
  if (!g_request.state.compare_exchange_strong(expected, 2)) return true;
  g_request.n = WalkFrames(ucontext, g_request.pcs, kMaxFrames);
  g_request.state.store(3);
  return true;
}

Result<std::string> TasksProfile() {
  ProfilerScope scope;
  RefreshTextRanges();
  InstallSignalHandler();
  ProfileBuilder b({{"goroutine", "count"}}, {"goroutine", "count"}, 1);
  const int64_t one = 1;
  const pid_t self = CurrentTid();
  MutexLock lock(&RequestMu());
  for (pid_t tid : ThreadIds()) {
    if (tid == self) {
      uintptr_t pcs[kMaxFrames];
      int n = CaptureStack(pcs, kMaxFrames, 0);
      b.Add(std::span<const uintptr_t>(pcs, n), std::span<const int64_t>(&one, 1));
      continue;
    }
    g_request.n = 0;
    g_request.tid.store(tid);
    g_request.state.store(1);
    if (::syscall(SYS_tgkill, ::getpid(), tid, SIGPROF) != 0) {
      g_request.state.store(0);
      g_request.tid.store(0);
      continue;
    }
    auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    bool answered = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (g_request.state.load() == 3) {
        answered = true;
        break;
      }
      std::this_thread::yield();
    }
    if (!answered) {
      // Withdraw the request; a handler that took it already finishes soon.
      int expected = 1;
      if (!g_request.state.compare_exchange_strong(expected, 0)) {
        while (g_request.state.load() != 3) std::this_thread::yield();
        answered = true;
      }
    }
    g_request.tid.store(0);
    if (answered) {
      b.Add(std::span<const uintptr_t>(g_request.pcs, g_request.n), std::span<const int64_t>(&one, 1),
            /*first_is_pc=*/true);
    }
    g_request.state.store(0);
  }
  b.SetTime(NowNanos(), 0);
  return b.Encode();
}

}  // namespace quarn::pprof::internal
