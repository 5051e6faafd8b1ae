// The ENCLAVE commands: creating, deleting, describing and listing the
// enclaves of the state database. They are cluster commands that only the
// administrator sends; the enclave is named in the request record. The
// reads take the cluster state's read lock themselves, for as long as they
// read the database and append their reply.
#ifndef QUARN_ENCLAVE_CMDS_H_
#define QUARN_ENCLAVE_CMDS_H_

#include <cstdint>
#include <vector>

#include "command_env.h"
#include "internal/base/error.h"
#include "kms/request.h"
#include "kms_handler.h"

namespace quarn {

Error createEnclave(CommandEnv& env, const CommandCall& call, const kms::CreateEnclaveRequest& req);
Error deleteEnclave(CommandEnv& env, const CommandCall& call, const kms::DeleteEnclaveRequest& req);
Error enclaveStatus(CommandEnv& env, const CommandCall& call, const kms::EnclaveStatusRequest& req,
                    std::vector<uint8_t>* reply);
Error listEnclaves(CommandEnv& env, const CommandCall& call, const kms::ListRequest& req,
                   std::vector<uint8_t>* reply);

}  // namespace quarn

#endif  // QUARN_ENCLAVE_CMDS_H_
