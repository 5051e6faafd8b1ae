// JSON forms of the API messages. Two namings exist: the declared field
// names ("ContinueAt") for the server's single-message replies, and the
// JSON names ("continue_at") for log lines and the tool's --json output.
// Reading accepts either naming and refuses keys the message does not
// declare.
#ifndef QUARN_KMS_PROTOBUF_JSON_H_
#define QUARN_KMS_PROTOBUF_JSON_H_

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "internal/base/result.h"

namespace quarn::kms::protobuf {

enum class JsonNaming {
  kDeclared,   // field names as declared
  kJsonNames,  // the schemas' json_name
};

// One line of JSON; fields at their zero value are left out.
Result<std::string> MarshalJSON(const google::protobuf::Message& msg, JsonNaming naming);

// Replaces `msg` with the message that `json` gives.
quarn::Error UnmarshalJSON(std::string_view json, google::protobuf::Message* msg);

}  // namespace quarn::kms::protobuf

#endif  // QUARN_KMS_PROTOBUF_JSON_H_
