#include "cmd/quarn/policy_file.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

namespace quarn::cli {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void MergeInto(kms::PolicyMap* into, kms::PolicyMap from) {
  for (auto& [cmd, rules] : from) (*into)[cmd].Merge(rules);
}

Result<nlohmann::ordered_json> MapJSON(const kms::PolicyMap& map) {
  std::map<std::string, nlohmann::json> sorted;
  for (const auto& [cmd, rules] : map) {
    QUARN_ASSIGN_OR_RETURN(std::string name, cmd.MarshalText());
    QUARN_ASSIGN_OR_RETURN(std::string value, rules.MarshalJSON());
    sorted[name] = nlohmann::json::parse(value);
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [name, value] : sorted) out[name] = std::move(value);
  return out;
}

}  // namespace

Result<Policy> ParsePolicy(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return Error::New("malformed JSON document");
  if (doc.is_null()) return Policy{};
  if (!doc.is_object()) return Error::New("a policy must be a JSON object");
  Policy policy;
  for (auto& [member, value] : doc.items()) {
    kms::PolicyMap* target = EqualFold(member, "allow") ? &policy.Allow
                             : EqualFold(member, "deny") ? &policy.Deny
                                                         : nullptr;
    if (target == nullptr) continue;
    QUARN_ASSIGN_OR_RETURN(kms::PolicyMap map, kms::UnmarshalPolicyMapJSONValue(value));
    MergeInto(target, std::move(map));
  }
  return policy;
}

Result<std::string> FormatPolicy(const Policy& policy) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!policy.Allow.empty()) {
    QUARN_ASSIGN_OR_RETURN(doc["allow"], MapJSON(policy.Allow));
  }
  if (!policy.Deny.empty()) {
    QUARN_ASSIGN_OR_RETURN(doc["deny"], MapJSON(policy.Deny));
  }
  return doc.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quarn::cli
