// pprof against a real server: start, status, stop into folders that the
// pprof tool opens, and the interrupt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cmd/quarn/node_test_util.h"
#include "cmd/quarn/ops_commands.h"
#include "kms/fake_http_reply.h"
#include "tar_writer.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kPprofTool = "/opt/quarn-deps/bin/pprof";

class PprofTest : public NodeTest {};

TEST_F(PprofTest, StartStatStop) {
  RunResult start = Run({"pprof", "--block", "5", "--thread", "os"});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "");

  // One host that answers and one that does not: one error line, one row.
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  // The status is 1 although the live host answered. One failing host is enough to fail the
  // command, yet the table for the others is still printed.
  RunResult stat = Run({"pprof", "--stat", node_->addr(), dead});
  EXPECT_EQ(stat.status, 1);
  EXPECT_EQ(std::count(stat.err.begin(), stat.err.end(), '\n'), 1) << stat.err;
  EXPECT_THAT(stat.err, StartsWith("Error: "));
  EXPECT_THAT(stat.out, StartsWith("CPU Heap Thread  Block Mutex Date Started Host\n"));
  // The start named neither CPU nor heap, so their check marks show that both are on by default.
  // Thread shows its mode "os", block its value 5, and mutex a dash because no --mutex was given.
  EXPECT_THAT(stat.out, HasSubstr("  \u2714    \u2714     os      5     - "));
  EXPECT_THAT(stat.out, HasSubstr(" " + node_->addr() + "\n"));
  // Two newlines are the header and the row of the live host; the dead host adds no row.
  EXPECT_EQ(std::count(stat.out.begin(), stat.out.end(), '\n'), 2);

  // No server answers: no table.
  RunResult none = Run({"pprof", "--stat", dead});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");

  TempDir dir;
  const std::string out = dir.Path("a/b");
  RunResult stop = Run({"pprof", "-o", out});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Profiling results written to: " + out + "\n");
  const std::string host_dir = out + "/" + node_->addr();
  // No mutex profile is looked for, since the start did not ask for one.
  for (const char* f : {"cpu.pprof", "heap.pprof", "block.pprof"}) {
    const std::string path = host_dir + "/" + f;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The tool is optional: without it the test still checks that each file exists and has the
    // right mode.
    if (::access(kPprofTool, X_OK) == 0) {
      const std::string cmd = std::string(kPprofTool) + " -top " + path + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << path;
    }
  }

  // Nothing runs any more: a second stop fails, and leaves no empty folder.
  TempDir again;
  RunResult twice = Run({"pprof", "-o", again.Path("x")});
  EXPECT_EQ(twice.status, 1);
  struct stat st;
  // stat fails when the path is missing, so a non-zero result is the wanted one here.
  EXPECT_NE(::stat((again.Path("x") + "/" + node_->addr()).c_str(), &st), 0);

  // "_" stops and discards, quietly.
  ASSERT_EQ(Run({"pprof"}).status, 0);
  RunResult discard = Run({"pprof", "-o", "_"});
  EXPECT_EQ(discard.status, 0) << discard.err;
  EXPECT_EQ(discard.out, "");

  // Profiles switched off by "=false".
  ASSERT_EQ(Run({"pprof", "--cpu=false", "--heap=false", "--thread", "all", "--mutex", "3"}).status, 0);
  RunResult off = Run({"pprof", "--stat", node_->addr()});
  EXPECT_EQ(off.status, 0) << off.err;
  // The leading newline ties the match to the start of the row after the header. Thread mode "all"
  // appears as a check mark, unlike "os" above, and block is a dash because it was not set.
  EXPECT_THAT(off.out, HasSubstr("\n  -    -      \u2714      -     3 "));
  // Stops the last profile, so the test leaves none running on the node.
  EXPECT_EQ(Run({"pprof", "-o", "_"}).status, 0);
}

