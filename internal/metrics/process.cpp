#include "internal/metrics/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quarn::metrics {
namespace {

// Reads a small /proc file into `buf` (no allocation); the bytes read.
size_t ReadProc(const char* path, char* buf, size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  while (n + 1 < cap) {
    ssize_t got = ::read(fd, buf + n, cap - 1 - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  ::close(fd);
  buf[n] = '\0';
  return n;
}

// The number after "Key:" in /proc/self/status (in kB for the Vm lines).
double StatusField(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string_view::npos) {
    if ((pos == 0 || text[pos - 1] == '\n') && pos + key.size() < text.size() && text[pos + key.size()] == ':') {
      return std::strtod(text.data() + pos + key.size() + 1, nullptr);
    }
    pos += key.size();
  }
  return 0;
}

}  // namespace

ProcessStats SampleProcess() {
  ProcessStats s;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));

  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) s.usable_cpus = CPU_COUNT(&set);
  if (s.usable_cpus <= 0) s.usable_cpus = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));

  char buf[8192];
  double anon_kb = 0;
  // /proc/self/stat: the command name in parentheses may hold blanks, so
  // fields are counted from the last ')'.
  if (ReadProc("/proc/self/stat", buf, sizeof buf) > 0 && tick > 0) {
    const char* p = std::strrchr(buf, ')');
    if (p) {
      // Field 3 (state) follows; utime, stime are 14 and 15, starttime 22.
      double utime = 0, stime = 0, start = 0;
      int field = 2;
      for (const char* q = p + 1; *q; ++q) {
        if (*q != ' ') continue;
        ++field;
        if (field == 14) utime = std::strtod(q + 1, nullptr);
        if (field == 15) stime = std::strtod(q + 1, nullptr);
        if (field == 22) {
          start = std::strtod(q + 1, nullptr);
          break;
        }
      }
      s.cpu_user_seconds = (utime + stime) / tick;
      char up[128];
      if (ReadProc("/proc/uptime", up, sizeof up) > 0) {
        const double lifetime = std::strtod(up, nullptr) - start / tick;
        if (lifetime > 0) s.cpu_total_seconds = lifetime * s.usable_cpus;
      }
      s.cpu_idle_seconds = s.cpu_total_seconds > s.cpu_user_seconds ? s.cpu_total_seconds - s.cpu_user_seconds : 0;
    }
  }

  if (size_t n = ReadProc("/proc/self/status", buf, sizeof buf); n > 0) {
    const std::string_view text(buf, n);
    const double data_kb = StatusField(text, "VmData");
    const double stack_kb = StatusField(text, "VmStk");
    s.threads = StatusField(text, "Threads");
    anon_kb = StatusField(text, "RssAnon");
    s.mem_total_bytes = (data_kb + stack_kb) * 1024;
    size_t thread_stack = 0;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
      (void)::pthread_attr_getstacksize(&attr, &thread_stack);
      ::pthread_attr_destroy(&attr);
    }
    const double others = s.threads > 1 ? s.threads - 1 : 0;
    s.mem_stack_bytes = stack_kb * 1024 + others * static_cast<double>(thread_stack);
  }

  const struct mallinfo2 mi = ::mallinfo2();
  s.mem_heap_bytes = static_cast<double>(mi.arena + mi.hblkhd);
  // An allocator that is not glibc's (a sanitizer's) reports nothing: the
  // resident anonymous memory is the nearest figure then.
  if (s.mem_heap_bytes == 0) s.mem_heap_bytes = anon_kb * 1024;
  return s;
}

}  // namespace quarn::metrics
