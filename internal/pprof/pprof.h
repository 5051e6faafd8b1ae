// The process profiler. Profiles come out in the pprof format (a
// gzip-compressed profile.proto message, symbolised), which Google's pprof
// tool reads:
//
//   "cpu"           where the threads spend processor time: every thread has
//                   a profiling timer of its own CPU time (SIGPROF, 100 per
//                   second) whose handler records the interrupted stack;
//   "heap"          sampled C++ allocations (operator new, on average one per
//                   512 KiB) and which of them are still live;
//   "goroutine"     the current stack of every thread of the process;
//   "threadcreate"  where threads were created;
//   "block"         time spent waiting on quarn::CondVar (and the queues
//                   built on it), when a rate is set;
//   "mutex"         time spent waiting for a contended quarn::Mutex or
//                   quarn::SharedMutex, when a fraction is set.
//
// Stacks in signal handlers are walked by frame pointers (the build keeps
// them), so a frame of code built without them (libc, OpenSSL) may hide its
// caller. Profiling is process-wide: one CPU profile runs at a time.
#ifndef QUARN_INTERNAL_PPROF_PPROF_H_
#define QUARN_INTERNAL_PPROF_PPROF_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quarn::pprof {

// Receives an encoded profile.
using ProfileWriter = std::function<Error(std::span<const uint8_t> data)>;

// Starts the CPU profiler; the profile goes to `out` when it stops. Fails
// when a CPU profile is already running.
Error StartCPUProfile(ProfileWriter out);
// Stops the CPU profiler and writes its profile. After it returns no timer
// of the profiler is left, whatever the result; without a running profile
// it does nothing.
Error StopCPUProfile();
bool CPUProfileRunning();

// The current state of the profile `name` ("heap", "goroutine",
// "threadcreate", "block" or "mutex"), encoded.
Result<std::string> WriteProfile(std::string_view name);
// Whether `name` names one of those profiles.
bool IsProfile(std::string_view name);

// Records waits of at least `rate` nanoseconds, and shorter ones with a
// chance of wait / rate; 0 or less stops recording. What was recorded stays.
void SetBlockProfileRate(int64_t rate);
// Records one in `fraction` lock contentions; 0 stops recording. Returns
// the previous fraction; a negative value only reads it.
int SetMutexProfileFraction(int fraction);

}  // namespace quarn::pprof

#endif  // QUARN_INTERNAL_PPROF_PPROF_H_
