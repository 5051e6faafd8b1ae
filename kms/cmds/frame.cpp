/*
 * Writes and reads the frames of a command batch. EncodePB appends a header and the serialised
 * message to a growing buffer; DecodePB checks the front frame and returns what follows it, so a
 * batch is read by passing each result to the next call. Framing failures are described by a
 * DecodeError and turned into an error by Fail, while a message that does not parse returns the
 * codec's error and leaves `detail` alone.
 */
#include "kms/cmds/frame.h"

#include <climits>
#include <cstring>

#include "internal/base/format.h"
#include "kms/protobuf/log_handler.h"

namespace quarn::kms::cmds {
namespace {

std::string TypeName(const google::protobuf::Message* msg) {
  if (msg == nullptr) return "<nil>";
  return "*protobuf." + msg->GetDescriptor()->name();
}

// Prints bytes in decimal, so {0, 205} becomes "[0 205]".
std::string FormatBytes(const std::vector<uint8_t>& data) {
  std::string out = "[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(data[i]);
  }
  out.push_back(']');
  return out;
}

quarn::Error Fail(DecodeError err, DecodeError* detail) {
  // The error text must be built before `err` is moved into `detail`.
  quarn::Error e = err.ToError();
  if (detail != nullptr) *detail = std::move(err);
  return e;
}

}  // namespace

std::string DecodeError::Text() const {
  if (cmd.code() == 0 && data.empty()) {
    return Format("cmds: failed to decode command into value of type %s: %s", type, reason);
  }
  if (!data.empty()) {
    return Format("cmds: failed to decode command %s with %s into value of type %s: %s",
                  cmd.String(), FormatBytes(data), type, reason);
  }
  return Format("cmds: failed to decode command %s into value of type %s: %s", cmd.String(), type,
                reason);
}

quarn::Error EncodePB(std::vector<uint8_t>* buf, Command cmd,
                      const google::protobuf::Message* msg) {
  protobuf::EnsureLogHandler();
  // Earlier frames may already be in the buffer; this one begins here.
  const size_t start = buf->size();
  size_t n = 0;
  if (msg != nullptr) {
    n = msg->ByteSizeLong();
    // SerializeToArray takes its size as an int. Checking before the resize leaves the buffer as
    // it was.
    if (n > static_cast<size_t>(INT_MAX)) return protobuf::SerializeError(*msg);
  }
  buf->resize(start + kFrameHeaderSize + n);
  // Taken after the resize, which may move the storage.
  uint8_t* p = buf->data() + start;
  // KEY:ENCRYPT (205) with a 10-byte message gives the header 00 CD 00 00 00 0A.
  p[0] = static_cast<uint8_t>(cmd.code() >> 8);
  p[1] = static_cast<uint8_t>(cmd.code());
  p[2] = static_cast<uint8_t>(n >> 24);
  p[3] = static_cast<uint8_t>(n >> 16);
  p[4] = static_cast<uint8_t>(n >> 8);
  p[5] = static_cast<uint8_t>(n);
  if (n > 0 && !msg->SerializeToArray(p + kFrameHeaderSize, static_cast<int>(n))) {
    // Cuts off the half-written frame and keeps the earlier ones.
    buf->resize(start);
    return protobuf::SerializeError(*msg);
  }
  return quarn::Error();
}

Command PeekCommand(std::span<const uint8_t> input) {
  if (input.size() < 2) return Command();
  return Command(static_cast<uint16_t>(input[0] << 8 | input[1]));
}

Result<std::span<const uint8_t>> DecodePB(std::span<const uint8_t> input, Command want,
                                          google::protobuf::Message* msg, DecodeError* detail) {
  DecodeError err;
  err.cmd = want;
  err.type = TypeName(msg);
  if (input.size() < kFrameHeaderSize) {
    // At most five bytes, too few for a header.
    err.data.assign(input.begin(), input.end());
    err.reason = "invalid command format";
    return Fail(std::move(err), detail);
  }
  const std::span<const uint8_t> header = input.first(kFrameHeaderSize);
  Command got = PeekCommand(input);
  // Compared before the length is read, so a wrong command is reported as such even when its frame
  // is also cut short.
  if (got != want) {
    err.data.assign(header.begin(), header.end());
    err.reason = "received command " + got.String();
    return Fail(std::move(err), detail);
  }
  // 64-bit arithmetic: n + 6 must not wrap for lengths near 2^32.
  const uint64_t n = uint64_t{input[2]} << 24 | uint64_t{input[3]} << 16 |
                     uint64_t{input[4]} << 8 | uint64_t{input[5]};
  if (msg == nullptr) {
    if (n != 0) {
      err.data.assign(header.begin(), header.end());
      err.reason = "invalid command arguments";
      return Fail(std::move(err), detail);
    }
    return input.subspan(kFrameHeaderSize);
  }
  // With n = 10 at least 16 bytes must be present; more is fine, as further frames may follow.
  if (static_cast<uint64_t>(input.size()) < n + kFrameHeaderSize) {
    err.data.assign(header.begin(), header.end());
    err.reason = "invalid length for received arguments";
    return Fail(std::move(err), detail);
  }
  QUARN_RETURN_IF_ERROR(protobuf::ParseBinary(input.subspan(kFrameHeaderSize, n), msg));
  // Empty once the last frame has been read.
  return input.subspan(kFrameHeaderSize + n);
}

}  // namespace quarn::kms::cmds
