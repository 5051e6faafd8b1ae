/*
 * Decides whether a command may act on a resource, and converts policies to and from their
 * protobuf form. Verify looks up the command's rule set in Deny and then in Allow, and Covers
 * tests the resource against that set with Match. The protobuf form keys rules by command name, so
 * one name that Command::Parse rejects makes the whole policy fail to load.
 */
#include "internal/iam/policy.h"

#include <utility>

#include "internal/protobuf/db.pb.h"
#include "kms/error.h"

namespace quarn::iam {

namespace {

// Reports whether `set` names `resource`, either as one of its texts or
// through a pattern that matches it.
bool Covers(const RuleSet& set, std::string_view resource) {
  if (set.Contains(resource)) return true;
  for (const std::string& pattern : set) {
    if (Match(pattern, resource)) return true;
  }
  return false;
}

void RulesToPB(const std::unordered_map<kms::cmds::Command, RuleSet>& rules,
               google::protobuf::Map<std::string, zorvasrv::kms::Policy_RuleSet>* pb) {
  pb->clear();
  for (const auto& [command, patterns] : rules) {
    auto* set = (*pb)[command.String()].mutable_rules();
    // operator[] alone inserts the pattern as a key with a default rule; RulesFromPB reads back
    // only the key.
    for (const std::string& pattern : patterns) (*set)[pattern];
  }
}

// Command names that differ only in letter case name one command; their
// patterns are merged so that none of them is lost.
Error RulesFromPB(const google::protobuf::Map<std::string, zorvasrv::kms::Policy_RuleSet>& pb,
                  std::unordered_map<kms::cmds::Command, RuleSet>* rules) {
  std::unordered_map<kms::cmds::Command, RuleSet> out;
  out.reserve(pb.size());
  for (const auto& [name, set] : pb) {
    Result<kms::cmds::Command> command = kms::cmds::Command::Parse(name);
    if (!command.ok()) return command.error();
    RuleSet& patterns = out[*command];
    for (const auto& [pattern, rule] : set.rules()) patterns.Add(pattern);
  }
  *rules = std::move(out);
  return {};
}

}  // namespace

// Only a trailing star is special: "key*" matches "key" and "key-1", "*" matches everything, and
// "k*y" matches just itself. An empty pattern matches nothing, which also keeps back() off an
// empty view.
bool Match(std::string_view pattern, std::string_view resource) {
  if (pattern.empty()) return false;
  if (pattern.back() == '*') {
    pattern.remove_suffix(1);
    return resource.starts_with(pattern);
  }
  return pattern == resource;
}

Error Policy::MarshalPB(zorvasrv::kms::Policy* pb) const {
  RulesToPB(Allow, pb->mutable_allow());
  RulesToPB(Deny, pb->mutable_deny());
  auto* ts = pb->mutable_createdat();
  ts->set_seconds(CreatedAt.UnixSeconds());
  ts->set_nanos(CreatedAt.Nanosecond());
  pb->set_createdby(CreatedBy.String());
  return {};
}

Error Policy::UnmarshalPB(const zorvasrv::kms::Policy& pb) {
  Result<mtls::Identity> created_by = mtls::ParseIdentity(pb.createdby());
  if (!created_by.ok()) return created_by.error();
  // Decoded into locals first, so an error in either map leaves the policy as it was.
  std::unordered_map<kms::cmds::Command, RuleSet> allow, deny;
  QUARN_RETURN_IF_ERROR(RulesFromPB(pb.allow(), &allow));
  QUARN_RETURN_IF_ERROR(RulesFromPB(pb.deny(), &deny));

  Allow = std::move(allow);
  Deny = std::move(deny);
  // A missing time reads as the Unix epoch.
  CreatedAt = Time::Unix(pb.createdat().seconds(), pb.createdat().nanos());
  CreatedBy = *created_by;
  return {};
}

// Deny wins: with "key*" allowed and "key-1" denied, "key-1" is refused and "key-2" passes. A
// command or resource that no rule covers is refused.
Error Policy::Verify(kms::cmds::Command command, std::string_view resource) const {
  if (auto it = Deny.find(command); it != Deny.end() && Covers(it->second, resource)) {
    return kms::kErrAccessDenied;
  }
  if (auto it = Allow.find(command); it != Allow.end() && Covers(it->second, resource)) {
    return {};
  }
  return kms::kErrAccessDenied;
}

}  // namespace quarn::iam
