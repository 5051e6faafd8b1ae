// The interrupt watch and the exit of a cancelled call, in forked children.
#include "cmd/quarn/commands.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/quarn/term.h"

namespace quarn::cli {
namespace {

// Runs fn in a child whose standard streams go to /dev/null; its status.
int StatusOf(void (*fn)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(InterruptWatchTest, InterruptCancelsAndCallExitsWithTwo) {
  EXPECT_EQ(StatusOf([] {
              InterruptWatch watch;
              ::kill(::getpid(), SIGINT);
              if (!watch.ctx().WaitFor(Duration::Seconds(20))) ::_exit(10);
              ExitCallFailed(watch.ctx(), Error::New("context canceled"));
            }),
            2);
  // Without an interrupt a failed call is an error.
  EXPECT_EQ(StatusOf([] {
              InterruptWatch watch;
              ExitCallFailed(watch.ctx(), Error::New("server refused"));
            }),
            1);
  // After the first interrupt, or once stopped, the signal has its default
  // action again.
  EXPECT_EQ(StatusOf([] {
              InterruptWatch watch;
              ::kill(::getpid(), SIGINT);
              if (!watch.ctx().WaitFor(Duration::Seconds(20))) ::_exit(10);
              ::kill(::getpid(), SIGINT);
              ::pause();
            }),
            128 + SIGINT);
  EXPECT_EQ(StatusOf([] {
              InterruptWatch watch({SIGINT, SIGTERM});
              watch.Stop();
              ::kill(::getpid(), SIGTERM);
              ::pause();
            }),
            128 + SIGTERM);
}

}  // namespace
}  // namespace quarn::cli
