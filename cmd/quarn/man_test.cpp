// The manual pages carried by the executable: every command but help has
// one that names each option of the command's own usage text, help serves
// every topic, the pages keep their layout, and on a terminal they go
// through the pager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn/commands.h"
#include "cmd/quarn/help.h"
#include "cmd/quarn/run_test_util.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kConcepts = {"enclave", "iam",    "keys",   "hsm",    "tls",
                                            "cluster", "config", "api",    "metrics"};
const std::vector<std::string> kGuides = {
    "workflows",      "cluster-deploy", "cluster-scale", "cluster-repair", "cluster-backup",
    "cluster-issue",  "cluster-upgrade", "key-rotation", "change-hsm",     "renew-cert",
    "change-cred",    "brevane",        "tovik"};

std::vector<std::string> CommandNames() {
  std::vector<std::string> out;
  for (const auto& [name, handler] : NewCommandTable()) {
    if (name != "help") out.push_back(name);
  }
  return out;
}

bool IsOptionChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// The options that a usage text names: "--name" and "-n" tokens that stand
// alone (after a blank, "[" or a quote), such as "[-k]" or "-a, --api-key".
std::set<std::string> OptionsOf(std::string_view usage) {
  std::set<std::string> out;
  for (size_t i = 0; i + 1 < usage.size(); ++i) {
    if (usage[i] != '-') continue;
    if (i > 0 && std::string_view(" [|'(").find(usage[i - 1]) == std::string_view::npos) continue;
    size_t j = i + 1;
    if (usage[j] == '-') ++j;
    size_t start = j;
    while (j < usage.size() && IsOptionChar(usage[j])) ++j;
    if (j == start || !((usage[start] >= 'a' && usage[start] <= 'z') || (usage[start] >= 'A' && usage[start] <= 'Z'))) continue;
    std::string opt(usage.substr(i, j - i));
    if (opt[1] != '-' && opt.size() != 2) continue;  // "-abc" is no option of ours
    out.insert(opt);
    i = j;
  }
  return out;
}

