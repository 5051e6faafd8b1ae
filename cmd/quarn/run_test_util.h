// Runs the real quarn executable as a child process for the tests: with
// given arguments and environment, standard output and error captured,
// either through pipes or on a pseudo terminal (both streams on one
// console), with a bounded wait.
#ifndef QUARN_CMD_QUARN_RUN_TEST_UTIL_H_
#define QUARN_CMD_QUARN_RUN_TEST_UTIL_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/testing/scratch.h"

namespace quarn::cli::testing {

struct RunResult {
  int status = -1;   // exit status; -1 when killed or not waited for
  std::string out;   // standard output (on a terminal: both streams)
  std::string err;   // standard error (empty on a terminal)
};

struct RunOptions {
  // Environment changes: a value sets, nullopt unsets. The child starts
  // from this process's environment less every ZORVA_KMS_*, NO_COLOR and
  // CLICOLOR* variable, so the tests do not depend on the caller's shell.
  std::map<std::string, std::optional<std::string>> env;
  bool terminal = false;     // run on a pseudo terminal
  bool stderr_null = false;  // on a terminal: standard error to /dev/null
  unsigned short columns = 80;  // on a terminal: its width; 0: unknown
  std::string dir;           // working directory; empty: unchanged
  int timeout_seconds = 60;  // then the child is killed
};

// The path of the executable under test.
const char* Binary();

RunResult RunQuarn(const std::vector<std::string>& args, const RunOptions& opts = {});

// A child that runs while the test talks to it: its output is collected as
// it comes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const RunOptions& opts = {});
  ~Child();  // kills a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until `text` appears on standard output or error, the
  // child ends or `seconds` pass; true when it appeared.
  bool WaitFor(const std::string& text, int seconds = 60);
  void Signal(int sig);
  int pid() const { return pid_; }
  // Waits for the end of the child and gives everything it wrote.
  RunResult Wait(int seconds = 60);

 private:
  bool ReadSome(int timeout_ms);
  int pid_ = -1;
  int out_ = -1, err_ = -1;
  RunResult result_;
};

using test_support::FreePort;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

}  // namespace quarn::cli::testing

#endif  // QUARN_CMD_QUARN_RUN_TEST_UTIL_H_
