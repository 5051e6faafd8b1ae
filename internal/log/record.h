// Record is what one log call produces: level, message, time and the call
// stack where it was made. The stack is kept as raw program counters and
// turned into source frames only when a handler asks for them, so that a
// record that is never traced costs no symbolisation.
#ifndef QUARN_INTERNAL_LOG_RECORD_H_
#define QUARN_INTERNAL_LOG_RECORD_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/log/level.h"

// The messages of the log stream (kms/protobuf/log.pb.h), declared here so
// that code which only logs does not compile the protobuf headers.
namespace google::protobuf {
class Timestamp;
}  // namespace google::protobuf
namespace zorva::kms {
class LogRecord;
class LogRecord_StackFrame;
}  // namespace zorva::kms

namespace quarn::log {

// The most frames a record keeps.
inline constexpr int kMaxFrames = 6;

// One entry of a call stack.
struct Frame {
  using Message = zorva::kms::LogRecord_StackFrame;

  std::string function;  // short name: namespaces and class, no parameters or template arguments
  std::string file;      // source path, relative to the source tree for our own code
  int line = 0;

  quarn::Error MarshalPB(Message* msg) const;
  quarn::Error UnmarshalPB(const Message& msg);

  friend bool operator==(const Frame&, const Frame&) = default;
};

class Record {
 public:
  using Message = zorva::kms::LogRecord;

  Level level = kLevelInfo;
  std::string message;
  Time time;  // the zero time: the record has no time

  Record() = default;
  Record(Time t, Level l, std::string msg) : level(l), message(std::move(msg)), time(t) {}

  // The frames in use, innermost first, at most kMaxFrames.
  std::vector<Frame> Frames() const;
  // True when the record carries a call stack.
  bool HasFrames() const { return npcs_ > 0 || explicit_ != nullptr; }

  // Replaces the call stack with the first kMaxFrames of `frames`.
  void SetFrames(std::span<const Frame> frames);
  void ClearFrames();

  // To and from a LogRecord message: level, time, message and one stack
  // frame per frame in use. A longer trace keeps its first kMaxFrames.
  quarn::Error MarshalPB(Message* msg) const;
  quarn::Error UnmarshalPB(const Message& msg);

 private:
  friend Record NewRecord(Time time, Level level, std::string message, int skip);

  // Captured return addresses, innermost first; unused when explicit_ is set.
  uintptr_t pcs_[kMaxFrames] = {};
  int npcs_ = 0;
  // Frames given as values (from a message or a test); shared, immutable.
  std::shared_ptr<const std::vector<Frame>> explicit_;
};

// A record of the time, level and message with the calling stack: up to
// kMaxFrames return addresses, leaving out NewRecord itself and `skip` more
// frames (skip 0: the first frame is the caller of NewRecord). A negative
// skip captures no stack.
[[gnu::noinline]] Record NewRecord(Time time, Level level, std::string message, int skip);

// Fills `msg` from the record, with its frames only when `with_frames`.
quarn::Error MarshalRecord(const Record& r, bool with_frames, Record::Message* msg);

// Timestamps of the log messages, which Time converts both ways.
void MarshalTime(Time t, google::protobuf::Timestamp* ts);
// A message without a timestamp gives the Unix epoch.
Time UnmarshalTime(const Record::Message& msg);

// The length of the valid UTF-8 sequence at the start of `text` (1 to 4),
// or 0 when it starts with a byte that begins none (or is empty).
size_t UTF8SequenceLength(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD: protobuf
// refuses to decode strings that are not UTF-8, so a single bad byte from a
// client would otherwise break the reader of a whole log stream.
std::string ValidUTF8(std::string_view text);

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_RECORD_H_
