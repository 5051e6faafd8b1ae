// Policy: the form in which the tool reads a policy file and prints a
// policy's rules, a JSON object with the members "allow" and "deny", each an
// object from command name (any letter case) to rule set.
#ifndef QUARN_CMD_QUARN_POLICY_FILE_H_
#define QUARN_CMD_QUARN_POLICY_FILE_H_

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "kms/policy_map.h"

namespace quarn::cli {

struct Policy {
  kms::PolicyMap Allow;
  kms::PolicyMap Deny;
};

// Reads a policy document. Its member names match without regard to case,
// other members are ignored and a missing member leaves its map empty. A
// command name that does not exist fails.
Result<Policy> ParsePolicy(std::string_view json);

// The document indented by four blanks: "allow" before "deny", each left
// out when empty, the commands in ascending order of their names.
Result<std::string> FormatPolicy(const Policy& policy);

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_POLICY_FILE_H_
