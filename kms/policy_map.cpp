/*
 * Converts a PolicyMap to and from its protobuf and JSON forms. Both readers work entry by entry:
 * resolve the key to a command, read the value into a fresh RuleSet, then merge it into the map.
 * The first bad key or value ends the read with an error, and no partial map is returned.
 */
#include "kms/policy_map.h"

#include <nlohmann/json.hpp>

namespace quarn::kms {

void PolicyMapToPB(const PolicyMap& map, PolicyMapPB* out) {
  out->clear();
  for (const auto& [cmd, rules] : map) {
    // Two invalid codes cannot collide: the name carries the number.
    (void)rules.MarshalPB(&(*out)[cmd.String()]);
  }
}

Result<PolicyMap> PolicyMapFromPB(const PolicyMapPB& in) {
  PolicyMap map;
  for (const auto& [name, msg] : in) {
    QUARN_ASSIGN_OR_RETURN(cmds::Command cmd, cmds::Command::Parse(name));
    RuleSet rules;
    QUARN_RETURN_IF_ERROR(rules.UnmarshalPB(msg));
    // The subscript creates an empty set for a new command, so first and repeated keys take the
    // same path: "KEY:MAC" with a and "key:mac" with b give one entry {a, b}.
    map[cmd].Merge(rules);
  }
  return map;
}

Result<std::string> MarshalPolicyMapJSON(const PolicyMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [cmd, rules] : map) {
    // Fails for a code without a name, which the protobuf form writes as "!INVALID:<n>" instead.
    QUARN_ASSIGN_OR_RETURN(std::string name, cmd.MarshalText());
    QUARN_ASSIGN_OR_RETURN(std::string value, rules.MarshalJSON());
    if (!first) out.push_back(',');
    first = false;
    out += nlohmann::json(name).dump();
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  return out;
}

Result<PolicyMap> UnmarshalPolicyMapJSON(std::string_view text) {
  nlohmann::json doc;
  try {
    // The parser reports bad syntax by throwing; the exception is turned into an Error here and
    // does not reach the caller.
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
  return UnmarshalPolicyMapJSONValue(doc);
}

Result<PolicyMap> UnmarshalPolicyMapJSONValue(const nlohmann::json& doc) {
  PolicyMap map;
  if (doc.is_null()) return map;
  if (!doc.is_object()) {
    return Error::New("json: cannot unmarshal " + std::string(doc.type_name()) +
                      " into a policy map");
  }
  for (const auto& [name, value] : doc.items()) {
    cmds::Command cmd;
    QUARN_RETURN_IF_ERROR(cmd.UnmarshalText(name));
    RuleSet rules;
    QUARN_RETURN_IF_ERROR(rules.UnmarshalJSONValue(value));
    map[cmd].Merge(rules);
  }
  return map;
}

}  // namespace quarn::kms
