/*
 * Switches the process's profilers on and off for an administrator and returns what they
 * collected. ServeAPI checks the caller and picks start, stat or stop by HTTP method. These share
 * run_, the record of what was switched on, guarded by mu_, and enabled_, which is raised last in
 * a start and can be read without the lock. The CPU profile goes to a temporary file that run_.cpu
 * owns, so the profiler has to stop before run_ is reset. A stop writes each profile through a tar
 * writer into a gzip writer into the response.
 */
#include "pprof_route.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "gzip_writer.h"
#include "internal/base/format.h"
#include "internal/cluster/state.h"
#include "internal/http/header.h"
#include "internal/log/logger.h"
#include "internal/pprof/pprof.h"
#include "kms/error.h"
#include "kms/protobuf/response.pb.h"
#include "kms/response.h"
#include "query_param.h"
#include "server.h"
#include "tar_writer.h"

namespace quarn {

namespace {

constexpr int kArchiveLevel = 9;

// Writes all of `data` to `fd`.
Error writeAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: %s", std::strerror(errno));
    }
    // A write may take only part of the bytes; the rest goes in the next round.
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

std::optional<uint32_t> parseUint32(std::string_view v) {
  // UINT32_MAX has ten digits, so longer text is refused, leading zeros included. Ten digits
  // cannot overflow n: 4294967296 gets this far and fails the range check below.
  if (v.empty() || v.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// The defaults are what a start without a query gets: CPU, heap and tasks. A zero block or mutex
// leaves that profiler off.
struct StartOptions {
  bool cpu = true;
  bool heap = true;
  bool tasks = true;
  bool thread = false;
  uint32_t block = 0;
  uint32_t mutex = 0;
};

// Reads the options of a start; the 400 message of the first bad one.
std::optional<std::string> parseStart(std::string_view query, StartOptions* o) {
  if (query.empty()) return std::nullopt;
  auto bad = [](const std::string& v, std::string_view name) {
    return Format("invalid argument '%s' for '%s' query parameter", v, name);
  };
  for (auto [name, out] : {std::pair<std::string_view, bool*>{"cpu", &o->cpu}, {"heap", &o->heap}}) {
    std::optional<std::string> v = QueryParam(query, name);
    if (!v) continue;
    // Only the words, in any case: the client sends "true" or "false".
    if (!http::EqualFold(*v, "true") && !http::EqualFold(*v, "false")) return bad(*v, name);
    *out = http::EqualFold(*v, "true");
  }
  if (std::optional<std::string> v = QueryParam(query, "thread")) {
    if (http::EqualFold(*v, "runtime")) {
      o->tasks = true, o->thread = false;
    } else if (http::EqualFold(*v, "os")) {
      o->tasks = false, o->thread = true;
    } else if (http::EqualFold(*v, "all")) {
      o->tasks = true, o->thread = true;
    } else {
      return bad(*v, "thread");
    }
  }
  for (auto [name, out] : {std::pair<std::string_view, uint32_t*>{"block", &o->block}, {"mutex", &o->mutex}}) {
    std::optional<std::string> v = QueryParam(query, name);
    if (!v) continue;
    std::optional<uint32_t> n = parseUint32(*v);
    if (!n) return bad(*v, name);
    *out = *n;
  }
  return std::nullopt;
}

// Creates a file after `pattern` ('*' becomes random text) in `dir`, 0600,
// never following or replacing an existing name.
Result<std::pair<int, std::string>> createTemp(const std::string& dir, std::string_view pattern) {
  // The pattern has to hold a '*'. "quarn-cpu-profile-*.pprof" splits into "quarn-cpu-profile-"
  // and ".pprof", which gives the template "quarn-cpu-profile-XXXXXX.pprof".
  size_t star = pattern.rfind('*');
  std::string prefix(pattern.substr(0, star)), suffix(pattern.substr(star + 1));
  std::string path = (std::filesystem::path(dir) / (prefix + "XXXXXX" + suffix)).string();
  // mkostemps writes the chosen name over the six X's, so it needs a writable, null-terminated
  // copy, and the suffix length to find them.
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    return Error::FromErrno("open", path, errno);
  }
  return std::make_pair(fd, std::string(buf.data()));
}

}  // namespace

// The temporary file that receives the CPU profile; closed and removed
// with the run.
struct pprofHandler::CPUFile {
  int fd = -1;
  std::string path;

  ~CPUFile() { (void)Release(); }

  // Closes and removes the file; the failures are logged.
  void Release() {
    if (fd >= 0) {
      if (::close(fd) != 0) log::Debugf("failed to close CPU profile file: %v", std::strerror(errno));
      fd = -1;
    }
    if (!path.empty()) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        log::Debugf("failed to remove CPU profile file: %v", std::strerror(errno));
      }
      path.clear();
    }
  }
};

pprofHandler::pprofHandler(Server& srv) : srv_(srv) {}

