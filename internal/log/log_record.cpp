/*
 * Converts log entries to and from their protobuf message and reads length-prefixed frames from a
 * stream. ReadLogRecord uses the caller's buffer twice, for the length and then for the body over
 * it, before UnmarshalPB fills the record.
 */
#include "internal/log/log_record.h"

#include "kms/protobuf/log_handler.h"

namespace quarn::log {

const quarn::Error kErrLogRecordTooLarge = quarn::Error::New("kms: log record too large");

quarn::Error LogRecord::MarshalPB(Message* msg) const {
  Record r(time, level, message);
  QUARN_RETURN_IF_ERROR(MarshalRecord(r, false, msg));
  for (const StackFrame& f : trace) QUARN_RETURN_IF_ERROR(f.MarshalPB(msg->add_trace()));
  return quarn::Error();
}

quarn::Error LogRecord::UnmarshalPB(const Message& msg) {
  level = msg.level();
  message = msg.message();
  time = UnmarshalTime(msg);
  // Replaces all old frames, so a reused record keeps none from the message before.
  trace.assign(static_cast<size_t>(msg.trace_size()), StackFrame{});
  for (int i = 0; i < msg.trace_size(); ++i) {
    QUARN_RETURN_IF_ERROR(trace[static_cast<size_t>(i)].UnmarshalPB(msg.trace(i)));
  }
  return quarn::Error();
}

quarn::Error ReadLogRecord(Reader* r, std::span<uint8_t> buf, LogRecord* record) {
  if (buf.size() < 4) return quarn::Error::New("log: record buffer shorter than 4 bytes");
  QUARN_RETURN_IF_ERROR(ReadFull(r, buf.first(4)));
  uint32_t n = static_cast<uint32_t>(buf[0]) << 24 | static_cast<uint32_t>(buf[1]) << 16 |
               static_cast<uint32_t>(buf[2]) << 8 | static_cast<uint32_t>(buf[3]);
  // Bytes 00 00 10 01 give 4097, which a 4096-byte buffer refuses. The second test keeps the cast
  // to int below in range.
  if (n > buf.size() || n > static_cast<uint32_t>(INT32_MAX)) return kErrLogRecordTooLarge;
  if (n > 0) {
    quarn::Error err = ReadFull(r, buf.first(n));
    // The length has already been read, so an end of stream here means a cut frame.
    if (err) return Is(err, kErrEOF) ? kErrUnexpectedEOF : err;
  }
  LogRecord::Message msg;
  kms::protobuf::EnsureLogHandler();  // a bad record is our error, not a library line on stderr
  if (!msg.ParseFromArray(buf.data(), static_cast<int>(n))) {
    return quarn::Error::New("log: cannot decode log record");
  }
  return record->UnmarshalPB(msg);
}

}  // namespace quarn::log
