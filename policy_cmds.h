// The POLICY commands of an enclave: creating (or replacing), assigning,
// reading, describing, deleting and listing its policies. Reads run under
// the read lock that the dispatcher holds for the batch; writes build one
// change record and hand it to Apply.
#ifndef QUARN_POLICY_CMDS_H_
#define QUARN_POLICY_CMDS_H_

#include <cstdint>
#include <vector>

#include "command_env.h"
#include "internal/base/error.h"
#include "kms/request.h"
#include "kms_handler.h"

namespace quarn {

Error createPolicy(CommandEnv& env, const CommandCall& call, const kms::CreatePolicyRequest& req);
Error deletePolicy(CommandEnv& env, const CommandCall& call, const kms::DeletePolicyRequest& req);
Error assignPolicy(CommandEnv& env, const CommandCall& call, const kms::AssignPolicyRequest& req);
Error readPolicy(CommandEnv& env, const CommandCall& call, const kms::PolicyRequest& req,
                 std::vector<uint8_t>* reply);
Error policyStatus(CommandEnv& env, const CommandCall& call, const kms::PolicyRequest& req,
                   std::vector<uint8_t>* reply);
Error listPolicies(CommandEnv& env, const CommandCall& call, const kms::ListRequest& req,
                   std::vector<uint8_t>* reply);

}  // namespace quarn

#endif  // QUARN_POLICY_CMDS_H_