pprofHandler::~pprofHandler() {
  MutexLock l(&mu_);
  // The profiler writes its data through the file's descriptor when it stops, so this comes before
  // the reset of run_, which closes the file.
  if (run_.cpu) (void)pprof::StopCPUProfile();
  if (run_.block_rate > 0) pprof::SetBlockProfileRate(0);
  if (run_.mutex_fraction > 0) pprof::SetMutexProfileFraction(0);
  run_ = Run();
}

void pprofHandler::ServeAPI(api::Request& req) const {
  // Checked before the method, so other callers get access denied even for a method the route does
  // not have.
  if (req.identity != srv_.admin()) {
    (void)req.Error(kms::kErrAccessDenied);
    return;
  }
  const std::string& m = req.method();
  if (m == "GET") return stat(req);
  if (m == "POST") return start(req);
  if (m == "DELETE") return stop(req);
  req.response().header().Set("Allow", "GET, POST, DELETE");
  (void)req.Failf(405, "invalid HTTP method '%s' for route", m);
}

void pprofHandler::start(api::Request& req) const {
  StartOptions o;
  if (std::optional<std::string> bad = parseStart(req.query(), &o)) {
    (void)req.FailText(400, *bad);
    return;
  }
  // The lock comes before the claim: a stop waits for the whole set-up.
  MutexLock l(&mu_);
  // The check is made under mu_, so of two starts at once the later waits for the earlier's set-up
  // and is refused if that succeeded.
  if (enabled_.load()) {
    (void)req.FailText(409, "profiling already enabled");
    return;
  }
  run_ = Run();
  run_.started = Time::Now();

  if (o.cpu) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    Result<std::pair<int, std::string>> made =
        ec ? Result<std::pair<int, std::string>>(Errorf("temporary directory: %s", ec.message()))
           : createTemp(tmp.string(), kCPUFilePattern);
    // Only a permission error moves the file to the state directory; other errors, such as a full
    // disk, fail the start.
    if (!made.ok() && (FindErrno(made.error()) == EACCES || FindErrno(made.error()) == EPERM)) {
      std::string dir;
      {
        cluster::State& state = srv_.state();
        // mu_ is already held, so the state lock is taken inside it; it is held just long enough
        // to copy the path.
        cluster::StateReadLock rl(&state.lock());
        dir = state.dir;
      }
      made = createTemp(dir, kCPUFilePattern);
    }
    if (!made.ok()) {
      (void)req.Failf(500, "failed to start CPU profiling: %v", made.error());
      return;
    }
    auto cpu = std::make_unique<CPUFile>();
    cpu->fd = made->first;
    cpu->path = made->second;
    const int fd = cpu->fd;
    // The profile is written when the profiler stops, which happens under
    // mu_ before the file is released.
    if (Error err = pprof::StartCPUProfile([fd](std::span<const uint8_t> data) { return writeAll(fd, data); })) {
      cpu.reset();
      (void)req.Failf(500, "failed to start CPU profiling: %v", err);
      return;
    }
    // run_.cpu is set only once the profiler runs, so a non-null value means there is a profiler
    // to stop.
    run_.cpu = std::move(cpu);
  }
  run_.heap = o.heap;
  run_.tasks = o.tasks;
  run_.thread = o.thread;
  if (o.block > 0) {
    pprof::SetBlockProfileRate(o.block);
    run_.block_rate = o.block;
  }
  if (o.mutex > 0) {
    // The setter takes an int: 4294967295 is passed as 2147483647, while run_ and the status keep
    // the requested number.
    pprof::SetMutexProfileFraction(static_cast<int>(std::min<uint32_t>(o.mutex, INT32_MAX)));
    run_.mutex_fraction = o.mutex;
  }
  // Raised last: the failures above return with the flag still down, and stat and stop turn
  // requests away until the set-up is complete.
  enabled_.store(true);
  (void)req.Reply(200, {});
}

void pprofHandler::stat(api::Request& req) const {
  if (!enabled_.load()) {
    (void)req.FailText(409, "profiling not enabled");
    return;
  }
  kms::ProfileStatusResponse st;
  {
    MutexLock l(&mu_);
    // A stop may have ended the run while this call waited for the lock, and run_ would then be
    // empty.
    if (!enabled_.load()) {
      (void)req.FailText(409, "profiling not enabled");
      return;
    }
    st.started = run_.started;
    st.cpu = run_.cpu != nullptr;
    st.heap = run_.heap;
    st.goroutine = run_.tasks;
    st.thread = run_.thread;
    st.block_rate = run_.block_rate;
    st.mutex_fraction = run_.mutex_fraction;
  }
  zorva::kms::ProfileStatusResponse msg;
  if (Error err = st.MarshalPB(&msg)) {
    (void)req.Error(err);
    return;
  }
  (void)req.ReplyMessage(200, &msg);
}

namespace {

// Writes one member of the archive in the PAX format, with the time of
// writing (its fraction of a second included).
Error writeProfileToTAR(TarWriter& tw, const std::string& data, const std::string& name) {
  TarHeader h;
  h.name = name;
  h.size = static_cast<int64_t>(data.size());
  h.mode = 0644;
  h.mtime = Time::Now();
  h.pax = true;
  QUARN_RETURN_IF_ERROR(tw.WriteHeader(h));
  return tw.Write(data);
}

}  // namespace

