// Pieces the profiles share: stack capture, the per-thread state the signal
// handler reads, the thread start hook and the profiles' encoders.
#ifndef QUARN_INTERNAL_PPROF_RUNTIME_H_
#define QUARN_INTERNAL_PPROF_RUNTIME_H_

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace quarn::pprof::internal {

constexpr int kMaxFrames = 64;

// Per-thread state, in static TLS so that a signal handler may read it.
struct ThreadState {
  uintptr_t stack_lo;  // the thread's stack, when known
  uintptr_t stack_hi;
  pid_t tid;
  bool in_profiler;  // inside the profiler's own code: its hooks stand aside
};
ThreadState& Self();

// Marks the calling thread as inside the profiler for the scope's life, so
// that the allocations and locks of the profiler itself are not profiled.
// `entered` is false when the thread already was inside.
class ProfilerScope {
 public:
  ProfilerScope() : entered_(!Self().in_profiler) { Self().in_profiler = true; }
  ~ProfilerScope() {
    if (entered_) Self().in_profiler = false;
  }
  ProfilerScope(const ProfilerScope&) = delete;
  ProfilerScope& operator=(const ProfilerScope&) = delete;
  bool entered() const { return entered_; }

 private:
  const bool entered_;
};

// The calling thread's stack by the unwinder of the debug information,
// innermost first, without this call and `skip` more frames. Not for
// signal handlers.
int CaptureStack(uintptr_t* pcs, int max, int skip);
// The stack of an interrupted context by its frame pointers, innermost
// first, the interrupted instruction first. Async-signal-safe: it reads
// nothing outside the thread's known stack.
int WalkFrames(const void* ucontext, uintptr_t* pcs, int max);
// Reads which address ranges hold code, for WalkFrames to tell return
// addresses from data. Not for signal handlers.
void RefreshTextRanges();

// The thread IDs of the process.
std::vector<pid_t> ThreadIds();
pid_t CurrentTid();

// The one SIGPROF handler (CPU samples and stack requests), installed once
// and kept: a late timer signal must never meet the default action, which
// ends the process.
void InstallSignalHandler();
// The stack-request half of the handler; true when the signal was one.
bool OnStackRequest(const siginfo_t* info, const void* ucontext);

// Called on every new thread before its function runs.
void CpuOnThreadStart();

Result<std::string> HeapProfile();
Result<std::string> TasksProfile();
Result<std::string> ThreadCreateProfile();
Result<std::string> BlockProfile();
Result<std::string> MutexProfile();

int64_t NowNanos();

}  // namespace quarn::pprof::internal

#endif  // QUARN_INTERNAL_PPROF_RUNTIME_H_