// Whether the page names the option as a whole token.
bool Names(std::string_view page, const std::string& opt) {
  for (size_t at = page.find(opt); at != std::string_view::npos; at = page.find(opt, at + 1)) {
    bool before_ok = at == 0 || !IsOptionChar(page[at - 1]);
    size_t end = at + opt.size();
    bool after_ok = end == page.size() || !IsOptionChar(page[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

size_t Columns(std::string_view line) {
  return static_cast<size_t>(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ManPageTest, EveryCommandPageNamesEveryOptionOfItsUsage) {
  for (const std::string& name : CommandNames()) {
    SCOPED_TRACE(name);
    std::optional<std::string_view> page = ManPage(name);
    ASSERT_TRUE(page.has_value()) << "no manual page";
    RunResult usage = RunQuarn({name, "-h"});
    EXPECT_EQ(usage.status, 0);
    for (const std::string& opt : OptionsOf(usage.out)) {
      EXPECT_TRUE(Names(*page, opt)) << "the page does not name " << opt;
    }
    EXPECT_TRUE(Names(*page, "--help"));
    RunResult help = RunQuarn({name, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, *page);
  }
}

TEST(ManPageTest, OptionsOfUsageText) {
  EXPECT_EQ(OptionsOf("Usage:\n    quarn x [-k] [-a KEY] [--rm ID]... NAME\n    -a, --api-key KEY  Use '--compress off'.\n"),
            (std::set<std::string>{"-a", "-k", "--api-key", "--rm", "--compress"}));
  EXPECT_EQ(OptionsOf("quarn-add - add a node, 2-3 HOST:PORT -1 $ZORVA_KMS_API_KEY"), std::set<std::string>{});
  EXPECT_TRUE(Names("       -v, --version VERSION", "-v"));
  EXPECT_FALSE(Names("       --versions", "--version"));
}

TEST(ManPageTest, HelpServesEveryTopic) {
  std::set<std::string> want = {"all"};
  for (const std::string& c : CommandNames()) want.insert(c);
  want.insert(kConcepts.begin(), kConcepts.end());
  want.insert(kGuides.begin(), kGuides.end());
  ASSERT_EQ(want.size(), 60u);
  std::vector<std::string> topics = Topics();
  EXPECT_EQ(std::set<std::string>(topics.begin(), topics.end()), want);
  EXPECT_TRUE(std::is_sorted(topics.begin(), topics.end()));
  for (const std::string& topic : want) {
    SCOPED_TRACE(topic);
    RunResult r = RunQuarn({"help", topic});
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(ManPage(topic).has_value());
    EXPECT_EQ(r.out, *ManPage(topic));
  }
}

// Header, footer, width and the section headings of each kind of page.
TEST(ManPageTest, PagesKeepTheirLayout) {
  const std::set<std::string> with_files = {"server", "env", "identity", "changelog", "pprof", "backup",
                                            "restore", "rm", "rm-hsm", "ls-hsm", "edit", "add-policy"};
  std::set<std::string> concepts(kConcepts.begin(), kConcepts.end());
  std::set<std::string> guides(kGuides.begin(), kGuides.end());
  for (const std::string& topic : Topics()) {
    if (topic == "all") continue;
    SCOPED_TRACE(topic);
    std::string page(*ManPage(topic));
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.back(), '\n');
    std::vector<std::string> lines = Lines(page);
    const bool command = !concepts.count(topic) && !guides.count(topic);
    const std::string name = "QUARN-" + Upper(topic) + (command ? "(1)" : "(7)");
    const std::string title = command                ? "General Commands Manual"
                              : concepts.count(topic) ? "Miscellaneous Information Manual"
                                                      : "Quarn Workflow Guide";
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines.front().substr(0, name.size()), name);
    EXPECT_THAT(lines.front(), HasSubstr(title));
    EXPECT_EQ(lines.front().substr(lines.front().size() - name.size()), name);
    EXPECT_EQ(lines.back().substr(0, 6), "Quarn ");
    EXPECT_EQ(lines.back().substr(lines.back().size() - name.size()), name);
    EXPECT_EQ(lines[2], "NAME");
    EXPECT_EQ(lines[3].rfind("       quarn-" + topic + " - ", 0), 0u) << lines[3];
    std::vector<std::string> headings;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      EXPECT_LE(Columns(lines[i]), 78u) << lines[i];
      if (!lines[i].empty() && lines[i][0] != ' ') headings.push_back(lines[i]);
    }
    EXPECT_EQ(headings.back(), "SEE ALSO");
    if (!command) {
      EXPECT_EQ(headings[1], "DESCRIPTION");
      continue;
    }
    EXPECT_THAT(page, HasSubstr("quarn(1)\n\nQuarn "));
    std::vector<std::string> want = {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"};
    if (topic != "identity") want.push_back("ENVIRONMENT");
    if (with_files.count(topic)) want.push_back("FILES");
    want.push_back("EXIT STATUS");
    if (topic == "add-policy") want.push_back("POLICY FORMAT");
    want.push_back("EXAMPLES");
    want.push_back("SEE ALSO");
    EXPECT_EQ(headings, want);
  }
}

TEST(ManPageTest, AllListsEveryCommandButStatEnclave) {
  std::string all(*ManPage("all"));
  EXPECT_EQ(all.rfind("Usage:\n    quarn [options] <command>\n\nCommands:\n", 0), 0u);
  for (const std::string& name : CommandNames()) {
    EXPECT_EQ(all.find("\n    " + name + " ") != std::string::npos, name != "stat-enclave") << name;
  }
  EXPECT_THAT(all, HasSubstr("\n    help              Print help information.\n"));
  EXPECT_THAT(all, HasSubstr("--soft-hsm"));
}

// On a terminal a page goes through PAGER (a shell command), its headings
// overstruck for bold unless NO_COLOR is set; without PAGER and without
// less it is written straight out, bold by escape sequences; off a
// terminal it is written unchanged.
TEST(ManPageTest, PagerOnTerminalOnly) {
  const std::string page(*ManPage("env"));
  RunResult piped = RunQuarn({"help", "env"}, {.env = {{"PAGER", "sed s/^/paged:/"}}});
  EXPECT_EQ(piped.out, page);

  RunResult paged = RunQuarn({"help", "env"}, {.env = {{"PAGER", "sed s/^/paged:/"}, {"NO_COLOR", std::nullopt}}, .terminal = true});
  EXPECT_EQ(paged.status, 0);
  EXPECT_THAT(paged.out, HasSubstr("paged:QUARN-ENV(1)"));
  EXPECT_THAT(paged.out, HasSubstr("paged:N\bNA\bAM\bME\bE"));
  EXPECT_THAT(paged.out, Not(HasSubstr("\x1b[")));
  EXPECT_THAT(paged.out, HasSubstr("paged:       quarn-env - "));

  RunResult plain = RunQuarn({"env", "--help"}, {.env = {{"PAGER", "sed s/^/paged:/"}, {"NO_COLOR", "1"}}, .terminal = true});
  EXPECT_EQ(plain.status, 0);
  EXPECT_THAT(plain.out, HasSubstr("paged:NAME"));
  EXPECT_THAT(plain.out, Not(HasSubstr("\x1b[")));

  TempDir empty;
  RunResult direct = RunQuarn({"help", "env"}, {.env = {{"PAGER", std::nullopt}, {"PATH", empty.path()}, {"NO_COLOR", std::nullopt}}, .terminal = true});
  EXPECT_EQ(direct.status, 0);
  EXPECT_THAT(direct.out, HasSubstr("QUARN-ENV(1)"));
  EXPECT_THAT(direct.out, HasSubstr("\x1b[1mSEE ALSO\x1b[0m"));
  RunResult direct_plain = RunQuarn({"help", "env"}, {.env = {{"PAGER", std::nullopt}, {"PATH", empty.path()}, {"NO_COLOR", "1"}}, .terminal = true});
  EXPECT_THAT(direct_plain.out, HasSubstr("SEE ALSO"));
  EXPECT_THAT(direct_plain.out, Not(HasSubstr("\x1b[")));
}

}  // namespace
}  // namespace quarn::cli::testing
