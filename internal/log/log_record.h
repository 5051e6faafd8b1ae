// LogRecord is the API's record of one server log entry as the log stream
// carries it, with its conversion to and from the LogRecord message and the
// reading of one stream frame: a 4-byte big-endian length, then the message.
#ifndef QUARN_INTERNAL_LOG_LOG_RECORD_H_
#define QUARN_INTERNAL_LOG_LOG_RECORD_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/log/io.h"
#include "internal/log/level.h"
#include "internal/log/record.h"
#include "kms/protobuf/log.pb.h"

namespace quarn::log {

// A frame of the stream that is longer than the reader's buffer.
extern const quarn::Error kErrLogRecordTooLarge;

// One entry of a record's call stack: function, file and line.
using StackFrame = Frame;

struct LogRecord {
  using Message = zorva::kms::LogRecord;

  Level level = kLevelInfo;
  std::string message;
  Time time;
  std::vector<StackFrame> trace;  // innermost first; empty when the writer left it out

  // Always writes a timestamp, the zero time included.
  quarn::Error MarshalPB(Message* msg) const;
  // A message without a timestamp gives the Unix epoch, not the zero time.
  quarn::Error UnmarshalPB(const Message& msg);
};

// Reads the next frame from `r` into `buf` and fills `record`. buf.size()
// (at least 4) is the largest message that can be read. kErrEOF when the
// stream ends cleanly before a frame, kErrUnexpectedEOF when a frame is cut
// short, kErrLogRecordTooLarge (with the message left unread) when the frame
// does not fit. After any error the stream is out of step.
quarn::Error ReadLogRecord(Reader* r, std::span<uint8_t> buf, LogRecord* record);

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_LOG_RECORD_H_
