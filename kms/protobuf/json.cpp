/*
 * Converts protobuf messages to and from JSON with the library's own utilities, turning a failed
 * status into an Error that carries its message.
 */
#include "kms/protobuf/json.h"

#include <google/protobuf/util/json_util.h>

#include "kms/protobuf/log_handler.h"

namespace quarn::kms::protobuf {
Result<std::string> MarshalJSON(const google::protobuf::Message& msg, JsonNaming naming) {
  EnsureLogHandler();
  google::protobuf::util::JsonPrintOptions opts;
  // When set, a field declared as key_name is printed under that name, otherwise as keyName.
  opts.preserve_proto_field_names = naming == JsonNaming::kDeclared;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(msg, &out, opts);
  if (!status.ok()) return quarn::Error::New(std::string(status.message()));
  return out;
}

quarn::Error UnmarshalJSON(std::string_view json, google::protobuf::Message* msg) {
  EnsureLogHandler();
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  // Emptied before parsing, so the old content is gone even when the parse fails.
  msg->Clear();
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), msg, opts);
  if (!status.ok()) return quarn::Error::New(std::string(status.message()));
  return quarn::Error();
}

}  // namespace quarn::kms::protobuf
