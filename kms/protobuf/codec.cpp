/*
 * Holds the parts of the codec that need no template: the two error texts, which name the message
 * type, and the binary parse.
 */
#include "kms/protobuf/codec.h"

#include <climits>

#include "kms/protobuf/log_handler.h"

namespace quarn::kms::protobuf {

quarn::Error ParseError(const google::protobuf::Message& msg) {
  return quarn::Error::New("proto: cannot parse invalid wire-format data into " +
                           msg.GetDescriptor()->full_name());
}

quarn::Error SerializeError(const google::protobuf::Message& msg) {
  return quarn::Error::New("proto: cannot encode message " + msg.GetDescriptor()->full_name());
}

quarn::Error ParseBinary(std::span<const uint8_t> data, google::protobuf::Message* msg) {
  EnsureLogHandler();
  // ParseFromArray takes its length as an int, so a larger size has to be refused before the cast
  // below could change it.
  if (data.size() > static_cast<size_t>(INT_MAX)) return ParseError(*msg);
  if (!msg->ParseFromArray(data.data(), static_cast<int>(data.size()))) return ParseError(*msg);
  return quarn::Error();
}

}  // namespace quarn::kms::protobuf
