#include "internal/log/record.h"

#include <algorithm>
#include <string_view>

#include "internal/sys/stack.h"
#include "kms/protobuf/log.pb.h"

namespace quarn::log {

namespace {

// Frames of the C library and of std::thread that start the program or a
// thread; the walk ends at the first of them. `main` itself is ours and kept.
bool IsRuntimeFrame(const sys::Frame& f) {
  if (f.function == "main") return false;
  if (f.is_thread_start) return true;
  std::string_view file = f.file;
  return f.function == "execute_native_thread_routine" || file.ends_with("bits/std_thread.h") ||
         file.ends_with("src/c++11/thread.cc");
}

// Where the inline logging calls live.
constexpr std::string_view kLoggerHeader = "internal/log/logger.h";

// The plumbing of std::invoke, between a thread's start and its function:
// never informative, so passed over.
bool IsInvokeFrame(const sys::Frame& f) { return std::string_view(f.file).ends_with("bits/invoke.h"); }

}  // namespace

size_t UTF8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

namespace {

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n = UTF8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

void SetText(std::string* out, const std::string& text) {
  if (IsValidUTF8(text)) {
    *out = text;
  } else {
    *out = ValidUTF8(text);
  }
}

}  // namespace

std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t n = UTF8SequenceLength(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

quarn::Error Frame::MarshalPB(Message* msg) const {
  SetText(msg->mutable_function(), function);
  SetText(msg->mutable_file(), file);
  msg->set_line(static_cast<uint32_t>(line));
  return quarn::Error();
}

quarn::Error Frame::UnmarshalPB(const Message& msg) {
  function = msg.function();
  file = msg.file();
  line = static_cast<int32_t>(msg.line());
  return quarn::Error();
}

std::vector<Frame> Record::Frames() const {
  if (explicit_ != nullptr) return *explicit_;
  std::vector<Frame> out;
  for (int i = 0; i < npcs_ && out.size() < kMaxFrames; ++i) {
    // Inlined calls come first, as frames of their own.
    for (const sys::Frame& f : sys::Symbolize(pcs_[i])) {
      if (IsRuntimeFrame(f)) return out;
      if (f.function == "?" || IsInvokeFrame(f)) continue;  // no function information
      std::string file = sys::ShortSourcePath(f.file);
      // The inline logging calls themselves are not where the record arose.
      if (out.empty() && std::string_view(file).ends_with(kLoggerHeader)) continue;
      out.push_back(Frame{f.function, std::move(file), f.line});
      if (out.size() == kMaxFrames) break;
    }
  }
  return out;
}

void Record::SetFrames(std::span<const Frame> frames) {
  npcs_ = 0;
  size_t n = std::min(frames.size(), static_cast<size_t>(kMaxFrames));
  explicit_ = std::make_shared<const std::vector<Frame>>(frames.begin(), frames.begin() + n);
}

void Record::ClearFrames() {
  npcs_ = 0;
  explicit_.reset();
}

void MarshalTime(Time t, google::protobuf::Timestamp* ts) {
  ts->set_seconds(t.UnixSeconds());
  ts->set_nanos(t.Nanosecond());
}

Time UnmarshalTime(const Record::Message& msg) {
  if (!msg.has_time()) return Time::Unix(0);
  // Clamped so that a hostile timestamp cannot overflow the conversion.
  constexpr int64_t kLimit = int64_t{1} << 62;
  int64_t sec = std::clamp<int64_t>(msg.time().seconds(), -kLimit, kLimit);
  return Time::Unix(sec, msg.time().nanos());
}

quarn::Error MarshalRecord(const Record& r, bool with_frames, Record::Message* msg) {
  msg->set_level(static_cast<int32_t>(r.level));
  MarshalTime(r.time, msg->mutable_time());
  SetText(msg->mutable_message(), r.message);
  if (with_frames && r.HasFrames()) {
    for (const Frame& f : r.Frames()) QUARN_RETURN_IF_ERROR(f.MarshalPB(msg->add_trace()));
  }
  return quarn::Error();
}

quarn::Error Record::MarshalPB(Message* msg) const { return MarshalRecord(*this, true, msg); }

quarn::Error Record::UnmarshalPB(const Message& msg) {
  level = msg.level();
  message = msg.message();
  time = UnmarshalTime(msg);
  ClearFrames();
  if (msg.trace_size() > 0) {
    std::vector<Frame> frames(std::min(msg.trace_size(), kMaxFrames));
    for (size_t i = 0; i < frames.size(); ++i) {
      QUARN_RETURN_IF_ERROR(frames[i].UnmarshalPB(msg.trace(static_cast<int>(i))));
    }
    explicit_ = std::make_shared<const std::vector<Frame>>(std::move(frames));
  }
  return quarn::Error();
}

Record NewRecord(Time time, Level level, std::string message, int skip) {
  Record r(time, level, std::move(message));
  if (skip >= 0) {
    // One more for NewRecord's own frame.
    r.npcs_ = sys::CaptureStack(r.pcs_, kMaxFrames, skip + 1);
  }
  asm volatile("");  // keep the capture out of a tail position
  return r;
}

}  // namespace quarn::log
