/*
 * Carries out the policy commands on behalf of one caller in one enclave. Each handler validates
 * the names or prefix it was given and returns before touching the database if they are bad.
 * Writers then fill a change and return what Apply says, while readers fetch stored policies and
 * append one frame to the reply.
 */
#include "policy_cmds.h"

#include <string>

#include "internal/base/time.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "internal/iam/policy.h"
#include "kms/cmds/command.h"
#include "kms/protobuf/response.pb.h"
#include "list_page.h"

namespace quarn {

namespace {

namespace cmds = kms::cmds;
namespace pb = ::zorva::kms;

Error badPolicyName(std::string_view name) { return badName("policy name", name); }

// The stored rule maps (command name to the set of rule names) as the
// reply's: the same names under the same commands.
void copyRules(const google::protobuf::Map<std::string, zorvasrv::kms::Policy::RuleSet>& stored,
               google::protobuf::Map<std::string, pb::RuleSet>* out) {
  // Indexing a protobuf map inserts a default entry, so the bare expression in the inner loop is
  // what adds the rule name. Likewise, a command with an empty rule set still appears in the
  // reply.
  for (const auto& [command, rules] : stored) {
    pb::RuleSet& set = (*out)[command];
    for (const auto& [rule, unused] : rules.rules()) (*set.mutable_rules())[rule];
  }
}

// Shared by status and list, so both describe a policy alike. A missing creation time stays unset
// in the reply instead of turning into a zero timestamp.
void statusItem(std::string_view name, const zorvasrv::kms::Policy& stored,
                pb::PolicyStatusResponse* item) {
  item->set_name(std::string(name));
  if (stored.has_createdat()) *item->mutable_createdat() = stored.createdat();
  item->set_createdby(stored.createdby());
}

}  // namespace

Error createPolicy(CommandEnv& env, const CommandCall& call, const kms::CreatePolicyRequest& req) {
  if (!validName(req.name)) return badPolicyName(req.name);
  iam::Policy policy;
  policy.Allow.insert(req.allow.begin(), req.allow.end());
  policy.Deny.insert(req.deny.begin(), req.deny.end());
  // Time and creator come from the server clock and the calling identity, not from the request.
  // Replacing a policy therefore renews both.
  policy.CreatedAt = Time::Now();
  policy.CreatedBy = call.identity;

  db::CreatePolicy change;
  auto& msg = change.msg();
  QUARN_RETURN_IF_ERROR(policy.MarshalPB(msg.mutable_policy()));
  msg.set_enclave(std::string(call.enclave));
  msg.set_name(req.name);
  return env.Apply(change);
}

// Does not look the policy up first; a missing one is reported through Apply's error.
Error deletePolicy(CommandEnv& env, const CommandCall& call, const kms::DeletePolicyRequest& req) {
  if (!validName(req.name)) return badPolicyName(req.name);
  db::DeletePolicy change;
  change.msg().set_enclave(std::string(call.enclave));
  change.msg().set_name(req.name);
  return env.Apply(change);
}

Error assignPolicy(CommandEnv& env, const CommandCall& call, const kms::AssignPolicyRequest& req) {
  // The zero identity has an empty text form, which validName refuses. The identity is checked
  // before the policy, so it is the one named when both are bad.
  const std::string identity = req.identity.String();
  if (!validName(identity)) return badName("identity", identity);
  if (!validName(req.policy)) return badPolicyName(req.policy);
  db::AssignPolicy change;
  auto& msg = change.msg();
  msg.set_enclave(std::string(call.enclave));
  msg.set_policy(req.policy);
  msg.set_identity(identity);
  return env.Apply(change);
}

Error readPolicy(CommandEnv& env, const CommandCall& call, const kms::PolicyRequest& req,
                 std::vector<uint8_t>* reply) {
  if (!validName(req.name)) return badPolicyName(req.name);
  // A failed lookup returns here, before anything is appended to reply.
  QUARN_ASSIGN_OR_RETURN(zorvasrv::kms::Policy stored, env.DB().GetPolicy(call.enclave, req.name));
  pb::PolicyResponse msg;
  msg.set_name(req.name);
  copyRules(stored.allow(), msg.mutable_allow());
  copyRules(stored.deny(), msg.mutable_deny());
  if (stored.has_createdat()) *msg.mutable_createdat() = stored.createdat();
  msg.set_createdby(stored.createdby());
  return AppendFrame(reply, cmds::kPolicyGet, msg);
}

Error policyStatus(CommandEnv& env, const CommandCall& call, const kms::PolicyRequest& req,
                   std::vector<uint8_t>* reply) {
  if (!validName(req.name)) return badPolicyName(req.name);
  QUARN_ASSIGN_OR_RETURN(zorvasrv::kms::Policy stored, env.DB().GetPolicy(call.enclave, req.name));
  pb::PolicyStatusResponse msg;
  statusItem(req.name, stored, &msg);
  return AppendFrame(reply, cmds::kPolicyStatus, msg);
}

Error listPolicies(CommandEnv& env, const CommandCall& call, const kms::ListRequest& req,
                   std::vector<uint8_t>* reply) {
  if (!validPrefix(req.prefix)) return badListPrefix(req.prefix);
  // Returning false leaves the entry out of the page without using up the limit. With b and d
  // visible among a to d and a limit of 1, the page holds b and continues at d.
  auto convert = [&](const db::Entry<zorvasrv::kms::Policy>& entry,
                     pb::PolicyStatusResponse* item) -> bool {
    if (!listedFor(call, cmds::kPolicyList, entry.Key)) return false;
    statusItem(entry.Key, entry.Value, item);
    return true;
  };
  pb::ListPoliciesResponse msg;
  std::string continue_at;
  // The extra parentheses keep the commas between the template arguments from splitting the
  // macro's argument.
  QUARN_RETURN_IF_ERROR((listPage<zorvasrv::kms::Policy, pb::PolicyStatusResponse>(
      call.ctx, env.DB().ListPolicies(call.enclave, listStart(req)), req, kListPageBudget, convert,
      msg.mutable_policies(), &continue_at)));
  msg.set_continueat(continue_at);
  return AppendFrame(reply, cmds::kPolicyList, msg);
}

}  // namespace quarn