void pprofHandler::stop(api::Request& req) const {
  if (!enabled_.load()) {
    (void)req.FailText(409, "profiling not enabled");
    return;
  }
  MutexLock l(&mu_);
  // Whatever happens below, the run ends with this request.
  struct EndRun {
    const pprofHandler* h;
    // end_run is declared after the lock and so destroyed before it: run_ is reset and the flag
    // lowered with mu_ still held, on each return path.
    ~EndRun() NO_THREAD_SAFETY_ANALYSIS {
      h->run_ = Run();  // closes and removes the CPU file
      h->enabled_.store(false);
    }
  } end_run{this};

  Error cpu_err;
  // Stopping makes the profiler write the profile into the file, so it has to come before the size
  // is taken.
  if (run_.cpu) cpu_err = pprof::StopCPUProfile();
  if (run_.block_rate > 0) pprof::SetBlockProfileRate(0);
  if (run_.mutex_fraction > 0) pprof::SetMutexProfileFraction(0);

  metrics::ResponseWriter& w = req.response();
  int64_t cpu_size = -1;
  if (run_.cpu) {
    const int fd = run_.cpu->fd;
    if (!cpu_err && ::fsync(fd) != 0) cpu_err = Errorf("fsync: %s", std::strerror(errno));
    if (!cpu_err) {
      // The tar header states the size before the data, so it is measured here; the second seek
      // goes back to the start for the read loop.
      off_t end = ::lseek(fd, 0, SEEK_END);
      if (end < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        cpu_err = Errorf("seek: %s", std::strerror(errno));
      } else {
        cpu_size = end;
      }
    }
    // The last place to report a failure as a 500: after WriteHeader(200) the stream can only be
    // cut off.
    if (cpu_err) {
      (void)req.Failf(500, "failed to read CPU profile: %v", cpu_err);
      return;
    }
  }

  w.header().Set("Content-Encoding", "gzip");
  w.header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);

  GzipWriter gz([&w](std::string_view data) { return w.Write(data); }, kArchiveLevel);
  TarWriter tw([&gz](std::string_view data) { return gz.Write(data); });
  // A cut-off archive must not look complete: the stream is reset (or the
  // connection closed) instead of ending with a gzip trailer.
  auto fail = [&w](std::string_view what, const Error& err, bool debug) {
    if (debug) {
      log::Debugf("failed to send %s profile: %v", what, err);
    } else {
      log::Errorf("failed to send %s profile: %v", what, err);
    }
    w.Abort();
  };

  if (run_.cpu) {
    TarHeader h;
    h.name = "cpu.pprof";
    h.size = cpu_size;
    h.mode = 0644;
    h.mtime = Time::Unix(Time::Now().UnixSeconds());
    Error err = tw.WriteHeader(h);
    std::string buf(64 << 10, '\0');
    // Reads exactly the size the header promised, in pieces of up to 64 KiB: 150000 bytes come as
    // 65536, 65536 and 18928.
    for (int64_t left = cpu_size; !err && left > 0;) {
      ssize_t n = ::read(run_.cpu->fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n == 0 ? Error::New("unexpected end of the CPU profile file")
                     : Errorf("read: %s", std::strerror(errno));
        break;
      }
      err = tw.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      left -= n;
    }
    if (err) return fail("CPU", err, true);
  }

  struct Member {
    bool wanted;
    const char* profile;  // the profiler's name
    const char* file;
    const char* what;  // for the log
  };
  // The rows give the archive's order. Each makes its own WriteProfile call, so a _base file and
  // its partner are two snapshots taken one after the other.
  const Member members[] = {
      {run_.heap, "heap", "heap_base.pprof", "heap"},
      {run_.heap, "heap", "heap.pprof", "heap"},
      {run_.tasks, "goroutine", "tasks_base.pprof", "tasks"},
      {run_.tasks, "goroutine", "tasks.pprof", "tasks"},
      {run_.thread, "threadcreate", "thread_base.pprof", "OS thread"},
      {run_.thread, "threadcreate", "thread.pprof", "OS thread"},
      {run_.block_rate > 0, "block", "block.pprof", "block"},
      {run_.mutex_fraction > 0, "mutex", "mutex.pprof", "mutex"},
  };
  for (const Member& m : members) {
    if (!m.wanted) continue;
    Result<std::string> data = pprof::WriteProfile(m.profile);
    Error err = data.ok() ? writeProfileToTAR(tw, *data, m.file) : data.error();
    if (err) return fail(m.what, err, false);
  }
  // The tar end goes through the gzip writer, so tw closes before gz; the reverse would end the
  // gzip stream too early.
  if (Error err = tw.Close()) return fail("profile archive", err, false);
  if (Error err = gz.Close()) return fail("profile archive", err, false);
}

}  // namespace quarn
