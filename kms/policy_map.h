// The allow and deny maps of a policy: command to rule set. On the wire and
// in policy documents a command travels by name; a name may be spelled in
// any letter case, so two keys can name one command. Such keys are merged,
// never one dropped for the other: a Deny pattern must not go missing.
#ifndef QUARN_KMS_POLICY_MAP_H_
#define QUARN_KMS_POLICY_MAP_H_

#include <map>
#include <string>
#include <string_view>

#include <google/protobuf/map.h>
#include <nlohmann/json_fwd.hpp>

#include "internal/base/result.h"
#include "kms/cmds/command.h"
#include "kms/rule_set.h"

namespace quarn::kms {

using PolicyMap = std::map<cmds::Command, RuleSet>;
using PolicyMapPB = google::protobuf::Map<std::string, zorva::kms::RuleSet>;

// Keys by Command::String (an invalid code as "!INVALID:<n>"), values as
// RuleSet::MarshalPB.
void PolicyMapToPB(const PolicyMap& map, PolicyMapPB* out);
// Keys through Command::Parse ("kms: invalid cmd '<key>'"); keys that name
// the same command have their rule sets united.
Result<PolicyMap> PolicyMapFromPB(const PolicyMapPB& in);

// A JSON object keyed by command name (Command::MarshalText), each value a
// rule set in its compact JSON form.
Result<std::string> MarshalPolicyMapJSON(const PolicyMap& map);
// Reads such an object (null: the empty map); keys by
// Command::UnmarshalText, merged like PolicyMapFromPB.
Result<PolicyMap> UnmarshalPolicyMapJSON(std::string_view json);
// The same for the "allow" or "deny" member of a document that the caller
// has parsed already.
Result<PolicyMap> UnmarshalPolicyMapJSONValue(const nlohmann::json& doc);

}  // namespace quarn::kms

#endif  // QUARN_KMS_POLICY_MAP_H_
