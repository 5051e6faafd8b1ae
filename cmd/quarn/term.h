// The tool's terminal: the writer over standard output, whether both
// standard streams are consoles, the text styles, the error exits and the
// JSON printer of API responses.
//
// The terminal state is worked out once, before any command runs (InitTerm),
// and only read afterwards. Styles apply only when standard output and
// standard error are both consoles; colours in addition are switched off by
// NO_COLOR, or by CLICOLOR=0 unless CLICOLOR_FORCE asks for them.
#ifndef QUARN_CMD_QUARN_TERM_H_
#define QUARN_CMD_QUARN_TERM_H_

#include <cstdlib>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/result.h"

namespace quarn::cli {

// A byte sink over a file descriptor that writes every byte or fails.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  // The number of bytes written; short only with an error.
  Error Write(std::string_view data) const;

 private:
  int fd_;
};

// Reads the console state and the colour settings of the environment.
void InitTerm();

// The writer over standard output: manual pages, the version output and
// most command output go through it unchanged.
const Writer& termOut();
// The writer over standard error.
const Writer& termErr();
// True when standard output and standard error are both consoles.
bool isTerm();

// The number of columns of the console on standard output: the window size
// of the terminal, else a positive COLUMNS, else 0. Always 0 when standard
// output is not a console, so that piped and redirected output never changes.
size_t termWidth();

// Cuts a table row so that it takes at most `width` columns on screen,
// ending a cut row with "…". Style sequences take no columns and a cut row
// ends all styles; a line end is kept. A width of 0 means no limit.
std::string FitRow(std::string_view row, size_t width);
// FitRow applied to every line of `rows` with the console's width.
std::string FitTable(std::string_view rows);

std::string Bold(std::string_view text);
std::string Dim(std::string_view text);
std::string Underline(std::string_view text);
std::string Red(std::string_view text);
std::string Blue(std::string_view text);
std::string Green(std::string_view text);
std::string Yellow(std::string_view text);

// Ends the process with status 1 after printing "Error: " and the text on
// standard error. An error that joins several errors prints one "Error: "
// line per joined error on standard output instead.
[[noreturn]] void Exit(const Error& err);
[[noreturn]] void Exit(std::string_view message);

template <typename... Args>
[[noreturn]] void Exitf(std::string_view format, const Args&... args) {
  Exit(std::string_view(Format(format, args...)));
}

// Ends the process at once with `status`, without running static
// destructors: threads of the API client or of a signal watch may still
// run and must not keep the process alive or race its teardown.
[[noreturn]] void ExitProcess(int status);

// Writes `msg` in the JSON mapping under the schema's JSON names, with
// fields at their default left out: indented by four blanks on a console,
// one line otherwise. No line end follows.
Error FprintJSONMessage(const Writer& w, const google::protobuf::Message& msg);

// Writes an API response record (a type with a Message type and MarshalPB)
// as JSON, as FprintJSONMessage does.
template <typename Record>
Error FprintJSON(const Writer& w, const Record& record) {
  typename Record::Message msg;
  QUARN_RETURN_IF_ERROR(record.MarshalPB(&msg));
  return FprintJSONMessage(w, msg);
}

// A text that may be a secret (an API key "k1:" to "k4:", or a software HSM
// key "hsm:") shown only by its prefix, so that an error never echoes it.
// Any other text is returned unchanged.
std::string Redact(std::string_view text);
// Whether the text begins like an API key or a software HSM key.
bool LooksLikeKey(std::string_view text);

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_TERM_H_
