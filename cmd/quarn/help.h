// The manual pages that the executable carries, looked up by topic name,
// and the printing of a page.
#ifndef QUARN_CMD_QUARN_HELP_H_
#define QUARN_CMD_QUARN_HELP_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::cli {

// The page of a topic (a command name, a concept or a guide), if the
// executable carries one.
std::optional<std::string_view> ManPage(std::string_view topic);
// Every topic that has a page, in ascending byte order.
std::vector<std::string> Topics();

// Writes a page to termOut unchanged when standard output is no terminal.
// On a terminal the page goes through the pager (PAGER, else "less -R" when
// installed, else straight out), with bold headings unless colours are off.
void printManPage(std::string_view page);
// Prints the page of a command; a command without a page yet prints its
// short usage text instead.
void printCommandPage(std::string_view command, std::string_view short_usage);

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_HELP_H_
