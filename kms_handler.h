// What the command handlers of the KMS route share: the caller's rights in
// the request's enclave, the call that the dispatcher hands every handler,
// the checks of names and tags, and the handler of every command.
//
// The dispatcher (kms_handler.cpp) authenticates the caller, decodes the
// batch, applies the batch rules and the caller's policy, then calls the
// handlers below one after the other. A write handler builds one change and
// hands it to the cluster's Apply; it returns its error. A read handler
// appends exactly one reply frame (kms::cmds::EncodePB with its own command
// code) to `reply` and returns its error; on error what it appended is
// dropped with the whole reply.
//
// Locking: the read commands of an enclave batch (KEY, POLICY and IDENTITY
// reads) run with the cluster state's read lock held by the dispatcher for
// the whole batch, so these handlers must not lock the state again. Writes
// and the cluster commands (CLUSTER:* and ENCLAVE:*) run without it and
// take what they need themselves.
//
// An error that carries an HTTP status reaches the client as it is; any
// other error is logged by the dispatcher with call.LogTrailer() and
// answered 500 "internal server error".
#ifndef QUARN_KMS_HANDLER_H_
#define QUARN_KMS_HANDLER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/iam/policy.h"
#include "kms/privilege.h"
#include "kms/request.h"
#include "mtls/identity.h"

namespace quarn::key {
class SecretKeyRing;
}  // namespace quarn::key

namespace quarn {

class Server;

// The caller's rights in the enclave of the request. The administrator has
// privilege kNone and no policy; only a caller of privilege kUser is ever
// checked against `policy` (empty when none is assigned: it allows nothing).
struct accessInfo {
  kms::Privilege privilege = kms::Privilege::kNone;
  iam::Policy policy;
};

// One command as its handler sees it. Everything it refers to outlives the
// handler call; the handler keeps none of it.
struct CommandCall {
  const Context& ctx;             // the request's context (30 s time-out)
  std::string_view enclave;       // empty for the cluster commands
  const mtls::Identity& identity; // the caller
  const accessInfo& access;
  // For log lines only.
  std::string_view method;
  std::string_view path;
  std::string_view remote_addr;

  // " [ method=<m> path=<p> ip=<addr> identity=<id> ]", the suffix of every
  // error line that a command logs.
  std::string LogTrailer() const;
};

// IDENTITY:CREATE as the dispatcher passes it on: the request and the
// privilege of its sender (kNone for the administrator).
struct CreateIdentityRequest {
  kms::CreateIdentityRequest request;
  kms::Privilege parent_privilege = kms::Privilege::kNone;
};

// True for an acceptable enclave, key or policy name: 1 to 80 bytes of
// ASCII letters and digits, '-' (not first nor last), and '_' or ':' in a
// name longer than one byte.
bool validName(std::string_view name);

// Checks the tags of an identity: at most 32, keys of 1 to 64 bytes and
// values of 1 to 256 bytes, both of [-./0-9A-Z_a-z]. The error carries only
// the message; the caller chooses the status.
Error verifyTags(const std::map<std::string, std::string>& tags);

// The decoded key ring `name` of the call's enclave, shared from the
// server's ring cache while no commit has touched it, else read, decrypted
// and cached. Errors are those of the database (404 "enclave does not
// exist", 404 "key does not exist", or plain errors for damage). Runs under
// the cluster state's read lock, which the dispatcher holds.
Result<std::shared_ptr<const key::SecretKeyRing>> secretKeyRing(Server& srv,
                                                                const CommandCall& call,
                                                                std::string_view name);

// The command handlers. Writes:
Error addClusterNode(Server& srv, const CommandCall& call, const kms::AddClusterNodeRequest& req);
Error removeClusterNode(Server& srv, const CommandCall& call,
                        const kms::RemoveClusterNodeRequest& req);
Error editCluster(Server& srv, const CommandCall& call, const kms::EditClusterRequest& req);
Error addHSM(Server& srv, const CommandCall& call, const kms::AddHSMRequest& req);
Error removeHSM(Server& srv, const CommandCall& call, const kms::RemoveHSMRequest& req);
Error createEnclave(Server& srv, const CommandCall& call, const kms::CreateEnclaveRequest& req);
Error deleteEnclave(Server& srv, const CommandCall& call, const kms::DeleteEnclaveRequest& req);
Error createSecretKey(Server& srv, const CommandCall& call, const kms::CreateKeyRequest& req);
Error deleteSecretKey(Server& srv, const CommandCall& call, const kms::DeleteKeyRequest& req);
Error importSecretKey(Server& srv, const CommandCall& call, const kms::ImportKeyRequest& req);
Error importSecretKeyRing(Server& srv, const CommandCall& call,
                          const kms::ImportKeyRingRequest& req);
Error createPolicy(Server& srv, const CommandCall& call, const kms::CreatePolicyRequest& req);
Error deletePolicy(Server& srv, const CommandCall& call, const kms::DeletePolicyRequest& req);
Error assignPolicy(Server& srv, const CommandCall& call, const kms::AssignPolicyRequest& req);
Error createIdentity(Server& srv, const CommandCall& call, const CreateIdentityRequest& req);
Error deleteIdentity(Server& srv, const CommandCall& call, const kms::DeleteIdentityRequest& req);

// Reads; each appends one frame to `reply`:
Error clusterStatus(Server& srv, const CommandCall& call, const kms::ClusterStatusRequest& req,
                    std::vector<uint8_t>* reply);
Error enclaveStatus(Server& srv, const CommandCall& call, const kms::EnclaveStatusRequest& req,
                    std::vector<uint8_t>* reply);
Error listEnclaves(Server& srv, const CommandCall& call, const kms::ListRequest& req,
                   std::vector<uint8_t>* reply);
Error secretKeyStatus(Server& srv, const CommandCall& call, const kms::KeyStatusRequest& req,
                      std::vector<uint8_t>* reply);
Error encrypt(Server& srv, const CommandCall& call, const kms::EncryptRequest& req,
              std::vector<uint8_t>* reply);
Error decrypt(Server& srv, const CommandCall& call, const kms::DecryptRequest& req,
              std::vector<uint8_t>* reply);
Error generateDataKey(Server& srv, const CommandCall& call, const kms::GenerateKeyRequest& req,
                      std::vector<uint8_t>* reply);
Error generateMAC(Server& srv, const CommandCall& call, const kms::MACRequest& req,
                  std::vector<uint8_t>* reply);
Error listSecretKeys(Server& srv, const CommandCall& call, const kms::ListRequest& req,
                     std::vector<uint8_t>* reply);
Error readPolicy(Server& srv, const CommandCall& call, const kms::PolicyRequest& req,
                 std::vector<uint8_t>* reply);
Error policyStatus(Server& srv, const CommandCall& call, const kms::PolicyRequest& req,
                   std::vector<uint8_t>* reply);
Error listPolicies(Server& srv, const CommandCall& call, const kms::ListRequest& req,
                   std::vector<uint8_t>* reply);
Error getIdentity(Server& srv, const CommandCall& call, const kms::IdentityRequest& req,
                  std::vector<uint8_t>* reply);
Error listIdentities(Server& srv, const CommandCall& call, const kms::ListRequest& req,
                     std::vector<uint8_t>* reply);

}  // namespace quarn

#endif  // QUARN_KMS_HANDLER_H_
