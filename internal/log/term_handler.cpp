/*
 * Formats a log record as terminal text in a byte buffer and hands it to the writer. Handle drives
 * the path: AppendTermRecord lays out time, level, message and optional call frames, and passes
 * the message, file and function texts through AppendEscaped. The helpers append to the caller's
 * buffer and never clear it. NewTermHandler settles the colour choice once, when it builds the
 * handler.
 */
#include "internal/log/term_handler.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarn::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

void Append(pool::Buffer* out, std::string_view s) { out->insert(out->end(), s.begin(), s.end()); }

// Tested from the highest threshold down, so a level between two named ones takes the colour of
// the lower.
std::string_view LevelColor(Level level) {
  if (level >= kLevelError) return "\x1b[31m";
  if (level >= kLevelWarn) return "\x1b[33m";
  if (level >= kLevelInfo) return "\x1b[32m";
  return "\x1b[34m";
}

void AppendTime(pool::Buffer* out, Time t) {
  if (t.IsZero()) {
    Append(out, "                   ");  // 19 spaces
    return;
  }
  Time::Civil c = t.UTC();
  char buf[48];
  int n = snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                   c.day, c.hour, c.minute, c.second);
  // A four-digit year gives n = 19, the width of the blanks for a zero time. A negative n means
  // that formatting failed, and nothing is appended.
  Append(out, std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

// The text after the last "/" of a function name (a package path, in names
// from elsewhere), where the "/" of operator/ and operator/= is no separator.
std::string_view LastPathElement(std::string_view fn) {
  constexpr std::string_view kOperator = "operator";
  for (size_t end = fn.size(); end > 0;) {
    size_t slash = fn.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    // The length test comes first because the subtraction would wrap for a slash nearer the start.
    // In "a/b::operator/" the slash at 13 follows "operator" and is passed over; the one at 1 ends
    // the search, giving "b::operator/".
    if (slash < kOperator.size() || fn.substr(slash - kOperator.size(), kOperator.size()) != kOperator) {
      return fn.substr(slash + 1);
    }
    end = slash;
  }
  return fn;
}

bool NoColor() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && v[0] != '\0';
}

}  // namespace

void AppendEscaped(pool::Buffer* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [&](std::string_view prefix, uint8_t c) {
    Append(out, prefix);
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 0xF]);
  };
  // The bytes from start up to i need no escape and are not yet copied; each run is appended whole
  // when an escape or the end of the text is reached.
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    size_t n = 1;
    if (c >= 0x80) {
      n = UTF8SequenceLength(text.substr(i));
      // Printable characters beyond ASCII pass; the C1 controls U+0080 to
      // U+009F (CSI among them) do not.
      if (n > 1 && !(c == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0)) {
        i += n;
        continue;
      }
    }
    Append(out, text.substr(start, i - start));
    switch (c) {
      case '\n':
        Append(out, "\\n");
        break;
      case '\r':
        Append(out, "\\r");
        break;
      case '\t':
        Append(out, "\\t");
        break;
      default:
        if (n == 2) {
          hex("\\u00", static_cast<uint8_t>(text[i + 1]));  // a C1 control
        } else {
          // A C0 control, DEL, or a byte that is not UTF-8, which an 8-bit
          // terminal would take for a C1 control.
          hex("\\x", c);
          // Only one byte was escaped, so the next one must be examined afresh.
          n = 1;
        }
    }
    i += n;
    start = i;
  }
  Append(out, text.substr(start));
}

void AppendTermRecord(pool::Buffer* out, const Record& record, bool colorize, bool trace) {
  AppendTime(out, record.time);
  out->push_back(' ');
  if (colorize) Append(out, LevelColor(record.level));
  std::string level = LevelText(record.level);
  Append(out, level);
  // Brings a four-character level to five columns: 19 for the time, 5 for the level and two spaces
  // make the 26 that frame lines are indented by.
  if (level.size() < 5) out->push_back(' ');
  if (colorize) Append(out, kReset);
  out->push_back(' ');
  AppendEscaped(out, record.message);
  out->push_back('\n');
  if (!trace || !record.HasFrames()) return;
  for (const Frame& f : record.Frames()) {
    Append(out, "                          ");  // 26 spaces: under the message
    if (colorize) Append(out, kDim);
    AppendEscaped(out, f.file);
    out->push_back(':');
    Append(out, std::to_string(f.line));
    out->push_back(':');
    AppendEscaped(out, LastPathElement(f.function));
    Append(out, "()");
    if (colorize) Append(out, kReset);
    out->push_back('\n');
  }
}

TermHandler::TermHandler(std::shared_ptr<Writer> w, HandlerOptions opts, bool colorize)
    : WriterHandler(std::move(w), std::move(opts)), colorize_(colorize) {}

// The record and its frame lines go out in a single Write, so the writer gets them as one piece.
quarn::Error TermHandler::Handle(const Record& record) {
  pool::ScopedBuffer buf(1024);
  buf->clear();
  AppendTermRecord(buf.get(), record, colorize(), opts_.Trace(record.level));
  return w_.Write(std::string_view(reinterpret_cast<const char*>(buf->data()), buf->size()));
}

std::shared_ptr<TermHandler> NewTermHandler(std::shared_ptr<Writer> w, HandlerOptions opts) {
  bool colorize = false;
  // Must look at the writer before w is moved from below. Any other kind of writer, or a null one,
  // leaves colours off.
  if (auto* f = dynamic_cast<const FileWriter*>(w.get()); f != nullptr) {
    colorize = isatty(f->fd()) == 1 && !NoColor();
  }
  return std::make_shared<TermHandler>(std::move(w), std::move(opts), colorize);
}

}  // namespace quarn::log
