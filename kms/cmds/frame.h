// Frames of a command batch: a 2-byte big-endian command code, a 4-byte
// big-endian length n and n bytes of the binary message. A request body and
// a batch reply are frames back to back, nothing else.
//
//   std::vector<uint8_t> body;
//   QUARN_RETURN_IF_ERROR(Encode(&body, kKeyStatus, request));
//   ...
//   QUARN_ASSIGN_OR_RETURN(rest, Decode(rest, kKeyStatus, &request));
#ifndef QUARN_KMS_CMDS_FRAME_H_
#define QUARN_KMS_CMDS_FRAME_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/base/result.h"
#include "kms/cmds/command.h"
#include "kms/protobuf/codec.h"

namespace quarn::kms::cmds {

inline constexpr size_t kFrameHeaderSize = 6;

// Why a frame could not be read. Data is a private copy of the bytes at
// issue: the short input, or only the six header bytes, never message
// bytes (they can hold plaintexts and keys, and this text reaches logs).
struct DecodeError {
  Command cmd;                // the code the reader expected
  int64_t len = 0;            // kept for symmetry with the frame; never set
  std::vector<uint8_t> data;  // the bytes at issue
  std::string type;           // "*protobuf.<Message>", empty without a target
  std::string reason;

  std::string Text() const;
  // The error value callers pass on; its text is Text().
  quarn::Error ToError() const { return quarn::Error::New(Text()); }
};

// Appends one frame for `cmd` and `msg` (nullptr: a frame of length 0).
// On failure `buf` keeps its previous length.
quarn::Error EncodePB(std::vector<uint8_t>* buf, Command cmd, const google::protobuf::Message* msg);

// Reads the frame at the front of `input`, which must carry `want`, into
// `msg` (nullptr: only an empty frame is accepted) and returns the rest of
// the input, a view into the same storage. `detail`, when given, receives
// the DecodeError of a framing failure.
Result<std::span<const uint8_t>> DecodePB(std::span<const uint8_t> input, Command want,
                                          google::protobuf::Message* msg,
                                          DecodeError* detail = nullptr);

// The code at the front of `input`, or the invalid code 0 when fewer than
// two bytes remain.
Command PeekCommand(std::span<const uint8_t> input);

// Converts the record with MarshalPB and appends its frame.
template <protobuf::Record R>
quarn::Error Encode(std::vector<uint8_t>* buf, Command cmd, const R& record) {
  typename R::Message msg;
  QUARN_RETURN_IF_ERROR(record.MarshalPB(&msg));
  return EncodePB(buf, cmd, &msg);
}

// Reads one frame into the record with UnmarshalPB; returns the rest.
template <protobuf::Record R>
Result<std::span<const uint8_t>> Decode(std::span<const uint8_t> input, Command want, R* record) {
  typename R::Message msg;
  QUARN_ASSIGN_OR_RETURN(std::span<const uint8_t> rest, DecodePB(input, want, &msg));
  QUARN_RETURN_IF_ERROR(record->UnmarshalPB(msg));
  return rest;
}

}  // namespace quarn::kms::cmds

#endif  // QUARN_KMS_CMDS_FRAME_H_
