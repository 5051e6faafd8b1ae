// What the command handlers of the KMS route share: the caller's rights in
// the request's enclave, the call that the dispatcher hands every handler,
// the checks of names and tags; and the KMS route's handler itself.
//
// The dispatcher (KMSHandler) authenticates the caller, decodes the batch,
// applies the batch rules and the caller's policy, then calls the command
// handlers (the *_cmds.h files) one after the other. A write handler builds one change and
// hands it to the cluster's Apply; it returns its error. A read handler
// appends exactly one reply frame (kms::cmds::EncodePB with its own command
// code) to `reply` and returns its error; on error what it appended is
// dropped with the whole reply.
//
// Locking: the read commands of an enclave batch (KEY, POLICY and IDENTITY
// reads) run with the cluster state's read lock held by the dispatcher for
// the whole batch (one lock per request, not per command), so these
// handlers must not lock the state again. Writes and the cluster commands
// (CLUSTER:* and ENCLAVE:*) run without it and take what they need
// themselves.
//
// An error that carries an HTTP status reaches the client as it is; any
// other error is logged by the dispatcher with the request's trailer (the
// one call.LogTrailer() gives) and answered 500 "internal server error".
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

namespace quarn::api {
class Request;
}  // namespace quarn::api

namespace quarn {

class ClusterEnv;
class CommandEnv;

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

// The command handlers run on a CommandEnv (command_env.h): the ENCLAVE,
// KEY, POLICY and IDENTITY commands, declared in enclave_cmds.h,
// key_cmds.h, policy_cmds.h and identity_cmds.h; the CLUSTER commands on a
// ClusterEnv (cluster_cmds.h), which adds what they need of the whole node.

// The most bytes of one batch reply.
inline constexpr size_t kMaxBatchReply = 16777216;

// The handler of the KMS routes, "/v1/kms" and "/v1/kms/<enclave>": it
// looks the caller up, decodes the batch under the batch rules and the
// caller's policy, runs the commands in order and answers with the reply
// frames of the reads. `cluster` serves the CLUSTER commands; without it
// they fail as internal errors (tests of the enclave commands).
class KMSHandler {
 public:
  KMSHandler(CommandEnv& env, ClusterEnv* cluster) : env_(env), cluster_(cluster) {}

  void Handle(api::Request& req) const;

  // The caller's rights in req.enclave: full access for the administrator,
  // else the identity's privilege and policy in the enclave.
  Error authenticate(const api::Request& req, accessInfo* access) const;

 private:
  CommandEnv& env_;
  ClusterEnv* cluster_;
};

// The privilege and policy of `identity` in `enclave`, looked up under the
// environment's read lock. A missing enclave, identity or policy is 403
// "access denied: insufficient permissions"; any other failure is a plain
// error, which the route logs and answers 500 "internal server error".
Error getAccessInfo(CommandEnv& env, std::string_view enclave, const mtls::Identity& identity,
                    accessInfo* access);

}  // namespace quarn

#endif  // QUARN_KMS_HANDLER_H_
