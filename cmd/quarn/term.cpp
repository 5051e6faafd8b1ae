#include "cmd/quarn/term.h"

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

TermState& State() {
  static TermState state;
  return state;
}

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

bool ColorsOff() {
  if (EnvSetNonEmpty("NO_COLOR")) return true;
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor == nullptr || std::string_view(clicolor) != "0") return false;
  const char* force = std::getenv("CLICOLOR_FORCE");
  return force == nullptr || force[0] == '\0' || std::string_view(force) == "0";
}

}  // namespace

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

std::string Bold(std::string_view t) { return Styled(State().bold, t); }
std::string Dim(std::string_view t) { return Styled(State().dim, t); }
std::string Underline(std::string_view t) { return Styled(State().underline, t); }
std::string Red(std::string_view t) { return Styled(State().red, t); }
std::string Blue(std::string_view t) { return Styled(State().blue, t); }
std::string Green(std::string_view t) { return Styled(State().green, t); }
std::string Yellow(std::string_view t) { return Styled(State().yellow, t); }

void ExitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

void Exit(const Error& err) {
  if (!err.joined().empty()) {
    std::string out;
    for (const Error& e : err.joined()) {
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
  buf->clear();
  if (isTerm()) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*line, nullptr, false);
    if (doc.is_discarded()) return Error::New("cannot indent JSON");
    const std::string text = doc.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    buf->insert(buf->end(), text.begin(), text.end());
  } else {
    buf->insert(buf->end(), line->begin(), line->end());
  }
  return w.Write(std::string_view(reinterpret_cast<const char*>(buf->data()), buf->size()));
}

bool LooksLikeKey(std::string_view text) {
  if (text.size() >= 3 && text[0] == 'k' && text[1] >= '1' && text[1] <= '4' && text[2] == ':') return true;
  return text.size() >= 4 && text.substr(0, 4) == "hsm:";
}

std::string Redact(std::string_view text) {
  if (!LooksLikeKey(text)) return std::string(text);
  const size_t keep = text[0] == 'k' ? 3 : 4;
  return std::string(text.substr(0, keep)) + "***";
}

}  // namespace quarn::cli
