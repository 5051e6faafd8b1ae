// The logs command: its level, trace and time parsers, the text form of a
// record, and the command against a real server's log stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "cmd/quarn/node_test_util.h"
#include "cmd/quarn/ops_commands.h"
#include "internal/base/format.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Checks the logs command in two ways. The parsers and the record formatter are called directly
// and need no server, and the relative times are computed from a fixed moment passed in as now.
// The LogsTest cases run whole command lines, most of them against the node in node_, and compare
// exit status, standard output and standard error. Those that count records depend on what the
// node logged while starting, so they ask for a time window that reaches back before the start.
// The interrupt case uses a child process, because it has to signal a stream that is still open.
TEST(LogsParseTest, Levels) {
  // Names match in any letter case and lie four apart, from debug at -4 to ERROR at 8. A bare
  // integer is taken as the level itself, so values between the names, such as 2, can be asked for
  // too.
  struct Case {
    const char* text;
    int64_t level;
  } ok[] = {{"WARN", 4}, {"Warn", 4}, {"info", 0}, {"debug", -4}, {"ERROR", 8}, {"2", 2}, {"-8", -8}};
  for (const Case& c : ok) {
    auto l = ParseLogLevel(c.text);
    ASSERT_TRUE(l.ok()) << c.text;
    EXPECT_EQ(*l, c.level) << c.text;
  }
  EXPECT_EQ(ParseLogLevel("loud").error().message(), "invalid level 'loud'");

  // The two extra words map to the ends of the signed 32-bit range, so the named levels and plain
  // integers fall between them.
  EXPECT_EQ(*ParseTraceLevel("never"), 2147483647);
  // 2147483648 is one more than a 32-bit int can hold, so the literal is made long long before the
  // minus applies.
  EXPECT_EQ(*ParseTraceLevel("ALWAYS"), -2147483648LL);
  EXPECT_EQ(*ParseTraceLevel("warn"), 4);
  EXPECT_EQ(*ParseTraceLevel("-3"), -3);
  // 4294967296 is 2^32, whose low 32 bits are all zero. A parser that narrowed the number before
  // checking its range would accept it as level 0, which is INFO.
  EXPECT_EQ(ParseTraceLevel("4294967296").error().message(), "invalid trace level '4294967296'");
  EXPECT_EQ(ParseTraceLevel("x").error().message(), "invalid trace level 'x'");
}

