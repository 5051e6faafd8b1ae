// The entry point, the command table and the terminal output, run through
// the real executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quarn/run_test_util.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the built tool with chosen arguments, environment and terminal setting, and checks the exit
// status and what was written. The cases cover the top-level options, the matching of command
// prefixes, styling, and the help pages. No state passes between cases; inside a case, the output
// of one run often serves as the expected text or the input of the next. This constant is shared
// because the plain usage text and the general help open with the same lines.
const std::string kUsageStart = "Usage:\n    quarn [options] <command>\n\nCommands:\n    server            Start";

TEST(EntryPointTest, UsageAndHelp) {
  RunResult none = RunQuarn({});
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, StartsWith(kUsageStart));
  EXPECT_THAT(none.err, HasSubstr("information about all commands and topics.\n"));
  EXPECT_EQ(none.out, "");
  for (const char* flag : {"-h", "--help"}) {
    RunResult r = RunQuarn({flag});
    EXPECT_EQ(r.status, 0) << flag;
    // The help text must equal the usage text byte for byte; only the stream and the status
    // differ.
    EXPECT_EQ(r.out, none.err) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(EntryPointTest, Version) {
  // In the third call the leading -v wins over the command after it, so server never sees its
  // --help.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"-v"}, {"-v", "server", "--help"}}) {
    RunResult r = RunQuarn(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, StartsWith("Version    "));
    EXPECT_THAT(r.out, HasSubstr(" commit="));
    EXPECT_THAT(r.out, HasSubstr("\nRuntime    "));
    EXPECT_THAT(r.out, HasSubstr(" linux/amd64 "));
    // The output is captured and not shown on a terminal, so no escape sequence may appear in it.
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
  }
  // Given the value false, the option prints nothing and the text is taken
  // as a command word.
  RunResult f = RunQuarn({"--version=false"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "Error: '--version=false' is not a sub-command\n");
  EXPECT_EQ(f.out, "");

  RunResult unknown = RunQuarn({"--frobnicate"});
  EXPECT_EQ(unknown.status, 1);
  // Only the start of the message and the option name are pinned, which leaves the flag parser
  // free in its wording.
  EXPECT_THAT(unknown.err, StartsWith("Error: "));
  EXPECT_THAT(unknown.err, HasSubstr("--frobnicate"));
}

TEST(EntryPointTest, CommandResolution) {
  // An exact name wins over longer names that begin with it, which is why stat runs although
  // stat-key also fits. For "set" only set-policy is left, because server parts from it at the
  // third letter, while "se" still fits both.
  struct Case {
    std::string word;
    int status;
    std::string err;  // exact standard error
  } cases[] = {
      {"st", 1, "Error: 'st' is ambiguous. command candidates: [stat stat-enclave stat-key stat-policy]\n"},
      {"se", 1, "Error: 'se' is ambiguous. command candidates: [server set-policy]\n"},
      {"xyz", 1, "Error: 'xyz' is not a sub-command\n"},
      // "stat" runs stat, which wants an API key; "set" runs set-policy.
      {"stat", 1, "Error: no API key provided. Consider setting $ZORVA_KMS_API_KEY'\n"},
      {"set", 1, "Error: no policy provided\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunQuarn({c.word});
    EXPECT_EQ(r.status, c.status) << c.word;
    EXPECT_EQ(r.err, c.err) << c.word;
  }
  // A unique prefix runs the command: "en" is env, "iden" is identity.
  RunResult en = RunQuarn({"en", "ZORVA_KMS_SERVER"}, {.env = {{"ZORVA_KMS_SERVER", "a:1"}}});
  EXPECT_EQ(en.status, 0);
  EXPECT_EQ(en.out, "a:1\n");
  RunResult iden = RunQuarn({"iden", "-h"});
  EXPECT_EQ(iden.status, 0);
  EXPECT_THAT(iden.out, StartsWith("Usage:\n    quarn identity "));

  // The empty word begins every name.
  RunResult empty = RunQuarn({""});
  EXPECT_EQ(empty.status, 1);
  ASSERT_THAT(empty.err, StartsWith("Error: '' is ambiguous. command candidates: ["));
  // The list is cut out at the opening bracket, because the spaces in the message before it would
  // be counted too.
  const std::string list = empty.err.substr(empty.err.find('[') + 1);
  // Names are separated by single spaces, so 38 commands leave 37 spaces. Adding or removing a
  // command changes this number.
  EXPECT_EQ(std::count(list.begin(), list.end(), ' ') + 1, 38) << list;
}

TEST(EntryPointTest, KeyLikeWordIsNotEchoed) {
  // A key typed in place of a command is a secret, so the error has to name the problem without
  // repeating it. The piece searched for is the start of the key after its prefix, so a shortened
  // echo that kept the beginning would fail as well.
  const std::string key = "k4:4MxrO0Ju2zd8vSl5mZx3wcDmQM3cuXUjzb5QcTjqDHXw";
  RunResult r = RunQuarn({key});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("is not a sub-command"));
  EXPECT_THAT(r.err, Not(HasSubstr("4MxrO0Ju2zd8")));
}

TEST(EntryPointTest, SoftHSMKey) {
  RunResult plain = RunQuarn({"--soft-hsm"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_THAT(plain.out, StartsWith("hsm:"));
  // Without a line end the output can be passed on as an argument untrimmed, as the next run does.
  EXPECT_EQ(plain.out.find('\n'), std::string::npos);
  // It is a key the identity command takes.
  RunResult id = RunQuarn({"identity", plain.out});
  EXPECT_EQ(id.status, 0) << id.err;
  EXPECT_THAT(id.out, HasSubstr("Your API key for this HSM key:"));

  RunResult term = RunQuarn({"--soft-hsm"}, {.terminal = true});
  EXPECT_EQ(term.status, 0);
  // On a terminal the key stands in bold between its escape codes, with the explanation around it,
  // so this output could not be fed to identity as it is.
  EXPECT_THAT(term.out, StartsWith("Your software HSM key:\n\n   \x1b[1mhsm:"));
  EXPECT_THAT(term.out, HasSubstr("\x1b[0m\n\nThis is the only time it is shown. Keep it secret and secure!\n"));
  EXPECT_THAT(term.out, HasSubstr("Without your HSM key you cannot decrypt any data within your KMS cluster.\n"));
}

TEST(EntryPointTest, StylesOnATerminal) {
  // NO_COLOR counts only when it is not empty. CLICOLOR=0 turns colours off as well, and
  // CLICOLOR_FORCE overrides that with the value 1 but not with 0.
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    bool red;
  } cases[] = {
      {{}, true},
      {{{"NO_COLOR", "1"}}, false},
      {{{"NO_COLOR", ""}}, true},
      {{{"CLICOLOR", "0"}}, false},
      {{{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "0"}}, false},
      {{{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, true},
      {{{"CLICOLOR", "1"}}, true},
  };
  for (const Case& c : cases) {
    RunResult r = RunQuarn({"xyz"}, {.env = c.env, .terminal = true});
    EXPECT_EQ(r.status, 1);
    if (c.red) {
      // With a terminal attached the error text shows up in r.out, not r.err. Only the "Error: "
      // prefix is coloured, and the reset comes before the message.
      EXPECT_EQ(r.out, "\x1b[31mError: \x1b[0m'xyz' is not a sub-command\n");
    } else {
      EXPECT_EQ(r.out, "Error: 'xyz' is not a sub-command\n");
    }
  }
  // Standard error off the console: no console at all, so no styles, bare
  // values and one-line JSON.
  RunResult half = RunQuarn({"identity"}, {.terminal = true, .stderr_null = true});
  EXPECT_THAT(half.out, StartsWith("k4:"));
  EXPECT_THAT(half.out, Not(HasSubstr("\x1b")));
  RunResult half_json = RunQuarn({"identity", "--json"}, {.terminal = true, .stderr_null = true});
  // The key follows the brace with no line break or indent, which is the compact form used off a
  // console.
  EXPECT_THAT(half_json.out, StartsWith("{\"key\":\"k4:"));
  RunResult half_soft = RunQuarn({"--soft-hsm"}, {.terminal = true, .stderr_null = true});
  EXPECT_THAT(half_soft.out, StartsWith("Your software HSM key:\n\n   hsm:"));  // stdout alone decides here

  // Without colours bold still applies.
  RunResult bold = RunQuarn({"--soft-hsm"}, {.env = {{"NO_COLOR", "1"}}, .terminal = true});
  EXPECT_THAT(bold.out, HasSubstr("\x1b[1mhsm:"));
}

}  // namespace
}  // namespace quarn::cli::testing

namespace quarn::cli::testing {
namespace {

// Asking for help without a topic is treated like a call without a command: status 2 and standard
// error. With -h the same text goes to standard output with status 0.
TEST(HelpTest, PagesByTopicAndOption) {
  RunResult none = RunQuarn({"help"});
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, StartsWith(kUsageStart));
  EXPECT_THAT(none.err, HasSubstr("all commands and topics.\n\nAvailable help topics:\n\n"
                                  "    enclave           Namespace isolation and multi-tenancy.\n"));
  EXPECT_THAT(none.err, HasSubstr("\nAvailable workflow guides (see 'quarn help workflows'):\n\n"
                                  "    workflows         Overview of all workflow guides.\n"));
  // The beginning, the section headings and the last line are pinned instead of the whole text, so
  // entries can be added in between without touching this test.
  EXPECT_THAT(none.err, ::testing::EndsWith("    tovik             Migrate the master keys in TOVIK to Quarn.\n"));
  RunResult h = RunQuarn({"help", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, none.err);

  RunResult env = RunQuarn({"help", "env"});
  EXPECT_EQ(env.status, 0);
  EXPECT_THAT(env.out, StartsWith("QUARN-ENV(1)               General Commands Manual                QUARN-ENV(1)\n"));
  // The page is the same by either route, through the help command or through the option of the
  // command itself.
  EXPECT_EQ(RunQuarn({"env", "--help"}).out, env.out);

  // A prefix that one topic begins with prints it; the page comes before
  // any check of the arguments.
  RunResult ser = RunQuarn({"help", "ser"});
  EXPECT_THAT(ser.out, StartsWith("QUARN-SERVER(1)"));
  RunResult identity = RunQuarn({"identity", "--help", "--key", "only"});
  EXPECT_EQ(identity.status, 0);
  EXPECT_THAT(identity.out, StartsWith("QUARN-IDENTITY(1)"));
  RunResult server = RunQuarn({"server", "--help", "a", "b"});
  EXPECT_EQ(server.status, 0);
  // server --help must give the page that the prefix "ser" found, even with two stray words after
  // the option.
  EXPECT_EQ(server.out, ser.out);

  RunResult unknown = RunQuarn({"help", "zz"});
  // An unknown topic gives status 1, as an unknown command does; 2 is kept for the case where no
  // topic was named.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: no help for 'zz' available\n");
}

}  // namespace
}  // namespace quarn::cli::testing
