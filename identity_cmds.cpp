#include "identity_cmds.h"

#include <string>

#include "internal/base/time.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "kms/cmds/command.h"
#include "kms/convert.h"
#include "kms/error.h"
#include "kms/protobuf/response.pb.h"
#include "list_page.h"

namespace quarn {

namespace {

namespace cmds = kms::cmds;
namespace pb = ::zorva::kms;
using kms::Privilege;

Error badIdentity(std::string_view text) { return badName("identity name", text); }

void identityItem(std::string_view id, const zorvasrv::kms::Identity& stored,
                  pb::IdentityResponse* item) {
  item->set_identity(std::string(id));
  item->set_privilege(stored.privilege());
  item->set_policy(stored.policy());
  if (stored.has_createdat()) *item->mutable_createdat() = stored.createdat();
  item->set_createdby(stored.createdby());
  item->set_isserviceaccount(stored.isserviceaccount());
  *item->mutable_serviceaccounts() = stored.serviceaccounts();
  *item->mutable_tags() = stored.tags();
}

}  // namespace

Error createIdentity(CommandEnv& env, const CommandCall& call, const CreateIdentityRequest& in) {
  const kms::CreateIdentityRequest& req = in.request;
  const std::string id = req.identity.String();
  if (!validName(id)) return badIdentity(id);
  if (Error err = verifyTags(req.tags)) return Error::WithStatus(400, err.message());

  const Privilege requested = req.privilege;
  const Privilege caller = in.parent_privilege;
  const bool account = req.is_service_account;
  if (requested == Privilege::kSysAdmin || static_cast<uint32_t>(requested) > 3 ||
      (caller == Privilege::kSysAdmin && account) ||
      (account && requested != Privilege::kNone && requested != caller) ||
      (caller == Privilege::kUser && !account)) {
    return kms::kErrAccessDenied;
  }
  // A service account has its creator's privilege; anyone else what was
  // asked for, User by default.
  Privilege stored = account ? caller : (requested == Privilege::kNone ? Privilege::kUser : requested);

  db::CreateIdentity change;
  auto& msg = change.msg();
  msg.set_enclave(std::string(call.enclave));
  msg.set_identity(id);
  msg.set_privilege(static_cast<uint32_t>(stored));
  msg.set_isserviceaccount(account);
  kms::convert::TimeToPB(Time::Now(), msg.mutable_createdat());
  msg.set_createdby(call.identity.String());
  msg.set_parentprivilege(static_cast<uint32_t>(caller));
  for (const auto& [k, v] : req.tags) (*msg.mutable_tags())[k] = v;
  return env.Apply(change);
}

Error deleteIdentity(CommandEnv& env, const CommandCall& call,
                     const kms::DeleteIdentityRequest& req) {
  const std::string id = req.identity.String();
  if (!validName(id)) return badIdentity(id);
  db::DeleteIdentity change;
  change.msg().set_enclave(std::string(call.enclave));
  change.msg().set_identity(id);
  return env.Apply(change);
}

Error getIdentity(CommandEnv& env, const CommandCall& call, const kms::IdentityRequest& req,
                  std::vector<uint8_t>* reply) {
  const std::string id = req.identity.String();
  if (!validName(id)) return badIdentity(id);
  pb::IdentityResponse msg;
  if (req.identity == env.Admin()) {
    // The administrator belongs to no enclave and is described without
    // looking at one.
    msg.set_identity(id);
    msg.set_privilege(static_cast<uint32_t>(Privilege::kSysAdmin));
    kms::convert::TimeToPB(Time(), msg.mutable_createdat());
    return AppendFrame(reply, cmds::kIdentityStatus, msg);
  }
  QUARN_ASSIGN_OR_RETURN(zorvasrv::kms::Identity stored,
                         env.DB().GetIdentity(call.enclave, req.identity));
  identityItem(id, stored, &msg);
  return AppendFrame(reply, cmds::kIdentityStatus, msg);
}

Error listIdentities(CommandEnv& env, const CommandCall& call, const kms::ListRequest& req,
                     std::vector<uint8_t>* reply) {
  if (!validPrefix(req.prefix)) return badListPrefix(req.prefix);
  auto convert = [&](const db::Entry<zorvasrv::kms::Identity>& entry,
                     pb::IdentityResponse* item) -> bool {
    if (!listedFor(call, cmds::kIdentityList, entry.Key)) return false;
    identityItem(entry.Key, entry.Value, item);
    return true;
  };
  pb::ListIdentitiesResponse msg;
  std::string continue_at;
  QUARN_RETURN_IF_ERROR((listPage<zorvasrv::kms::Identity, pb::IdentityResponse>(
      call.ctx, env.DB().ListIdentities(call.enclave, listStart(req)), req, kListPageBudget,
      convert, msg.mutable_identities(), &continue_at)));
  msg.set_continueat(continue_at);
  return AppendFrame(reply, cmds::kIdentityList, msg);
}

}  // namespace quarn
