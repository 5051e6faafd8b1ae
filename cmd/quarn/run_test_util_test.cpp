// The child-process runner of the tests (built into the test binary only;
// the file name keeps it out of the executable).
#include "cmd/quarn/run_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quarn::cli::testing {

namespace {

// Takes a whole "NAME=value" entry. NO_COLOR is matched with its '=', so only that exact name is
// dropped, while the bare CLICOLOR prefix also covers names such as CLICOLOR_FORCE.
bool Dropped(const std::string& entry) {
  return entry.rfind("ZORVA_KMS_", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0 || entry.rfind("CLICOLOR", 0) == 0;
}

std::vector<std::string> ChildEnv(const RunOptions& opts) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (Dropped(entry)) continue;
    const std::string name = entry.substr(0, entry.find('='));
    // Names the caller mentions are left out here and added below if they have a value. That way a
    // changed variable does not appear twice, and one mapped to nullopt stays absent.
    if (opts.env.count(name) != 0) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : opts.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Runs in the forked child and must not return, or a second copy of the test program would carry
// on. A failed chdir or exec therefore ends in _exit with status 127, which the parent sees as the
// exit status.
[[noreturn]] void ExecChild(const std::vector<std::string>& args, const std::vector<std::string>& env,
                            const std::string& dir) {
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
  // The pointers refer to strings owned by `args` and `env`, which stay alive up to the exec. Both
  // arrays need a closing null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(Binary()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(Binary(), argv.data(), envp.data());
  ::_exit(127);
}

// Starts the child with standard output and error on pipes, whose read
// ends go to *out and *err, and standard input from /dev/null; -1 (and no
// pipes) when it could not start.
pid_t SpawnPiped(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir,
                 int* out, int* err) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original pipe ends when the child starts its program. The copies dup2
  // makes on 1 and 2 do not inherit the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ExecChild(args, env, dir);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now, whether or not the fork worked. If one stayed open,
  // the reader would not see end of file after the child's exit.
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return -1;
  }
  *out = out_pipe[0];
  *err = err_pipe[0];
  return pid;
}

// Reads every fd to its end (or the deadline) into the strings.
void Drain(std::vector<std::pair<int, std::string*>> fds, std::chrono::steady_clock::time_point deadline) {
  while (!fds.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    std::vector<pollfd> p;
    for (auto& [fd, s] : fds) p.push_back(pollfd{fd, POLLIN, 0});
    int n = ::poll(p.data(), p.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Goes backwards so that an erase does not shift entries still to be visited: p[i] and fds[i]
    // must name the same descriptor.
    for (size_t i = p.size(); i-- > 0;) {
      if (p[i].revents == 0) continue;
      char buf[4096];
      ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (r > 0) {
        fds[i].second->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));  // EOF, or EIO on a closed pty
      }
    }
  }
}

int WaitPid(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int st = 0;
    // Asked before the deadline is checked, so a child that has already ended still gives its real
    // status when time is up. Death by a signal gives -1.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    ::usleep(2000);
  }
}

}  // namespace

const char* Binary() { return QUARN_BINARY; }

RunResult RunQuarn(const std::vector<std::string>& args, const RunOptions& opts) {
  const std::vector<std::string> env = ChildEnv(opts);
  // One deadline covers both reading and waiting. If Drain uses up all the time, WaitPid kills a
  // child that still runs at its first check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  RunResult result;
  if (opts.terminal) {
    int master = -1;
    // 24 rows and the requested columns; the two zeros are the pixel sizes.
    struct winsize ws = {24, opts.columns, 0, 0};
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return result;
    if (pid == 0) {
      // Raw output: no "\n" to "\r\n" translation, so texts compare as written.
      struct termios t;
      // Done in the child before the exec, so the setting is in force before the program writes
      // anything.
      if (::tcgetattr(0, &t) == 0) {
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(0, TCSANOW, &t);
      }
      // Has to follow forkpty, which put the terminal on descriptor 2.
      if (opts.stderr_null) {
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) ::dup2(devnull, 2);
      }
      ExecChild(args, env, opts.dir);
    }
    // The master side carries both streams mixed, so result.err stays empty.
    Drain({{master, &result.out}}, deadline);
    result.status = WaitPid(pid, deadline);
    ::close(master);
    return result;
  }
  int out = -1, err = -1;
  const pid_t pid = SpawnPiped(args, env, opts.dir, &out, &err);
  if (pid < 0) return result;
  Drain({{out, &result.out}, {err, &result.err}}, deadline);
  result.status = WaitPid(pid, deadline);
  ::close(out);
  ::close(err);
  return result;
}

// Uses only the environment and directory from `opts`; the streams are pipes even if `terminal` is
// set. When the start fails, pid_ and both descriptors stay -1 and the other methods have nothing
// to act on.
Child::Child(const std::vector<std::string>& args, const RunOptions& opts) {
  pid_ = SpawnPiped(args, ChildEnv(opts), opts.dir, &out_, &err_);
}

Child::~Child() {
  // After Wait, pid_ is -1 and this is skipped. Otherwise the waitpid following the kill reaps the
  // child, so no zombie is left.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// Does one poll and at most one read per stream. False means both streams are closed, the time ran
// out or poll failed; an interrupted poll counts as true.
bool Child::ReadSome(int timeout_ms) {
  std::vector<pollfd> p;
  if (out_ >= 0) p.push_back(pollfd{out_, POLLIN, 0});
  if (err_ >= 0) p.push_back(pollfd{err_, POLLIN, 0});
  if (p.empty()) return false;
  int n = ::poll(p.data(), p.size(), timeout_ms);
  if (n <= 0) return n < 0 && errno == EINTR;
  for (pollfd& q : p) {
    if (q.revents == 0) continue;
    char buf[4096];
    ssize_t r = ::read(q.fd, buf, sizeof buf);
    // A closed stream has its member set to -1, which matches no polled descriptor, so the other
    // stream is still told apart correctly.
    std::string* into = q.fd == out_ ? &result_.out : &result_.err;
    if (r > 0) {
      into->append(buf, static_cast<size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      ::close(q.fd);
      (q.fd == out_ ? out_ : err_) = -1;
    }
  }
  return true;
}

bool Child::WaitFor(const std::string& text, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Searches everything collected so far, so text that came earlier matches at once and text split
  // across two reads is still found.
  while (result_.out.find(text) == std::string::npos && result_.err.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return false;
    ReadSome(static_cast<int>(left.count()));
  }
  return true;
}

void Child::Signal(int sig) {
  // The guard matters: kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

RunResult Child::Wait(int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Reads both streams to their end before reaping, because a child stuck on a full pipe would
  // never exit.
  while (out_ >= 0 || err_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ReadSome(static_cast<int>(left.count()));
  }
  if (pid_ > 0) {
    result_.status = WaitPid(pid_, deadline);
    // Once reaped, the number may be given to another process, so neither Signal nor the
    // destructor may use it again.
    pid_ = -1;
  }
  return result_;
}

}  // namespace quarn::cli::testing
