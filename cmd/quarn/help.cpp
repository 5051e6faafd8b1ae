#include "cmd/quarn/help.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/quarn/embedded.h"
#include "cmd/quarn/term.h"

namespace quarn::cli {

namespace {

constexpr std::string_view kSuffix = ".man";

// The topic of a top-level page file, or empty for other files.
std::string_view TopicOf(std::string_view path) {
  if (path.find('/') != std::string_view::npos || path.size() <= kSuffix.size() ||
      path.substr(path.size() - kSuffix.size()) != kSuffix) {
    return {};
  }
  return path.substr(0, path.size() - kSuffix.size());
}

// A section heading: a line at the left margin in capitals, such as
// "SEE ALSO" (the header and footer lines hold lower-case letters).
bool IsHeading(std::string_view line) {
  if (line.empty() || line[0] < 'A' || line[0] > 'Z') return false;
  for (char c : line) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == ',')) return false;
  }
  return true;
}

// Bold as a pager shows it: each character struck over itself, which less
// shows as bold with or without -R (escape sequences need -R).
std::string Overstruck(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    out += '\b';
    out += c;
  }
  return out;
}

// The page with its headings in bold: escape sequences for the terminal,
// or overstruck characters for a pager.
std::string Emphasize(std::string_view page, bool for_pager) {
  std::string out;
  out.reserve(page.size() + 256);
  while (!page.empty()) {
    size_t end = page.find('\n');
    std::string_view line = page.substr(0, end);
    if (!IsHeading(line)) {
      out += line;
    } else {
      out += for_pager ? Overstruck(line) : Bold(line);
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    page.remove_prefix(end + 1);
  }
  return out;
}

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The pager: the shell command in PAGER, else "less -R" when less is
// installed; empty for none.
std::vector<std::string> PagerCommand() {
  const char* pager = std::getenv("PAGER");
  if (pager != nullptr && pager[0] != '\0') return {"/bin/sh", "-c", pager};
  if (OnPath("less")) return {"less", "-R"};
  return {};
}

// Writes the text to the standard input of the pager. False when it cannot
// be started, so that the caller writes the text itself.
bool Page(std::vector<std::string> argv, std::string_view text) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return false;
  }
  // A pager that the user quits early closes the pipe: that is no failure.
  std::signal(SIGPIPE, SIG_IGN);
  (void)Writer(fds[1]).Write(text);
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

std::optional<std::string_view> ManPage(std::string_view topic) {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    std::string_view t = TopicOf(f.path);
    if (!t.empty() && t == topic) return f.text();
  }
  return std::nullopt;
}

std::vector<std::string> Topics() {
  std::vector<std::string> out;
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    std::string_view t = TopicOf(f.path);
    if (!t.empty()) out.emplace_back(t);
  }
  // The files sort by path, which puts "add-key.man" before "add.man".
  std::sort(out.begin(), out.end());
  return out;
}

void printManPage(std::string_view page) {
  if (!isTerm()) {
    (void)termOut().Write(page);
    return;
  }
  // Colours off (NO_COLOR) leaves the page plain, as it is stored.
  const bool colors = !Red("").empty();
  std::vector<std::string> pager = PagerCommand();
  if (!pager.empty() && Page(std::move(pager), colors ? Emphasize(page, true) : std::string(page))) return;
  (void)termOut().Write(colors ? Emphasize(page, false) : std::string(page));
}

void printCommandPage(std::string_view command, std::string_view short_usage) {
  std::optional<std::string_view> page = ManPage(command);
  printManPage(page ? *page : short_usage);
}

}  // namespace quarn::cli
