// The IDENTITY commands of an enclave: creating, describing, deleting and
// listing its identities and service accounts. createIdentity decides the
// privilege of the new identity from the caller's before the database
// applies its own rules. Reads run under the read lock that the dispatcher
// holds for the batch; writes build one change record and hand it to Apply.
#ifndef QUARN_IDENTITY_CMDS_H_
#define QUARN_IDENTITY_CMDS_H_

#include <cstdint>
#include <vector>

#include "command_env.h"
#include "internal/base/error.h"
#include "kms/request.h"
#include "kms_handler.h"

namespace quarn {

Error createIdentity(CommandEnv& env, const CommandCall& call, const CreateIdentityRequest& req);
Error deleteIdentity(CommandEnv& env, const CommandCall& call, const kms::DeleteIdentityRequest& req);
Error getIdentity(CommandEnv& env, const CommandCall& call, const kms::IdentityRequest& req,
                  std::vector<uint8_t>* reply);
Error listIdentities(CommandEnv& env, const CommandCall& call, const kms::ListRequest& req,
                     std::vector<uint8_t>* reply);

}  // namespace quarn

#endif  // QUARN_IDENTITY_CMDS_H_
