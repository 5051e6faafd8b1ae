// The error exits and the JSON printer, in this process: a forked child
// runs the call that ends the process, with its output in pipes.
#include "cmd/quarn/term.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "kms/response.h"

namespace quarn::cli {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

Outcome InChild(const std::function<void()>& fn) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    InitTerm();  // pipes: no console, plain output
    fn();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  o.out = ReadAll(out[0]);
  o.err = ReadAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

TEST(TermTest, ExitPrintsOnce) {
  Outcome single = InChild([] { Exit(Error::New("it failed")); });
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.err, "Error: it failed\n");
  EXPECT_EQ(single.out, "");

  // The parts of a joined error go to standard output, a line each.
  Outcome joined = InChild([] { Exit(Error::Join({Error::New("host a: down"), Error::New("host b: refused")})); });
  EXPECT_EQ(joined.status, 1);
  EXPECT_EQ(joined.out, "Error: host a: down\nError: host b: refused\n");
  EXPECT_EQ(joined.err, "");

  Outcome formatted = InChild([] { Exitf("failed to read %s: %v", "x", Error::New("gone")); });
  EXPECT_EQ(formatted.err, "Error: failed to read x: gone\n");
}

TEST(TermTest, FprintJSON) {
  Outcome empty = InChild([] {
    if (Error err = FprintJSON(termOut(), kms::DecryptResponse{})) Exit(err);
  });
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "{}");

  // Fields by their JSON names, on one line off a console, no line end.
  Outcome named = InChild([] {
    kms::EnclaveStatusResponse r;
    r.name = "tenant-1";
    r.created_at = Time::Unix(1700000000);
    if (Error err = FprintJSON(termOut(), r)) Exit(err);
  });
  EXPECT_EQ(named.out, "{\"name\":\"tenant-1\",\"created_at\":\"2023-11-14T22:13:20Z\"}");
}

TEST(TermTest, FitRow) {
  const std::string blue_name = "\x1b[34mapp-key\x1b[0m";
  struct Case {
    std::string row;
    size_t width;
    std::string want;
  } cases[] = {
      {"AES256   app-key\n", 0, "AES256   app-key\n"},    // no limit
      {"AES256   app-key\n", 16, "AES256   app-key\n"},   // fits exactly
      {"AES256   app-key\n", 15, "AES256   app-k…\n"},
      {"AES256   app-key", 12, "AES256   ap…"},          // no line end
      {"abc\n", 1, "…\n"},
      {"", 5, ""},
      // Styles take no columns; a cut inside one ends it.
      {"AES256   " + blue_name + "\n", 16, "AES256   " + blue_name + "\n"},
      {"AES256   " + blue_name + "\n", 12, "AES256   \x1b[34map…\x1b[0m\n"},
      // A multi-byte character is one column and never split.
      {"● Node 1 at é-host\n", 14, "● Node 1 at é…\n"},
      {"ééé\n", 3, "ééé\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FitRow(c.row, c.width), c.want) << c.row << " @" << c.width;
}

TEST(TermTest, NoWidthOffAConsole) {
  Outcome o = InChild([] {
    ::setenv("COLUMNS", "20", 1);
    (void)termOut().Write(std::to_string(termWidth()) + "|" + FitTable("a long row that would be cut\nx\n"));
  });
  EXPECT_EQ(o.out, "0|a long row that would be cut\nx\n");
}

TEST(TermTest, Redact) {
  EXPECT_EQ(Redact("k4:AAAAsecret"), "k4:***");
  EXPECT_EQ(Redact("hsm:aes256:secret"), "hsm:***");
  EXPECT_EQ(Redact("stat"), "stat");
  EXPECT_EQ(Redact("k5:x"), "k5:x");
}

}  // namespace
}  // namespace quarn::cli
