/*
 * Turns a failed invariant check into a diagnostic report and the end of the process. Always and
 * Never test their condition and hand a violation to Abort, which captures the stack, gives it to
 * BuildReport together with the result of CurrentReportInfo, and writes the text before calling
 * _exit. BuildReport takes the build and process values as an argument, so its output can be
 * tested with fixed ones.
 */
#include "internal/assert/assert.h"

#include <cerrno>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/sys/buildinfo.h"
#include "internal/sys/stack.h"

namespace quarn::assert {

namespace {

constexpr int kMaxFrames = 32;
// Capturing more than the 32 frames to be printed lets BuildReport notice that the stack goes on
// and add the "..." line.
constexpr int kCaptureFrames = kMaxFrames + 2;

int CountThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      // "Threads:" is 8 characters long and atoi skips the white space after it, so "Threads:\t3"
      // gives 3.
      int n = std::atoi(line.c_str() + 8);
      return n > 0 ? n : 1;
    }
  }
  return 1;
}

void WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // An interrupted write is retried; another failure, or a write of zero bytes, drops the rest
    // of the text.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

[[noreturn, gnu::noinline]] void Abort(const char* message) {
  uintptr_t pcs[kCaptureFrames];
  // Leave out Abort and the checking function.
  int n = sys::CaptureStack(pcs, kCaptureFrames, 2);
  std::string report = BuildReport(message, pcs, n, CurrentReportInfo());
  WriteAll(STDERR_FILENO, report);
  ::_exit(137);
}

}  // namespace

void Always(bool condition) {
  if (!condition) Abort("assertion violated: false");
}

void Never(bool condition) {
  if (condition) Abort("assertion violated: true");
}

ReportInfo CurrentReportInfo() {
  ReportInfo info;
  const sys::BinaryInfo& bi = sys::ReadBinaryInfo();
  info.version = bi.Version;
  info.commit = bi.CommitID;
  info.modified = sys::BuildModified();
  info.runtime = bi.Runtime;
  info.compiler = bi.Compiler;
  info.fips = bi.FIPS140;
  info.pid = static_cast<int>(::getpid());
  info.threads = CountThreads();
  cpu_set_t set;
  CPU_ZERO(&set);
  info.max_procs = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info.num_cpu = cpus > 0 ? static_cast<int>(cpus) : 1;
  info.time = Time::Now().FormatDateTime() + " UTC";
  return info;
}

std::string BuildReport(std::string_view message, const uintptr_t* pcs, int n, const ReportInfo& info) {
  std::string out;
  out.reserve(1024);
  out.append(message);
  out.push_back('\n');
  int printed = 0;
  bool done = false;
  for (int i = 0; i < n && !done; ++i) {
    // A return address points after the call: look up the call itself.
    uintptr_t pc = i == 0 ? pcs[i] : pcs[i] - 1;
    for (const sys::Frame& f : sys::Symbolize(pc)) {
      // A thread's start function ends the walk and is left out, except main, which is printed
      // first and then ends the walk below.
      if (f.is_thread_start && f.function != "main") {
        done = true;
        break;
      }
      // Tested before printing, so exactly 32 frames give no "..." and a 33rd does. Frames are
      // counted, not program counters, as one counter can yield several frames.
      if (printed == kMaxFrames) {
        out.append("\t...\n");
        done = true;
        break;
      }
      out.append(Format("\t%s:%d %s()\n", sys::ShortSourcePath(f.file), f.line, f.function));
      ++printed;
      if (f.is_thread_start) {
        done = true;
        break;
      }
    }
  }
  out.push_back('\n');
  // A full id is cut to 12 characters; "<unknown>" has 9 and passes whole.
  std::string commit = info.commit.empty() ? "<unknown>" : info.commit.substr(0, 12);
  std::string version = info.version.empty() ? "<unknown>" : info.version;
  out.append(Format("%-8s %s\n", "quarn:",
                    version + " (commit " + commit + (info.modified ? ", modified" : "") + ")"));
  out.append(Format("%-8s %s %s %s/%s%s\n", "runtime:", info.runtime, info.compiler, "linux", "amd64",
                    info.fips ? " (fips140)" : ""));
  out.append(Format("%-8s pid %d, %d %s, CPUAffinity %d, NumCPU %d\n", "process:", info.pid, info.threads,
                    info.threads == 1 ? "thread" : "threads", info.max_procs, info.num_cpu));
  out.append(Format("%-8s %s\n", "time:", info.time));
  return out;
}

}  // namespace quarn::assert
