// changelog: the behaviour changes of each release, from the release notes
// that the executable carries under "changelog/".
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cmd/quarn/command_flags.h"
#include "cmd/quarn/commands.h"
#include "cmd/quarn/embedded.h"
#include "cmd/quarn/ops_commands.h"
#include "cmd/quarn/term.h"
#include "internal/sys/buildinfo.h"

namespace quarn::cli {

namespace {

constexpr std::string_view kChangelogUsage =
    "Usage:\n"
    "    quarn changelog [RELEASE [RELEASE]]\n"
    "\n"
    "Examples:\n"
    "    1. Print the changes of all releases, newest first:\n"
    "       $ quarn changelog\n"
    "\n"
    "    2. Print the changes of one release:\n"
    "       $ quarn changelog RELEASE.2026-12-04T23-06-24Z\n"
    "\n"
    "    3. Print the changes after a first release up to and including a second:\n"
    "       $ quarn changelog RELEASE.2026-06-24T10-30-16Z RELEASE.2026-12-04T23-06-24Z\n";

// substr clamps to the length of `s`, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  // The length test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

ChangelogFolder EmbeddedChangelog() {
  ChangelogFolder folder;
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    std::string_view path = f.path;
    // 10 is the length of "changelog/". "changelog/latest.man" is stored as "latest.man", while a
    // path with a further slash, such as "changelog/a/b.man", is left out.
    if (StartsWith(path, "changelog/") && path.find('/', 10) == std::string_view::npos) {
      folder.emplace(std::string(path.substr(10)), f.text());
    }
  }
  return folder;
}

Result<std::pair<std::string, std::string>> readChangelogFile(const ChangelogFolder& folder, const std::string& name) {
  auto it = folder.find(name);
  if (it == folder.end()) return Errorf("failed to read changelog file %s: file does not exist", name);
  std::string_view text = it->second;
  const size_t nl = text.find('\n');
  // Without a line break `nl` is npos, so the whole text becomes the heading and the body stays
  // empty.
  std::string heading(text.substr(0, nl));
  // The body starts at the line break itself, and the loop below strips only line breaks. "A\n\n
  // o  x\n" gives heading "A" and body "   o  x\n", with the indentation of the first item kept.
  std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl);
  while (!body.empty() && (body.front() == '\n' || body.front() == '\r')) body.remove_prefix(1);
  return std::make_pair(std::move(heading), std::string(body));
}

Result<std::vector<changelogEntry>> readChangelog(const ChangelogFolder& folder, const std::string& version) {
  if (folder.empty()) return Error::New("failed to read changelog: no release notes");
  std::vector<changelogEntry> entries;
  for (const auto& [name, text] : folder) {
    // latest.man fails this test and is handled separately below; other files are ignored.
    if (!StartsWith(name, "RELEASE.") || !EndsWith(name, ".man")) continue;
    QUARN_ASSIGN_OR_RETURN(auto file, readChangelogFile(folder, name));
    // Drops the four characters of ".man", so the tag is the name a user types.
    entries.push_back({name.substr(0, name.size() - 4), std::move(file.first), std::move(file.second)});
  }
  // Tags hold fixed-width timestamps from year to second, so comparing them as text orders them by
  // time.
  std::sort(entries.begin(), entries.end(), [](const changelogEntry& a, const changelogEntry& b) { return a.tag < b.tag; });
  // Required even when the build turns out to be a listed release and its text goes unused; a
  // missing latest.man fails each call.
  QUARN_ASSIGN_OR_RETURN(auto latest, readChangelogFile(folder, "latest.man"));
  if (version == "<unknown>") {
    // The empty tag marks an entry that can be shown but not selected by name. It is appended
    // after the sort, as an empty tag would otherwise sort first and be printed last.
    entries.push_back({"", std::move(latest.first), std::move(latest.second)});
  } else {
    const std::string tag = "RELEASE." + version;
    if (std::none_of(entries.begin(), entries.end(), [&](const changelogEntry& e) { return e.tag == tag; })) {
      // The notes of latest.man appear under the current build's own tag instead of their heading.
      // Being last in the list makes this entry the first one printed.
      entries.push_back({tag, tag, std::move(latest.second)});
    }
  }
  return entries;
}

Result<changelogEntry> findEntry(const std::vector<changelogEntry>& entries, const std::string& name) {
  for (const changelogEntry& e : entries) {
    if (!e.tag.empty() && e.tag == name) return e;
  }
  std::string valid;
  // Walks backwards so that the message lists the newest release first, and skips the untagged
  // entry because it cannot be named.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->tag.empty()) continue;
    if (!valid.empty()) valid += ", ";
    valid += it->tag;
  }
  return Errorf("unknown release '%s', valid releases are: %s", name, valid);
}

// `releases` is taken by value because a repeated name is dropped from it. No name selects
// everything, one name a single entry, and two names a range that excludes the older and includes
// the newer.
Result<std::string> renderChangelog(const ChangelogFolder& folder, const std::string& version,
                                    std::vector<std::string> releases) {
  QUARN_ASSIGN_OR_RETURN(std::vector<changelogEntry> entries, readChangelog(folder, version));
  // Naming a release twice means that release alone; as a range it would be empty, since the lower
  // bound is excluded.
  if (releases.size() == 2 && releases[0] == releases[1]) releases.pop_back();
  std::vector<changelogEntry> selected;
  if (releases.empty()) {
    selected.assign(entries.rbegin(), entries.rend());
  } else if (releases.size() == 1) {
    QUARN_ASSIGN_OR_RETURN(changelogEntry e, findEntry(entries, releases[0]));
    selected.push_back(std::move(e));
  } else if (releases.size() == 2) {
    // The two names may come in either order.
    const std::string lower = std::min(releases[0], releases[1]), upper = std::max(releases[0], releases[1]);
    // Both bounds must exist, so a mistyped name gives an error instead of a silently wrong range.
    QUARN_RETURN_IF_ERROR(findEntry(entries, lower).error());
    QUARN_RETURN_IF_ERROR(findEntry(entries, upper).error());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      // With tags A < B < C, the bounds A and C select C and B, in that order.
      if (!it->tag.empty() && it->tag > lower && it->tag <= upper) selected.push_back(*it);
    }
  } else {
    return Errorf("too many arguments: expected at most two releases, got %d", releases.size());
  }
  std::string out;
  for (size_t i = 0; i < selected.size(); ++i) {
    // Each entry ends in exactly one line break, so this one makes a single blank line between
    // entries and none at the end.
    if (i > 0) out += '\n';
    out += selected[i].heading;
    out += "\n\n";
    std::string_view body = selected[i].body;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    // A body of nothing but white space is replaced, so that a release without changes does not
    // look cut off.
    out += Blank(body) ? std::string_view("       None.") : body;
    out += '\n';
  }
  return out;
}

void changelog(const std::string& name, const std::vector<std::string>& args) {
  CommandFlags flags(name, kChangelogUsage);
  if (flags.ParseOrHelp(args)) return;
  const std::string version = sys::ReadBinaryInfo().Version;
  // The number of arguments is checked inside renderChangelog, so too many of them surface as its
  // error.
  Result<std::string> text = renderChangelog(EmbeddedChangelog(), version, flags.Args());
  if (!text.ok()) Exit(text.error());
  if (Error err = termOut().Write(*text)) Exit(err);
}

}  // namespace quarn::cli
