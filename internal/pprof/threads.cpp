// Thread bookkeeping: every thread made with pthread_create (std::thread,
// Asio, OpenSSL) starts through a trampoline of ours, which records where
// its stack lies (for the signal-safe stack walk), arms its CPU timer while
// a CPU profile runs, and counts the creating stack for "threadcreate".
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "internal/base/mutex.h"
#include "internal/pprof/profile.h"
#include "internal/pprof/runtime.h"

namespace quarn::pprof::internal {

namespace {

__attribute__((tls_model("initial-exec"))) constinit thread_local ThreadState t_self{0, 0, 0, false};

void RecordStackBounds() {
  ThreadState& s = t_self;
  s.tid = static_cast<pid_t>(::syscall(SYS_gettid));
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
    s.stack_lo = reinterpret_cast<uintptr_t>(addr);
    s.stack_hi = s.stack_lo + size;
  }
  pthread_attr_destroy(&attr);
}

// The main thread has no trampoline: its bounds are taken when the program
// starts.
[[maybe_unused]] const bool main_thread_bounds = [] {
  RecordStackBounds();
  return true;
}();

struct Creations {
  Mutex mu;
  std::map<std::vector<uintptr_t>, int64_t> stacks GUARDED_BY(mu);
};
Creations& TheCreations() {
  static auto* c = new Creations();
  return *c;
}

struct Start {
  void* (*fn)(void*);
  void* arg;
};

void* Trampoline(void* p) {
  Start start = *static_cast<Start*>(p);
  std::free(p);
  RecordStackBounds();
  CpuOnThreadStart();
  return start.fn(start.arg);
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFn RealCreate() {
  static CreateFn real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

}  // namespace

ThreadState& Self() { return t_self; }

pid_t CurrentTid() {
  if (t_self.tid == 0) t_self.tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return t_self.tid;
}

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  ::closedir(d);
  return out;
}

Result<std::string> ThreadCreateProfile() {
  ProfilerScope scope;
  ProfileBuilder b({{"threadcreate", "count"}}, {"threadcreate", "count"}, 1);
  Creations& c = TheCreations();
  {
    MutexLock lock(&c.mu);
    for (const auto& [stack, n] : c.stacks) {
      int64_t v = n;
      b.Add(stack, std::span<const int64_t>(&v, 1));
    }
  }
  b.SetTime(NowNanos(), 0);
  return b.Encode();
}

}  // namespace quarn::pprof::internal

using quarn::pprof::internal::CreateFn;

// Interposes the C library's pthread_create for the whole program.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  namespace in = quarn::pprof::internal;
  CreateFn real = in::RealCreate();
  if (real == nullptr) return EAGAIN;
  {
    in::ProfilerScope scope;
    if (scope.entered()) {
      uintptr_t pcs[in::kMaxFrames];
      int n = in::CaptureStack(pcs, in::kMaxFrames, 0);
      in::Creations& c = in::TheCreations();
      quarn::MutexLock lock(&c.mu);
      c.stacks[std::vector<uintptr_t>(pcs, pcs + n)]++;
    }
  }
  auto* start = static_cast<in::Start*>(std::malloc(sizeof(in::Start)));
  if (start == nullptr) return real(thread, attr, fn, arg);
  start->fn = fn;
  start->arg = arg;
  int rc = real(thread, attr, in::Trampoline, start);
  if (rc != 0) std::free(start);
  return rc;
}
