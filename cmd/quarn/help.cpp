#include "cmd/quarn/help.h"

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
  return out;
}

void printManPage(std::string_view page) { (void)termOut().Write(page); }

void printCommandPage(std::string_view command, std::string_view short_usage) {
  std::optional<std::string_view> page = ManPage(command);
  printManPage(page ? *page : short_usage);
}

}  // namespace quarn::cli
