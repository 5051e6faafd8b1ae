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
  Append(out, std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

bool NoColor() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && v[0] != '\0';
}

}  // namespace

void AppendEscaped(pool::Buffer* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20) continue;
    Append(out, text.substr(start, i - start));
    start = i + 1;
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
      default: {
        const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        Append(out, std::string_view(esc, 4));
      }
    }
  }
  Append(out, text.substr(start));
}

void AppendTermRecord(pool::Buffer* out, const Record& record, bool colorize, bool trace) {
  AppendTime(out, record.time);
  out->push_back(' ');
  if (colorize) Append(out, LevelColor(record.level));
  std::string level = LevelText(record.level);
  Append(out, level);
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
    std::string_view fn = f.function;
    size_t slash = fn.rfind('/');
    if (slash != std::string_view::npos) fn.remove_prefix(slash + 1);
    AppendEscaped(out, fn);
    Append(out, "()");
    if (colorize) Append(out, kReset);
    out->push_back('\n');
  }
}

TermHandler::TermHandler(std::shared_ptr<Writer> w, HandlerOptions opts, bool colorize)
    : w_(std::move(w), opts.write_async), opts_(std::move(opts)), colorize_(colorize) {}

quarn::Error TermHandler::Handle(const Record& record) {
  pool::ScopedBuffer buf(1024);
  buf->clear();
  AppendTermRecord(buf.get(), record, colorize(), opts_.Trace(record.level));
  return w_.Write(std::string_view(reinterpret_cast<const char*>(buf->data()), buf->size()));
}

std::shared_ptr<TermHandler> NewTermHandler(std::shared_ptr<Writer> w, HandlerOptions opts) {
  bool colorize = false;
  if (auto* f = dynamic_cast<const FileWriter*>(w.get()); f != nullptr) {
    colorize = isatty(f->fd()) == 1 && !NoColor();
  }
  return std::make_shared<TermHandler>(std::move(w), std::move(opts), colorize);
}

}  // namespace quarn::log
