// pprof: starts runtime profiling on one or several servers, shows what
// runs (--stat), or stops it and writes each server's profiles into a
// folder of its own (--output). One task per server; the results are
// printed once all have ended, and on a terminal a line shows each server's
// state meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn/command_flags.h"
#include "cmd/quarn/commands.h"
#include "cmd/quarn/ops_commands.h"
#include "cmd/quarn/progress.h"
#include "cmd/quarn/tar_reader.h"
#include "cmd/quarn/term.h"
#include "internal/cluster/addr.h"
#include "kms/stream.h"

namespace quarn::cli {

namespace {

constexpr std::string_view kPprofUsage =
    "Usage:\n"
    "    quarn pprof [-k] [-a KEY] [--cpu] [--heap] [--thread TYPE] [--block RATE] [--mutex FREQ] [HOST[:PORT]...]\n"
    "    quarn pprof [-k] [-a KEY] [-o DIR] [HOST[:PORT]...]\n"
    "    quarn pprof [-k] [-a KEY] [--stat] [HOST[:PORT]...]\n"
    "\n"
    QUARN_USAGE_API_KEY
    "    -o, --output DIR            Stop profiling and write results to a directory.\n"
    "                                The DIR, and any parent directories, are created\n"
    "                                if they do not exist. If DIR is '_', profiling is\n"
    "                                stopped but all results are discarded.\n"
    "        --stat                  Print status information about the current profiling.\n"
    "\n"
    "        --cpu                   En/disable CPU profiling. Enabled by default.\n"
    "        --heap                  En/disable heap profiling. Enabled by default.\n"
    "        --thread TYPE           En/disable runtime and OS thread profiling.\n"
    "                                Valid values are 'runtime', 'os', 'all'. Defaults\n"
    "                                to 'runtime'.\n"
    "        --block RATE            En/disable runtime blocking profiling by sampling\n"
    "                                events with the given RATE. Disabled by default.\n"
    "        --mutex FREQ            Enable lock contention profiling by sampling\n"
    "                                1/FREQ events. Disabled by default.\n"
    "\n"
    QUARN_USAGE_INSECURE;

// What a host's task is at, for the progress line.
struct HostState {
  std::atomic<int> phase{0};  // 0 running, 1 done, 2 failed
  std::atomic<int64_t> bytes{0};
};

// Creates DIR and its missing parents with mode 0755; an existing folder
// is fine.
Error MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", dir, ENOTDIR);
  }
  const size_t slash = dir.find_last_not_of('/') == std::string::npos ? std::string::npos
                                                                      : dir.rfind('/', dir.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) QUARN_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::FromErrno("mkdir", dir, errno);
  return Error();
}

bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

Error WriteAllFd(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error::FromErrno("write", path, errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

// Writes the entries of a host's profile archive into `dir`.
Error WriteArchive(kms::ProfileResponse& archive, const std::string& dir, HostState* state) {
  TarReader tar([&](std::span<uint8_t> buf) -> Result<size_t> {
    Result<size_t> n = archive.Read(buf);
    if (!n.ok() && Is(n.error(), kms::kErrEOF)) return size_t{0};
    if (n.ok()) state->bytes += static_cast<int64_t>(*n);
    return n;
  });
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    QUARN_ASSIGN_OR_RETURN(std::optional<TarReader::Entry> entry, tar.Next());
    if (!entry) return Error();
    if (!PlainName(entry->name)) {
      return Errorf("profile archive entry '%s' is not a plain file name", entry->name);
    }
    const std::string path = dir + "/" + entry->name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Error::FromErrno("open", path, errno);
    Error err;
    for (;;) {
      Result<size_t> n = tar.Read(buf);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      if ((err = WriteAllFd(fd, buf.data(), *n, path))) break;
    }
    if (err) {
      ::close(fd);
      ::unlink(path.c_str());
      return err;
    }
    if (::close(fd) != 0) return Error::FromErrno("close", path, errno);
  }
}

// Discards a host's archive.
Error DrainArchive(kms::ProfileResponse& archive, HostState* state) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    Result<size_t> n = archive.Read(buf);
    if (!n.ok()) return Is(n.error(), kms::kErrEOF) ? Error() : n.error();
    state->bytes += static_cast<int64_t>(*n);
  }
}

std::string Cell(bool on, std::string_view yes, std::string_view no) { return on ? Green(yes) : Dim(no); }

std::string NumberCell(int64_t n) {
  if (n < 1) return Dim("    - ");
  return Green(Format("%5d ", n));
}

std::string StartedCell(Time t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t s = static_cast<std::time_t>(t.UnixSeconds());
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return Format("%02d %s %02d:%02d ", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_hour, tm.tm_min);
}

// Redraws one line on standard error with each host's state until Stop.
class HostProgress {
 public:
  HostProgress(const std::vector<std::string>& hosts, std::vector<HostState>& states, bool enabled)
      : hosts_(hosts), states_(states), enabled_(enabled) {
    if (enabled_) thread_ = std::thread([this] { Loop(); });
  }
  ~HostProgress() { Stop(); }

