/*
 * Checks the report text against fixed values, the limit on printed frames against a real deep
 * recursion, and the exit status in a child process. FixedInfo supplies the values that would
 * differ from run to run. Deep captures its own stack, BuildReport turns that into text, and
 * CountFrameLines counts the lines.
 */
#include "internal/assert/assert.h"

#include <gtest/gtest.h>

#include "internal/sys/stack.h"

namespace quarn::assert {
namespace {

ReportInfo FixedInfo() {
  ReportInfo info;
  info.version = "2026-12-18T15-00-13Z";
  info.commit = "0123456789abcdef0123456789abcdef01234567";
  info.modified = true;
  info.runtime = "gcc12.2.0";
  info.compiler = "gcc";
  info.pid = 42;
  info.threads = 1;
  info.max_procs = 8;
  info.num_cpu = 8;
  info.time = "2026-12-18 15:00:13 UTC";
  return info;
}

[[gnu::noinline]] int Deep(int depth, uintptr_t* pcs, int max) {
  if (depth == 0) return sys::CaptureStack(pcs, max, 0);
  int n = Deep(depth - 1, pcs, max);
  // The empty asm after the recursive call keeps it from becoming a tail call, so each level keeps
  // a frame of its own on the stack.
  asm volatile("");
  return n;
}

int CountFrameLines(const std::string& report) {
  int n = 0;
  // Frame lines begin with a tab, so "\n\t" marks the start of each; a closing "\t..." line is
  // counted too.
  for (size_t p = report.find("\n\t"); p != std::string::npos; p = report.find("\n\t", p + 1)) ++n;
  return n;
}

TEST(AssertTest, ReportInformationBlock) {
  // With n at 0 the null pointer is never read, and the empty stack leaves just the blank line
  // after the message.
  std::string r = BuildReport("assertion violated: false", nullptr, 0, FixedInfo());
  EXPECT_EQ(r,
            "assertion violated: false\n"
            "\n"
            "quarn:   2026-12-18T15-00-13Z (commit 0123456789ab, modified)\n"
            "runtime: gcc12.2.0 gcc linux/amd64\n"
            "process: pid 42, 1 thread, CPUAffinity 8, NumCPU 8\n"
            "time:    2026-12-18 15:00:13 UTC\n");
  ReportInfo unknown = FixedInfo();
  unknown.version = "<unknown>";
  unknown.commit = "<unknown>";
  unknown.modified = false;
  unknown.fips = true;
  unknown.threads = 3;
  r = BuildReport("m", nullptr, 0, unknown);
  EXPECT_NE(r.find("quarn:   <unknown> (commit <unknown>)\n"), std::string::npos) << r;
  EXPECT_NE(r.find("linux/amd64 (fips140)\n"), std::string::npos);
  EXPECT_NE(r.find("3 threads"), std::string::npos);
}

TEST(AssertTest, StackIsCutAt32Frames) {
  uintptr_t pcs[64];
  int n = Deep(40, pcs, 34);
  std::string r = BuildReport("m", pcs, n, FixedInfo());
  EXPECT_EQ(CountFrameLines(r), 33) << r;  // 32 frames and "\t..."
  EXPECT_NE(r.find("\t...\n\n"), std::string::npos);
  EXPECT_NE(r.find("internal/assert/assert_test.cpp:"), std::string::npos) << r;
  EXPECT_NE(r.find("Deep()\n"), std::string::npos) << r;

  n = Deep(0, pcs, 5);
  r = BuildReport("m", pcs, n, FixedInfo());
  EXPECT_EQ(r.find("\t..."), std::string::npos);
}

TEST(AssertDeathTest, FailedCheckExitsWith137) {
  // The "\n\t" in the pattern demands a stack line directly after the message.
  EXPECT_EXIT(Always(false), ::testing::ExitedWithCode(137), "^assertion violated: false\n\t");
  EXPECT_EXIT(Never(true), ::testing::ExitedWithCode(137), "assertion violated: true\n");
  Always(true);
  Never(false);
}

}  // namespace
}  // namespace quarn::assert
