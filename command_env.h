// CommandEnv: what the key, enclave, policy and identity command handlers
// need of a running node: the cluster state's read lock, the database it
// guards, the one way to change it and the administrator identity.
//
// The handlers are written against this interface rather than against the
// server itself so that they can be exercised against a real database
// without a running cluster; the server hands them its own environment.
#ifndef QUARN_COMMAND_ENV_H_
#define QUARN_COMMAND_ENV_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "kms_handler.h"
#include "mtls/identity.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace quarn::db {
class DB;
class Change;
}  // namespace quarn::db

namespace quarn::key {
class SecretKeyRing;
}  // namespace quarn::key

namespace quarn::kms::cmds {
class Command;
}  // namespace quarn::kms::cmds

namespace quarn {

class CommandEnv {
 public:
  virtual ~CommandEnv() = default;

  // The cluster state's read lock: held by every read while it reads the
  // database and appends its reply, so that no replication or restore
  // changes the database under it.
  virtual void RLock() = 0;
  virtual void RUnlock() = 0;

  // The node's database; read only under RLock.
  virtual const db::DB& DB() = 0;

  // Hands one change record to the cluster: applied on the leader (this
  // node or, forwarded, another), committed and replicated.
  virtual Error Apply(const db::Change& change) = 0;

  // The cluster administrator's identity.
  virtual mtls::Identity Admin() = 0;

  // The decoded key ring `name` of the call's enclave (see secretKeyRing of
  // kms_handler.h); called under the read lock.
  virtual Result<std::shared_ptr<const key::SecretKeyRing>> SecretKeyRing(
      const CommandCall& call, std::string_view name) = 0;
};

// Holds the environment's read lock for its lifetime.
class ReadLocked {
 public:
  explicit ReadLocked(CommandEnv& env) : env_(env) { env_.RLock(); }
  ~ReadLocked() { env_.RUnlock(); }
  ReadLocked(const ReadLocked&) = delete;
  ReadLocked& operator=(const ReadLocked&) = delete;

 private:
  CommandEnv& env_;
};

// Appends one reply frame of `cmd` holding `msg` to `reply`.
Error AppendFrame(std::vector<uint8_t>* reply, kms::cmds::Command cmd,
                  const google::protobuf::Message& msg);

// Overwrites the bytes of a message field that held key material or a
// plaintext, before the message goes.
void WipeString(std::string* s);

// The prefix rule of the listings: at most 80 bytes, each an ASCII letter
// or digit, '-', '_' or ':' in any position; the empty prefix passes.
bool validPrefix(std::string_view prefix);
// The 400 error of a name that validName (or, for an enclave prefix,
// validPrefix) refuses; `what` says what it names, e.g. "key name".
Error badName(std::string_view what, std::string_view name);

// The 400 error of the key, policy and identity listings for a prefix that
// validPrefix refuses.
Error badListPrefix(std::string_view prefix);

// Whether a listing of the list command `cmd` shows `name` to the caller: a
// user sees only the names its policy allows for the command, anyone else
// every name.
bool listedFor(const CommandCall& call, const kms::cmds::Command& cmd, std::string_view name);

}  // namespace quarn

#endif  // QUARN_COMMAND_ENV_H_