TEST_F(PprofTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    // Compared as a prefix, so a case may leave out the tail of a message, as the one for
    // "localhost" does with the parser's reason.
    std::string err;
  } cases[] = {
      {{"pprof", "--stat", "-o", "x"}, "Error: '--stat' and '--output' cannot be used at the same time\n"},
      {{"pprof", "localhost"}, "Error: invalid server 'localhost': "},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith(c.err));
  }
}

// An interrupt ends the waits without a success line and with status 2.
TEST_F(PprofTest, InterruptPrintsNoSuccess) {
  SilentListener silent;
  TempDir dir;
  Child child({"pprof", "-o", dir.Path("out"), silent.Addr()}, node_->Env());
  // The signal may go out only once the client has connected. Sent earlier, it could hit the child
  // during startup and the wait for a reply would not be tested.
  ASSERT_TRUE(silent.WaitForClient(30));
  child.Signal(SIGINT);
  RunResult r = child.Wait();
  // Status 2 tells an interrupt from an ordinary failure, which gives 1 in the tests above.
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The progress line shows each host on a terminal, and nothing otherwise.
TEST_F(PprofTest, ProgressOnlyOnATerminal) {
  RunOptions term = node_->Env();
  term.terminal = true;
  // On a terminal both streams arrive in `out`, so the progress text is searched for there
  // whichever stream carried it.
  RunResult on = RunQuarn({"pprof", "--stat", node_->addr()}, term);
  EXPECT_THAT(on.out, HasSubstr(node_->addr() + " ..."));
  RunResult off = Run({"pprof", "--stat", node_->addr()});
  EXPECT_THAT(off.err, Not(HasSubstr(" ...")));
  EXPECT_THAT(off.out, Not(HasSubstr(" ...")));
}

}  // namespace
}  // namespace quarn::cli::testing

namespace quarn::cli::testing {
namespace {

// Builds a tar archive in memory and wraps it as the body of a 200 reply. The writer hands its
// bytes to the lambda, whose empty Error means success. Each header needs the size before the
// content follows, and Close must run before `tar` is used because it completes the archive.
std::unique_ptr<kms::ProfileResponse> Archive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string tar;
  TarWriter w([&](std::string_view d) {
    tar.append(d);
    return Error();
  });
  for (const auto& [name, content] : files) {
    EXPECT_FALSE(w.WriteHeader({.name = name, .size = static_cast<int64_t>(content.size()), .mtime = Time::Now()}));
    EXPECT_FALSE(w.Write(content));
  }
  EXPECT_FALSE(w.Close());
  return std::make_unique<kms::ProfileResponse>(std::make_unique<kms::FakeReply>(200, tar));
}

// Entry names never lead outside the host's folder.
TEST(ProfileArchiveTest, OnlyPlainNames) {
  TempDir dir;
  const std::string host = dir.Path("host");
  ASSERT_EQ(::mkdir(host.c_str(), 0755), 0);
  auto ok = Archive({{"cpu.pprof", "cpu"}, {"heap.pprof", "heap"}});
  EXPECT_FALSE(WriteProfileArchive(*ok, host));
  EXPECT_EQ(ReadFile(host + "/cpu.pprof"), "cpu");
  EXPECT_EQ(ReadFile(host + "/heap.pprof"), "heap");

  // Seen from the host folder, "../evil" would land beside it and "sub/evil" in a subfolder, while
  // ".." and "." name folders themselves.
  for (const char* bad : {"../evil", "sub/evil", "..", "."}) {
    auto a = Archive({{"first.pprof", "1"}, {bad, "x"}});
    Error err = WriteProfileArchive(*a, host);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(ReadFile(host + "/first.pprof"), "1");  // written before the bad entry, kept
  }
  struct stat st;
  EXPECT_NE(::stat(dir.Path("evil").c_str(), &st), 0);
  EXPECT_NE(::stat((host + "/sub").c_str(), &st), 0);
}

}  // namespace
}  // namespace quarn::cli::testing
