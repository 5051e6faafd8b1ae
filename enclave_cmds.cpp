/*
 * Handles the four enclave commands. Each handler checks the name or prefix first, so a malformed
 * one is refused before the database or the cluster is touched. Create and delete build a change
 * record and hand it to env.Apply, whose error becomes the reply. Status and list hold ReadLocked
 * from the lookup until the frame is appended, and both shape their items through enclaveItem.
 */
#include "enclave_cmds.h"

#include <string>

#include "internal/base/time.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "key/binary.h"
#include "key/secret_key.h"
#include "kms/cmds/command.h"
#include "kms/convert.h"
#include "kms/protobuf/response.pb.h"
#include "list_page.h"

namespace quarn {

namespace {

namespace cmds = kms::cmds;
namespace pb = ::zorva::kms;

Error badEnclaveName(std::string_view name) { return badName("enclave name", name); }

// The reply item of one stored enclave; the enclave key stays behind.
void enclaveItem(std::string_view name, const zorvasrv::kms::Enclave& stored,
                 pb::EnclaveStatusResponse* item) {
  item->set_name(std::string(name));
  // A stored enclave without a creation time leaves the field unset in the reply, rather than
  // present and zero.
  if (stored.has_createdat()) *item->mutable_createdat() = stored.createdat();
  item->set_createdby(stored.createdby());
}

}  // namespace

// Does not look the name up beforehand: a name already taken shows only as the error Apply
// returns.
Error createEnclave(CommandEnv& env, const CommandCall& call, const kms::CreateEnclaveRequest& req) {
  if (!validName(req.name)) return badEnclaveName(req.name);

  Result<key::SecretKey> enclave_key = key::GenerateSecretKey(key::SecretKeyType::kAES256);
  if (!enclave_key.ok()) {
    log::Errorf("Failed to generate enclave key: %v", enclave_key.error());
    return Error::WithStatus(500, "failed to generate enclave key");
  }

  db::CreateEnclave change;
  auto& msg = change.msg();
  zorvasrv::kms::Enclave* record = msg.mutable_enclave();
  // Set up before MarshalPB fills the key, so every return from here on wipes it, a failed marshal
  // included. Being declared after change, it is destroyed first, while the key it points to still
  // exists.
  struct WipeOnExit {
    zorvasrv::kms::SecretKey* key;
    ~WipeOnExit() { key::WipeMessage(key); }
  } wipe{record->mutable_key()};
  QUARN_RETURN_IF_ERROR(enclave_key->MarshalPB(record->mutable_key()));
  kms::convert::TimeToPB(Time::Now(), record->mutable_createdat());
  record->set_createdby(call.identity.String());
  msg.set_name(req.name);
  return env.Apply(change);
}

Error deleteEnclave(CommandEnv& env, const CommandCall&, const kms::DeleteEnclaveRequest& req) {
  if (!validName(req.name)) return badEnclaveName(req.name);
  db::DeleteEnclave change;
  change.msg().set_name(req.name);
  return env.Apply(change);
}

Error enclaveStatus(CommandEnv& env, const CommandCall&, const kms::EnclaveStatusRequest& req,
                    std::vector<uint8_t>* reply) {
  if (!validName(req.name)) return badEnclaveName(req.name);
  // Under the read lock like every other read: a restore or a replication
  // must not swap the database out from under the lookup.
  ReadLocked lock(env);
  Result<zorvasrv::kms::Enclave> stored = env.DB().GetEnclave(req.name);
  if (!stored.ok()) return stored.error();
  // Only the creation data is needed below, so the key in this local result is wiped before the
  // reply is built.
  key::WipeMessage(stored->mutable_key());

  pb::EnclaveStatusResponse msg;
  enclaveItem(req.name, *stored, &msg);
  return AppendFrame(reply, cmds::kEnclaveStatus, msg);
}

Error listEnclaves(CommandEnv& env, const CommandCall& call, const kms::ListRequest& req,
                   std::vector<uint8_t>* reply) {
  if (!validPrefix(req.prefix)) return badName("enclave prefix", req.prefix);
  ReadLocked lock(env);
  pb::ListEnclavesResponse msg;
  std::string continue_at;
  auto convert = [](const db::Entry<zorvasrv::kms::Enclave>& entry,
                    pb::EnclaveStatusResponse* item) {
    enclaveItem(entry.Key, entry.Value, item);
    return true;
  };
  QUARN_RETURN_IF_ERROR((listPage<zorvasrv::kms::Enclave, pb::EnclaveStatusResponse>(
      call.ctx, env.DB().ListEnclaves(listStart(req)), req, kListPageBudget, convert,
      msg.mutable_enclaves(), &continue_at)));
  // Set from what listPage left in continue_at; an empty value tells the client that this was the
  // last page.
  msg.set_continueat(continue_at);
  return AppendFrame(reply, cmds::kEnclaveList, msg);
}

}  // namespace quarn
