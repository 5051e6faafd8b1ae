// Policy is the in-memory form of a stored policy: per command, the set of
// resource-name patterns that are allowed and the set that are denied.
// Verify evaluates one command on one resource name, deny before allow; a
// command without an allow rule set is denied.
//
// A pattern whose last byte is '*' matches every name that begins with the
// pattern without that '*' ("*" alone matches every name); any other pattern
// matches only the identical name. Comparison is byte-wise and
// case-sensitive, and a '*' anywhere but at the end is an ordinary byte.
//
// A Policy is not changed after UnmarshalPB; Verify only reads it, so one
// policy may be evaluated from many threads at once.
#ifndef QUARN_INTERNAL_IAM_POLICY_H_
#define QUARN_INTERNAL_IAM_POLICY_H_

#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "kms/cmds/command.h"
#include "kms/rule_set.h"
#include "mtls/identity.h"

namespace zorvasrv::kms {
class Policy;
}  // namespace zorvasrv::kms

namespace quarn::iam {

// A set of resource-name patterns.
using RuleSet = kms::RuleSet;

// Reports whether pattern `pattern` matches resource name `resource`.
bool Match(std::string_view pattern, std::string_view resource);

class Policy {
 public:
  std::unordered_map<kms::cmds::Command, RuleSet> Allow;
  std::unordered_map<kms::cmds::Command, RuleSet> Deny;
  Time CreatedAt;
  mtls::Identity CreatedBy;

  // Fills the stored form: rule maps keyed by command name, one empty rule
  // per pattern. Never fails.
  Error MarshalPB(zorvasrv::kms::Policy* pb) const;

  // Fills this policy from its stored form. Command names are read in any
  // letter case; names that differ only in case add up to one rule set. On
  // error (an unknown command name, an invalid creator) the policy is left
  // unchanged.
  Error UnmarshalPB(const zorvasrv::kms::Policy& pb);

  // Empty when the policy allows `command` on `resource`, otherwise 403
  // "access denied: insufficient permissions".
  Error Verify(kms::cmds::Command command, std::string_view resource) const;
};

}  // namespace quarn::iam

#endif  // QUARN_INTERNAL_IAM_POLICY_H_
