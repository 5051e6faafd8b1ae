// The help command: prints the manual page of a command, concept or guide
// chosen by its name or by a prefix of it.
#include <algorithm>
#include <string>
#include <vector>

#include "cmd/quarn/commands.h"
#include "cmd/quarn/help.h"
#include "cmd/quarn/term.h"

namespace quarn::cli {

void help(const std::string& name, const std::vector<std::string>& args) {
  FlagSet flags(name);
  SetShortUsage(&flags, std::string(kUsage));
  if (ParseFlags(&flags, args)) return;
  if (flags.NArg() == 0) {
    (void)termErr().Write(kUsage);
    ExitProcess(2);
  }
  const std::string& topic = flags.Args()[0];
  if (std::optional<std::string_view> page = ManPage(topic)) {
    printManPage(*page);
    return;
  }
  std::vector<std::string> matches;
  for (const std::string& t : Topics()) {
    if (t.compare(0, topic.size(), topic) == 0) matches.push_back(t);
  }
  if (matches.empty()) Exitf("no help for '%s' available", Redact(topic));
  if (matches.size() == 1) {
    printManPage(*ManPage(matches[0]));
    return;
  }
  std::sort(matches.begin(), matches.end());
  std::string out = "Help for the following commands and concepts is available:\n\n";
  for (const std::string& m : matches) out += "\t " + m + "\n";
  (void)termOut().Write(out);
}

}  // namespace quarn::cli
