/*
 * Small helpers for command handlers: framing replies, wiping secrets, checking prefixes, building
 * 400 errors and filtering listings by policy.
 */
#include "command_env.h"

#include <google/protobuf/message.h>

#include "internal/base/format.h"
#include "internal/base/secret.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"

namespace quarn {

Error AppendFrame(std::vector<uint8_t>* reply, kms::cmds::Command cmd,
                  const google::protobuf::Message& msg) {
  return kms::cmds::EncodePB(reply, cmd, &msg);
}

void WipeString(std::string* s) {
  // A null or empty string is skipped; the length stays unchanged.
  if (s != nullptr && !s->empty()) SecureWipe(s->data(), s->size());
}

bool validPrefix(std::string_view prefix) {
  // Counts bytes: 80 pass, 81 fail.
  if (prefix.size() > 80) return false;
  for (char c : prefix) {
    // Explicit ranges don't depend on the locale, and bytes above 127 fail.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

Error badName(std::string_view what, std::string_view name) {
  return Error::WithStatus(400, Format("%s '%s' is empty, too long or contains invalid characters", what, name));
}

Error badListPrefix(std::string_view prefix) {
  return Error::WithStatus(400, Format("prefix '%s' is too long or contains invalid characters", prefix));
}

bool listedFor(const CommandCall& call, const kms::cmds::Command& cmd, std::string_view name) {
  // Verify returns an error on refusal, so no error means the name is shown. Other privileges skip
  // the policy.
  return call.access.privilege != kms::Privilege::kUser || !call.access.policy.Verify(cmd, name);
}

}  // namespace quarn
