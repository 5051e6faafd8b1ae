// The conversion contract between an API record and its message, and the
// unframed message encoding built on it.
//
// A record type R names its message type as R::Message and offers
//   quarn::Error MarshalPB(R::Message* msg) const;  // fill, may refuse
//   quarn::Error UnmarshalPB(const R::Message& msg); // read, may refuse
#ifndef QUARN_KMS_PROTOBUF_CODEC_H_
#define QUARN_KMS_PROTOBUF_CODEC_H_

#include <concepts>
#include <cstdint>
#include <span>
#include <string>

#include <google/protobuf/message.h>

#include "internal/base/result.h"
#include "kms/protobuf/log_handler.h"

namespace quarn::kms::protobuf {

template <typename R>
concept Record = std::derived_from<typename R::Message, google::protobuf::Message> &&
                 requires(const R& r, R& w, typename R::Message* m,
                          const typename R::Message& cm) {
                   { r.MarshalPB(m) } -> std::same_as<quarn::Error>;
                   { w.UnmarshalPB(cm) } -> std::same_as<quarn::Error>;
                 };

// The error of a message that the binary decoder refuses.
quarn::Error ParseError(const google::protobuf::Message& msg);
// The error of a message that the binary encoder refuses.
quarn::Error SerializeError(const google::protobuf::Message& msg);

// Parses binary message bytes into `msg`.
quarn::Error ParseBinary(std::span<const uint8_t> data, google::protobuf::Message* msg);

// The binary encoding of a record's message, without a frame.
template <Record R>
Result<std::string> Marshal(const R& record) {
  typename R::Message msg;
  QUARN_RETURN_IF_ERROR(record.MarshalPB(&msg));
  std::string out;
  EnsureLogHandler();
  if (!msg.SerializeToString(&out)) return SerializeError(msg);
  return out;
}

// Decodes binary message bytes and fills the record from them.
template <Record R>
quarn::Error Unmarshal(std::span<const uint8_t> data, R* record) {
  typename R::Message msg;
  QUARN_RETURN_IF_ERROR(ParseBinary(data, &msg));
  return record->UnmarshalPB(msg);
}

// The same for records that name no Message type, or whose UnmarshalPB
// takes the message by pointer: the caller names the message type.
//   protobuf::UnmarshalAs<zorvasrv::kms::SecretKey>(bytes, &key);
template <typename Msg, typename R>
Result<std::string> MarshalAs(const R& record) {
  Msg msg;
  QUARN_RETURN_IF_ERROR(record.MarshalPB(&msg));
  std::string out;
  EnsureLogHandler();
  if (!msg.SerializeToString(&out)) return SerializeError(msg);
  return out;
}

template <typename Msg, typename R>
quarn::Error UnmarshalAs(std::span<const uint8_t> data, R* record) {
  Msg msg;
  QUARN_RETURN_IF_ERROR(ParseBinary(data, &msg));
  if constexpr (requires { record->UnmarshalPB(&msg); }) {
    return record->UnmarshalPB(&msg);
  } else {
    return record->UnmarshalPB(msg);
  }
}

}  // namespace quarn::kms::protobuf

#endif  // QUARN_KMS_PROTOBUF_CODEC_H_