  void Stop() {
    if (!enabled_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    enabled_ = false;
    (void)termErr().Write("\r\x1b[K");
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      Draw();
      cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }
  void Draw() {
    std::string line = "\r\x1b[K";
    for (size_t i = 0; i < hosts_.size(); ++i) {
      if (i > 0) line += "  ";
      const int phase = states_[i].phase.load();
      const int64_t bytes = states_[i].bytes.load();
      std::string what = phase == 1 ? Green("done") : phase == 2 ? Red("failed") : "...";
      if (bytes > 0) what += " " + FormatBytes(static_cast<double>(bytes));
      line += hosts_[i] + " " + what;
    }
    (void)termErr().Write(line);
  }

  const std::vector<std::string>& hosts_;
  std::vector<HostState>& states_;
  bool enabled_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Error WriteProfileArchive(kms::ProfileResponse& archive, const std::string& dir) {
  HostState state;
  return WriteArchive(archive, dir, &state);
}

void pprof(const std::string& name, const std::vector<std::string>& args) {
  bool stat = false, cpu = true, heap = true;
  std::string output, thread = "runtime";
  int64_t block = 0, mutex = 0;
  ClientCommandFlags flags(name, kPprofUsage);
  flags.String(&output, "output", 'o', "Stop profiling and write results to a directory");
  flags.Bool(&stat, "stat", 0, "Print status information about the current profiling");
  flags.Bool(&cpu, "cpu", 0, "En/disable CPU profiling");
  flags.Bool(&heap, "heap", 0, "En/disable heap profiling");
  flags.String(&thread, "thread", 0, "En/disable runtime and OS thread profiling");
  flags.Int(&block, "block", 0, "Block profiling rate");
  flags.Int(&mutex, "mutex", 0, "Lock contention fraction");
  if (flags.ParseOrHelp(args)) return;
  if (stat && !output.empty()) Exit("'--stat' and '--output' cannot be used at the same time");

  auto client = flags.NewClient();
  std::vector<std::string> hosts = flags.NArg() > 0 ? flags.Args() : client->Hosts();
  for (std::string& host : hosts) {
    Result<cluster::Addr> addr = cluster::ParseAddr(host);
    if (!addr.ok()) Exitf("invalid server '%s': %v", host, addr.error());
    host = addr->String();
  }
  std::sort(hosts.begin(), hosts.end());

  InterruptWatch watch;
  const Context& ctx = watch.ctx();
  const bool discard = output == "_";
  if (!output.empty() && !discard) {
    if (Error err = MkdirAll(output)) Exitf("failed to create output directory '%s': %v", output, err);
  }

  std::vector<Error> errs(hosts.size());
  std::vector<std::optional<kms::ProfileStatusResponse>> status(hosts.size());
  std::vector<HostState> states(hosts.size());
  auto task = [&](size_t i) {
    const std::string& host = hosts[i];
    Error& err = errs[i];
    if (stat) {
      auto s = client->ProfilingStatus(ctx, {host});
      if (s.ok()) {
        status[i] = *std::move(s);
      } else {
        err = s.error();
      }
    } else if (output.empty()) {
      err = client->StartProfiling(ctx, {.host = host,
                                         .cpu = cpu,
                                         .heap = heap,
                                         .tasks = thread == "runtime" || thread == "all",
                                         .thread = thread == "os" || thread == "all",
                                         .block_rate = block,
                                         .mutex_fraction = mutex});
    } else {
      const std::string dir = output + "/" + host;
      if (!discard && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        err = Error::FromErrno("mkdir", dir, errno);
      } else if (auto archive = client->StopProfiling(ctx, {host}); !archive.ok()) {
        if (!discard) ::rmdir(dir.c_str());  // only an empty folder goes
        err = archive.error();
      } else {
        err = discard ? DrainArchive(**archive, &states[i]) : WriteArchive(**archive, dir, &states[i]);
        (void)(*archive)->Close();
      }
    }
    states[i].phase = err ? 2 : 1;
  };
  {
    HostProgress progress(hosts, states, isTerm());
    std::vector<std::thread> tasks;
    tasks.reserve(hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) tasks.emplace_back(task, i);
    for (std::thread& t : tasks) t.join();
  }
  watch.Stop();
  const bool interrupted = ctx.Done();

  std::string report;
  for (const Error& err : errs) {
    if (err && !Is(err, kErrCanceled) && !interrupted) {
      report += Red("Error:") + " " + err.message() + "\n";
    }
  }
  if (!report.empty()) (void)termErr().Write(report);

  if (stat) {
    std::string table;
    bool any = false;
    for (size_t i = 0; i < hosts.size(); ++i) {
      if (!status[i]) continue;
      if (!any) {
        table = Underline("CPU") + " " + Underline("Heap") + " " + Underline("Thread ") + " " +
                Underline("Block") + " " + Underline("Mutex") + " " + Underline("Date Started") + " " +
                Underline("Host") + "\n";
        any = true;
      }
      const kms::ProfileStatusResponse& s = *status[i];
      table += Cell(s.cpu, "  \u2714 ", "  - ");
      table += Cell(s.heap, "   \u2714 ", "   - ");
      if (s.goroutine && s.thread) {
        table += Green("     \u2714  ");
      } else if (s.goroutine) {
        table += Yellow("runtime ");
      } else if (s.thread) {
        table += Yellow("    os  ");
      } else {
        table += Dim("      - ");
      }
      table += NumberCell(s.block_rate);
      table += NumberCell(s.mutex_fraction);
      table += StartedCell(s.started);
      table += Blue(hosts[i]) + "\n";
    }
    if (any) (void)termOut().Write(table);
  }
  // An interrupt is the user's: no success line, status 2.
  if (interrupted) ExitProcess(2);
  if (!report.empty()) ExitProcess(1);
  if (stat && std::any_of(errs.begin(), errs.end(), [](const Error& e) { return static_cast<bool>(e); })) {
    ExitProcess(1);
  }
  if (!output.empty() && !discard) {
    if (Error err = termOut().Write("Profiling results written to: " + output + "\n")) Exit(err);
  }
}

}  // namespace quarn::cli
