/*
 * Holds the process-wide terminal state and the output paths built on it. InitTerm fills one
 * shared TermState, which the style functions and isTerm then read, so it has to run before any
 * styled output. Table output is cut to a console width that is worked out separately, on first
 * use. The Exit functions write their message through the unbuffered writers and end in
 * ExitProcess.
 */
#include "cmd/quarn/term.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pool/pool.h"
#include "kms/protobuf/json.h"

namespace quarn::cli {

namespace {

struct TermState {
  bool is_term = false;
  // SGR parameters of each style; empty: the style leaves text unchanged.
  std::string bold, dim, underline, red, blue, green, yellow;
};

// Until InitTerm has run, is_term is false and every style is empty, so text passes through
// unchanged.
TermState& State() {
  static TermState state;
  return state;
}

// The 7 extra bytes are two for the opening sequence, one for the "m" and four for the reset. The
// reset ends all styles, so styled text placed inside other styled text also ends the outer style.
std::string Styled(const std::string& params, std::string_view text) {
  if (params.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + params.size() + 7);
  out += "\x1b[";
  out += params;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

bool EnvSetNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

// NO_COLOR wins over everything else. With CLICOLOR=0, a CLICOLOR_FORCE of 1 keeps colours on,
// while unset, empty or 0 leaves them off.
bool ColorsOff() {
  if (EnvSetNonEmpty("NO_COLOR")) return true;
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor == nullptr || std::string_view(clicolor) != "0") return false;
  const char* force = std::getenv("CLICOLOR_FORCE");
  return force == nullptr || force[0] == '\0' || std::string_view(force) == "0";
}

}  // namespace

// write may take only part of the data, so the rest is offered again until nothing is left. A call
// interrupted by a signal is repeated.
Error Writer::Write(std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", fd_ == 1 ? "/dev/stdout" : fd_ == 2 ? "/dev/stderr" : "", errno);
    }
    if (n == 0) return Error::New("short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void InitTerm() {
  TermState& s = State();
  // Standard error is asked only when standard output is a console.
  s.is_term = ::isatty(1) == 1 && ::isatty(2) == 1;
  if (!s.is_term) return;
  s.bold = "1";
  s.dim = "2";
  s.underline = "4";
  // Bold, dim and underline are already set, so switching colours off leaves them in effect.
  if (ColorsOff()) return;
  s.red = "31";
  s.blue = "34";
  s.green = "32";
  s.yellow = "33";
}

const Writer& termOut() {
  static const Writer w(1);
  return w;
}

const Writer& termErr() {
  static const Writer w(2);
  return w;
}

bool isTerm() { return State().is_term; }

size_t termWidth() {
  // Computed once and kept, so resizing the window during a run does not change the width.
  static const size_t width = [] {
    if (::isatty(1) != 1) return size_t{0};
    struct winsize ws {};
    if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return size_t{ws.ws_col};
    const char* columns = std::getenv("COLUMNS");
    if (columns == nullptr || *columns == '\0') return size_t{0};
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(columns, &end, 10);
    // The whole value must be a positive number: "80" is taken, "80x" is ignored. errno is cleared
    // before the call because strtol sets it only on overflow.
    if (errno != 0 || *end != '\0' || n <= 0) return size_t{0};
    return static_cast<size_t>(n);
  }();
  return width;
}

std::string FitRow(std::string_view row, size_t width) {
  if (width == 0) return std::string(row);
  std::string_view end_of_line;
  if (!row.empty() && row.back() == '\n') {
    end_of_line = "\n";
    row.remove_suffix(1);
  }
  constexpr std::string_view kEllipsis = "\xe2\x80\xa6";  // "…": one column
  // Walk the row once: `keep` is where a cut leaves off (room for the
  // ellipsis), `columns` the columns taken so far.
  size_t columns = 0, keep = std::string_view::npos;
  bool styled = false;
  for (size_t i = 0; i < row.size();) {
    // A style sequence runs up to its final byte between 0x40 and 0x7e, such as the "m" in
    // "\x1b[31m". It is passed over without counting columns, and an unfinished one runs to the
    // end of the row.
    if (row[i] == '\x1b' && i + 1 < row.size() && row[i + 1] == '[') {
      styled = true;
      size_t j = i + 2;
      while (j < row.size() && !(row[j] >= 0x40 && row[j] <= 0x7e)) ++j;
      i = j < row.size() ? j + 1 : j;
      continue;
    }
    // The last column is reserved for the ellipsis, but the cut happens only if one more character
    // follows. With width 5, "abcde" stays whole, while "abcdefg" keeps 4 bytes and becomes
    // "abcd…".
    if (columns + 1 == width) keep = i;
    if (columns == width) {
      std::string out(row.substr(0, keep));
      out += kEllipsis;
      // The cut may have dropped the row's own reset, which would let its style run on into the
      // next row.
      if (styled) out += "\x1b[0m";
      out += end_of_line;
      return out;
    }
    ++columns;
    // A character takes all of its UTF-8 bytes and one column.
    ++i;
    while (i < row.size() && (static_cast<unsigned char>(row[i]) & 0xc0) == 0x80) ++i;
  }
  std::string out(row);
  out += end_of_line;
  return out;
}

std::string FitTable(std::string_view rows) {
  const size_t width = termWidth();
  if (width == 0) return std::string(rows);
  std::string out;
  while (!rows.empty()) {
    const size_t nl = rows.find('\n');
    // The line end stays with its row, and a last row without one is still handled.
    const size_t n = nl == std::string_view::npos ? rows.size() : nl + 1;
    out += FitRow(rows.substr(0, n), width);
    rows.remove_prefix(n);
  }
  return out;
}

std::string Bold(std::string_view t) { return Styled(State().bold, t); }
std::string Dim(std::string_view t) { return Styled(State().dim, t); }
std::string Underline(std::string_view t) { return Styled(State().underline, t); }
std::string Red(std::string_view t) { return Styled(State().red, t); }
std::string Blue(std::string_view t) { return Styled(State().blue, t); }
std::string Green(std::string_view t) { return Styled(State().green, t); }
std::string Yellow(std::string_view t) { return Styled(State().yellow, t); }

void ExitProcess(int status) {
  // _exit does not flush stdio buffers, so anything still held there would be lost without this.
  std::fflush(nullptr);
  ::_exit(status);
}

void Exit(const Error& err) {
  if (!err.joined().empty()) {
    std::string out;
    for (const Error& e : err.joined()) {
      // Empty errors among the joined ones get no line, but the status is still 1.
      if (!e) continue;
      out += Red("Error: ");
      out += e.message();
      out += '\n';
    }
    (void)termOut().Write(out);
    ExitProcess(1);
  }
  Exit(std::string_view(err.message()));
}

void Exit(std::string_view message) {
  std::string out = Red("Error: ");
  out += message;
  out += '\n';
  (void)termErr().Write(out);
  ExitProcess(1);
}

Error FprintJSONMessage(const Writer& w, const google::protobuf::Message& msg) {
  Result<std::string> line = kms::protobuf::MarshalJSON(msg, kms::protobuf::JsonNaming::kJsonNames);
  if (!line.ok()) return line.error();
  pool::ScopedBuffer buf(1000);
  // The text is appended below, so the buffer has to start out empty.
  buf->clear();
  if (isTerm()) {
    // The ordered type keeps the fields in the order they were marshalled. Parsing reports failure
    // through a discarded value instead of an exception.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*line, nullptr, false);
    if (doc.is_discarded()) return Error::New("cannot indent JSON");
    // Invalid UTF-8 is replaced, as dump would otherwise throw on it.
    const std::string text = doc.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    buf->insert(buf->end(), text.begin(), text.end());
  } else {
    buf->insert(buf->end(), line->begin(), line->end());
  }
  return w.Write(std::string_view(reinterpret_cast<const char*>(buf->data()), buf->size()));
}

bool LooksLikeKey(std::string_view text) {
  // The digit must be 1 to 4 and the colon must follow at once, so "k5:" or "key:" does not count.
  if (text.size() >= 3 && text[0] == 'k' && text[1] >= '1' && text[1] <= '4' && text[2] == ':') return true;
  return text.size() >= 4 && text.substr(0, 4) == "hsm:";
}

std::string Redact(std::string_view text) {
  if (!LooksLikeKey(text)) return std::string(text);
  // The prefix stays readable with its colon: "k1:abc" becomes "k1:***" and "hsm:abc" becomes
  // "hsm:***". The fixed three stars do not reveal the length.
  const size_t keep = text[0] == 'k' ? 3 : 4;
  return std::string(text.substr(0, keep)) + "***";
}

}  // namespace quarn::cli