TEST(LogsParseTest, Since) {
  // A fixed moment gives the relative cases exact answers. It lies on 1 March of a year without a
  // leap day, so one day back has to land on 28 February.
  const Time now = *Time::ParseRFC3339("2025-03-01T14:02:59Z");
  // Relative texts are subtracted from now: 1h30m before 14:02:59 is 12:32:59. Texts with an
  // offset are converted to UTC, so 02:00 at +02:00 becomes 00:00Z.
  struct Case {
    const char* text;
    const char* want;  // RFC 3339
  } cases[] = {
      {"today", "2025-03-01T00:00:00Z"},
      {"yesterday", "2025-02-28T00:00:00Z"},
      {"5 min ago", "2025-03-01T13:57:59Z"},
      {"2 days ago", "2025-02-27T14:02:59Z"},
      {"1 day ago", "2025-02-28T14:02:59Z"},
      {"3 hours ago", "2025-03-01T11:02:59Z"},
      {"10 sec ago", "2025-03-01T14:02:49Z"},
      {"1h30m ago", "2025-03-01T12:32:59Z"},
      {"90s ago", "2025-03-01T14:01:29Z"},
      {"2024-01-01", "2024-01-01T00:00:00Z"},
      {"2024-01-01 00:00:00", "2024-01-01T00:00:00Z"},
      {"2024-01-01 10:11:12.5", "2024-01-01T10:11:12.5Z"},
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
      {"2024-01-01T02:00:00+02:00", "2024-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseSince(c.text, now);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    // The table has no fraction on whole seconds and a single digit in 10:11:12.5, so this form
    // must drop trailing zeros.
    EXPECT_EQ(t->FormatRFC3339Nano(), c.want) << c.text;
  }
  // A clock time is that time in UTC on the local date.
  auto clock = ParseSince("08:30:00", now);
  ASSERT_TRUE(clock.ok());
  // The date takes ten characters, so the comparison starts at the T. The date itself depends on
  // the time zone of the machine and can't be pinned.
  EXPECT_EQ(clock->FormatRFC3339().substr(10), "T08:30:00Z");
  // Among the rejected texts are an unknown unit, a month 13 and a clock time without seconds. The
  // message repeats the text as given, so the empty one yields "invalid '--since '".
  for (const char* bad : {"2 weeks ago", "x days ago", "tomorrow", "2024-13-01", "8:30", ""}) {
    auto t = ParseSince(bad, now);
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_EQ(t.error().message(), quarn::Format("invalid '--since %s'", bad));
  }
}

TEST(LogsFormatTest, TextForm) {
  log::LogRecord r;
  r.time = *Time::ParseRFC3339("2025-03-01T14:02:59Z");
  r.level = 2;
  r.message = "hello";
  // The two frames differ in how the function name is shortened: only what precedes the last slash
  // goes, so a/b/c.F prints as c.F while the C++ name stays whole. File paths are printed
  // unchanged.
  r.trace = {{"quarn::db::DB::Apply", "internal/db/db.cpp", 12}, {"a/b/c.F", "/usr/lib/x.c", 3}};
  // Trace lines are indented to start under the message: 19 characters of time, a space, a label
  // padded to 5 and another space make 26 columns.
  EXPECT_EQ(FormatLogRecord(r, false),
            "2025-03-01 14:02:59 INFO  hello\n"
            "                          internal/db/db.cpp:12:quarn::db::DB::Apply()\n"
            "                          /usr/lib/x.c:3:c.F()\n");
  // The second argument suppresses the trace lines, although r.trace still holds both frames.
  EXPECT_EQ(FormatLogRecord(r, true), "2025-03-01 14:02:59 INFO  hello\n");
  // A zero time prints as 19 blanks, which keeps the label in the column it has in records with a
  // time.
  r.time = Time();
  r.trace.clear();
  // The values sit at the edges of the bands: 8 is the first ERROR, 7 the last WARN, 4 the first
  // WARN, 3 still INFO and -1 already DEBUG.
  for (auto [level, label] : std::vector<std::pair<int, std::string>>{
           {12, "ERROR"}, {8, "ERROR"}, {7, "WARN "}, {4, "WARN "}, {-1, "DEBUG"}, {-8, "DEBUG"}, {3, "INFO "}}) {
    r.level = level;
    EXPECT_EQ(FormatLogRecord(r, true), std::string(19, ' ') + " " + label + " hello\n") << level;
  }
}

// The node's start leaves a few records in its buffer: at least one INFO and
// one WARN.
class LogsTest : public NodeTest {};

TEST_F(LogsTest, PrintsBufferedRecords) {
  // With -n the command ends by itself after that many records, which lets Run return. Without it
  // the stream stays open, as in the interrupt case.
  RunResult r = Run({"logs", "-l", "debug", "--since", "1 hour ago", "-n", "2", node_->addr()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string attach = "Successfully attached to '" + node_->addr() +
                             "'. Log records [>= DEBUG] are printed below.\n\n";
  ASSERT_THAT(r.out, StartsWith(attach));
  // The banner shares standard output with the records and has line ends of its own, so it is cut
  // off before counting.
  const std::string lines = r.out.substr(attach.size());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;

  RunResult warn = Run({"logs", "-q", "--short", "--since", "today", "-n", "1", node_->addr()});
  ASSERT_EQ(warn.status, 0) << warn.err;
  EXPECT_THAT(warn.out, HasSubstr(" WARN  No redundancy enforced during writes."));
  // A single line end also shows that -q dropped the banner, which would have added two more.
  EXPECT_EQ(std::count(warn.out.begin(), warn.out.end(), '\n'), 1);

  RunResult level2 = Run({"logs", "-l", "2", "--since", "today", "-n", "1", node_->addr()});
  // Level 2 has no name, so the banner writes it as an offset from the named level below it.
  EXPECT_THAT(level2.out, HasSubstr("[>= INFO+2]"));

  // JSON records follow one another with nothing between them.
  RunResult json = Run({"logs", "--json", "-l", "debug", "--since", "today", "-n", "2", node_->addr()});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, StartsWith("{"));
  EXPECT_THAT(json.out, HasSubstr("}{"));
  // The last record has no line end after it either, so the output stops at its closing brace.
  EXPECT_EQ(json.out.back(), '}');
  EXPECT_THAT(json.out, Not(HasSubstr("Successfully attached")));
}

TEST_F(LogsTest, InterruptEndsQuietly) {
  RunOptions opts = node_->Env();
  Child child({"logs", node_->addr()}, opts);
  // The signal must wait until the banner shows that the stream is attached. Sent earlier, it
  // could end the process during startup, and the test would not cover an open stream.
  ASSERT_TRUE(child.WaitFor("are printed below."));
  child.Signal(SIGINT);
  RunResult r = child.Wait();
  // An interrupt is the ordinary way to leave an unbounded stream, so it counts as success and
  // reports nothing.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(LogsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"logs"}, "Error: no host specified\n"},
      {{"logs", "a", "b"}, "Error: too many arguments\n"},
      {{"logs", "-l", "loud", node_->addr()}, "Error: invalid level 'loud'\n"},
      {{"logs", "--since", "2 weeks ago", node_->addr()}, "Error: invalid '--since 2 weeks ago'\n"},
      {{"logs", "--trace", "sometimes", node_->addr()}, "Error: invalid trace level 'sometimes'\n"},
      {{"logs", "127.0.0.1:" + std::to_string(FreePort())}, "Error: "},
  };
  // Errors are compared as prefixes because of the last case: it dials a local port from FreePort,
  // and the text after "Error: " is whatever the failed connection reports.
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_THAT(r.err, StartsWith(c.err));
  }
  RunResult h = RunQuarn({"logs", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_THAT(h.out, StartsWith("Usage:\n    quarn logs [-k] [-q] [--short] [--json] [-a KEY] [-l LEVEL] [-m MSG]\n"
                                "                [--since WHEN] [-n NUM] HOST[:PORT]\n\n"));
}

}  // namespace
}  // namespace quarn::cli::testing
