/*
 * Handles a batch of KMS commands sent in one request body. Handle first authenticates the caller,
 * then decodes every frame and checks it against the caller's policy, and only then runs the
 * commands in order, collecting their frames into one reply. A malformed or forbidden command
 * therefore stops the batch before any command has taken effect. A write has to be alone in its
 * batch, and cluster commands cannot be mixed with enclave commands. The checks for names and tags
 * are kept here as well.
 */
#include "kms_handler.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "cluster_cmds.h"
#include "command_env.h"
#include "enclave_cmds.h"
#include "identity_cmds.h"
#include "internal/api/body.h"
#include "internal/api/error.h"
#include "internal/api/request.h"
#include "internal/base/format.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "key_cmds.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"
#include "kms/error.h"
#include "policy_cmds.h"

namespace quarn {

namespace {

// These limits count bytes and are inclusive: a name of 80 bytes passes and one of 81 does not.
constexpr size_t kMaxNameLength = 80;
constexpr size_t kMaxTags = 32;
constexpr size_t kMaxTagKeyLength = 64;
constexpr size_t kMaxTagValueLength = 256;

// Compares against ASCII ranges, so the result does not depend on the locale, and the bytes of a
// multi-byte character are refused.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isTagChar(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '/' || c == '_'; }

// True for an empty string, which is why verifyTags looks for empty keys and values first.
bool allTagChars(std::string_view s) {
  for (char c : s) {
    if (!isTagChar(c)) return false;
  }
  return true;
}

}  // namespace

// Starts with a space so that it can be appended directly to a log message. The 64 reserved bytes
// are only an estimate for the labels and the identity; the string grows when they need more.
std::string CommandCall::LogTrailer() const {
  std::string out;
  out.reserve(64 + method.size() + path.size() + remote_addr.size());
  out += " [ method=";
  out += method;
  out += " path=";
  out += path;
  out += " ip=";
  out += remote_addr;
  out += " identity=";
  out += identity.String();
  out += " ]";
  return out;
}

// A dash is allowed only between other characters, so my-key passes while -key and key- fail.
// Underscores and colons may stand anywhere, as in _a or a:b, but not as the whole name. A slash
// is refused, so an enclave taken from the request path cannot contain further path segments.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name == "_") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (isAlnum(c)) continue;
    if (c == '-' && i != 0 && i != name.size() - 1) continue;
    if ((c == '_' || c == ':') && name.size() > 1) continue;
    return false;  // any other byte, every non-ASCII one included
  }
  return true;
}

// Having no tags is valid. The map is sorted by key, so when several tags are wrong, the error
// names the first one in key order.
Error verifyTags(const std::map<std::string, std::string>& tags) {
  if (tags.empty()) return Error();
  if (tags.size() > kMaxTags) return Error::New("too many tags");
  for (const auto& [k, v] : tags) {
    if (k.empty()) return Error::New("tags contain an empty key");
    if (k.size() > kMaxTagKeyLength) return Error::New("tag " + k + " is too long");
    if (v.empty()) return Error::New("value for tag " + k + " is empty");
    if (v.size() > kMaxTagValueLength) return Error::New("tag value " + v + " is too long");
    if (!allTagChars(k)) return Error::New("tag " + k + " contains invalid characters");
    if (!allTagChars(v)) return Error::New("tag value " + v + " contains invalid characters");
  }
  return Error();
}


// ---- The KMS route ----

namespace {

namespace cmds = kms::cmds;

const Error& kErrAccessDenied = kms::kErrAccessDenied;
const Error kErrMalformedBody = Error::WithStatus(400, "invalid response body: command is malformed");
const Error kErrClusterWithEnclave = Error::WithStatus(400, "enclave specified for cluster command");
const Error kErrNoEnclave = Error::WithStatus(400, "no enclave provided");
const Error kErrMultipleWrites = Error::WithStatus(400, "request contains multiple write commands");
const Error kErrReadAndWrite = Error::WithStatus(400, "request contains read and write commands");
const Error kErrClusterAndEnclave =
    Error::WithStatus(400, "request contains cluster and enclave commands");
// Created without a status, unlike the errors with 400 above.
const Error kErrNoServer = Error::New("kms: cluster commands need a server");

constexpr std::string_view kKMSPrefix = "/v1/kms/";
// Limits only the memory set aside in advance, not the reply itself. Three commands reserve 768
// bytes, and from 3907 commands on the cap of 1,000,000 applies.
constexpr size_t kMaxReplyHint = 1000000;
constexpr size_t kReplyHintPerCommand = 256;

Error badEnclaveName(std::string_view name) {
  return Error::WithStatus(
      400, Format("enclave name '%s' is too long or contains invalid characters", name));
}

// One decoded command: its record, by the command's code.
using Record = std::variant<std::monostate, kms::AddClusterNodeRequest,
                            kms::RemoveClusterNodeRequest, kms::ClusterStatusRequest,
                            kms::EditClusterRequest, kms::AddHSMRequest, kms::RemoveHSMRequest,
                            kms::CreateEnclaveRequest, kms::DeleteEnclaveRequest,
                            kms::EnclaveStatusRequest, kms::ListRequest, kms::CreateKeyRequest,
                            kms::DeleteKeyRequest, kms::ImportKeyRequest, kms::ImportKeyRingRequest,
                            kms::KeyStatusRequest, kms::EncryptRequest, kms::DecryptRequest,
                            kms::GenerateKeyRequest, kms::MACRequest, kms::CreatePolicyRequest,
                            kms::DeletePolicyRequest, kms::AssignPolicyRequest, kms::PolicyRequest,
                            CreateIdentityRequest, kms::DeleteIdentityRequest,
                            kms::IdentityRequest>;

// codes[i] and records[i] describe the same command once decoding has succeeded. The two flags are
// taken from the first command and hold for the whole batch, because decodeCommands refuses any
// mixture. When write is set, the batch has exactly one command.
struct Batch {
  std::vector<cmds::Command> codes;
  std::vector<Record> records;
  bool write = false;
  bool cluster = false;
};

// Decodes the frame at the front of `rest` into a new R in `out`.
template <typename R>
Error decodeFrame(std::span<const uint8_t>* rest, cmds::Command cmd, Record* out, R** record) {
  // The record is built inside the variant and decoded in place, so the pointer handed back stays
  // valid until out is given another value. rest moves forward only on success.
  R& r = out->emplace<R>();
  Result<std::span<const uint8_t>> next = cmds::Decode(*rest, cmd, &r);
  if (!next.ok()) {
    const Error& err = next.error();
    // A decoding error without a status becomes a 400, since the client sent the bytes.
    return err.status() != 0 ? err : Error::WithStatus(400, err.message());
  }
  *rest = *next;
  *record = &r;
  return Error();
}

// The names a User's policy must allow for a list command.
Error verifyList(const iam::Policy& policy, cmds::Command cmd, const kms::ListRequest& req) {
  QUARN_RETURN_IF_ERROR(policy.Verify(cmd, req.prefix));
  // An empty continue_at is not checked, whereas the prefix is verified even when it is empty.
  if (!req.continue_at.empty()) QUARN_RETURN_IF_ERROR(policy.Verify(cmd, req.continue_at));
  return Error();
}

// Decodes the command `cmd` at the front of `rest` into `out` and, for a
// User, checks it against the policy.
Error decodeOne(std::span<const uint8_t>* rest, cmds::Command cmd, const accessInfo& access,
                const mtls::Identity& caller, Record* out) {
  // Only the User privilege is held to the policy here; callers with any other privilege pass the
  // checks below.
  const bool user = access.privilege == kms::Privilege::kUser;
  const iam::Policy& policy = access.policy;
  auto named = [&](auto* r) -> Error { return user ? policy.Verify(cmd, r->name) : Error(); };

  // The record type chosen for a code must be the one runCommand asks for under the same code,
  // because std::get throws when the variant holds another type. A new command needs an entry in
  // both switches.
  switch (cmd.code()) {
// Decodes the frame and makes no policy check.
#define QUARN_PLAIN_(code, R)                                  \
  case code: {                                                 \
    R* r = nullptr;                                            \
    return decodeFrame(rest, cmd, out, &r);                    \
  }
// The name to check is inside the frame, so decoding has to come first. A refusal leaves rest
// already advanced, which does no harm because the whole batch is then given up.
#define QUARN_NAMED_(code, R)                                  \
  case code: {                                                 \
    R* r = nullptr;                                            \
    QUARN_RETURN_IF_ERROR(decodeFrame(rest, cmd, out, &r));    \
    return named(r);                                           \
  }
#define QUARN_LIST_(code)                                                 \
  case code: {                                                            \
    kms::ListRequest* r = nullptr;                                        \
    QUARN_RETURN_IF_ERROR(decodeFrame(rest, cmd, out, &r));               \
    return user ? verifyList(policy, cmd, *r) : Error();                  \
  }
// A User is refused whatever the policy says. Since decoding comes first, a malformed frame is
// still reported as malformed.
#define QUARN_REFUSED_(code, R)                                \
  case code: {                                                 \
    R* r = nullptr;                                            \
    QUARN_RETURN_IF_ERROR(decodeFrame(rest, cmd, out, &r));    \
    return user ? kErrAccessDenied : Error();                  \
  }
    // Cluster commands reach this point only for the administrator.
    QUARN_PLAIN_(1, kms::AddClusterNodeRequest)
    QUARN_PLAIN_(2, kms::RemoveClusterNodeRequest)
    QUARN_PLAIN_(3, kms::ClusterStatusRequest)
    QUARN_PLAIN_(4, kms::EditClusterRequest)
    QUARN_PLAIN_(5, kms::AddHSMRequest)
    QUARN_PLAIN_(6, kms::RemoveHSMRequest)
    QUARN_PLAIN_(101, kms::CreateEnclaveRequest)
    QUARN_PLAIN_(102, kms::DeleteEnclaveRequest)
    QUARN_PLAIN_(103, kms::EnclaveStatusRequest)
    QUARN_PLAIN_(104, kms::ListRequest)
    QUARN_NAMED_(201, kms::CreateKeyRequest)
    QUARN_NAMED_(202, kms::DeleteKeyRequest)
    QUARN_NAMED_(203, kms::ImportKeyRequest)
    QUARN_NAMED_(204, kms::KeyStatusRequest)
    QUARN_NAMED_(205, kms::EncryptRequest)
    QUARN_NAMED_(206, kms::DecryptRequest)
    QUARN_NAMED_(207, kms::GenerateKeyRequest)
    QUARN_LIST_(208)
    QUARN_NAMED_(210, kms::MACRequest)
    QUARN_NAMED_(211, kms::ImportKeyRingRequest)
    QUARN_REFUSED_(301, kms::CreatePolicyRequest)
    QUARN_REFUSED_(302, kms::DeletePolicyRequest)
    QUARN_REFUSED_(303, kms::AssignPolicyRequest)
    QUARN_NAMED_(304, kms::PolicyRequest)
    QUARN_NAMED_(305, kms::PolicyRequest)
    QUARN_LIST_(306)
    QUARN_LIST_(404)
#undef QUARN_PLAIN_
#undef QUARN_NAMED_
#undef QUARN_LIST_
#undef QUARN_REFUSED_
    case 401: {
      // The wire message is only one member of this record, so decodeFrame, which decodes into the
      // record itself, cannot be used. The steps and the fallback to 400 are the same.
      CreateIdentityRequest& r = out->emplace<CreateIdentityRequest>();
      Result<std::span<const uint8_t>> next = cmds::Decode(*rest, cmd, &r.request);
      if (!next.ok()) {
        const Error& err = next.error();
        return err.status() != 0 ? err : Error::WithStatus(400, err.message());
      }
      *rest = *next;
      // Comes from the authenticated caller and not from the request, so a client cannot state a
      // higher privilege for itself. It is set for every caller, including those who skip the
      // policy check.
      r.parent_privilege = access.privilege;
      return user ? policy.Verify(cmd, r.request.identity.String()) : Error();
    }
    case 402: {
      kms::DeleteIdentityRequest* r = nullptr;
      QUARN_RETURN_IF_ERROR(decodeFrame(rest, cmd, out, &r));
      // This request has no name, so the policy is matched against the text form of the identity.
      return user ? policy.Verify(cmd, r->identity.String()) : Error();
    }
    case 403: {
      kms::IdentityRequest* r = nullptr;
      QUARN_RETURN_IF_ERROR(decodeFrame(rest, cmd, out, &r));
      // A User may always read its own identity, even when no policy rule allows it.
      if (!user || r->identity == caller) return Error();
      return policy.Verify(cmd, r->identity.String());
    }
    default:
      return Error::WithStatus(400, Format("command '%d' not supported", cmd.code()));
  }
}

// Splits `body` into its commands under the batch rules.
Error decodeCommands(std::span<const uint8_t> body, std::string_view enclave, bool admin,
                     const accessInfo& access, const mtls::Identity& caller, Batch* batch) {
  std::span<const uint8_t> rest = body;
  while (!rest.empty()) {
    const size_t i = batch->codes.size();
    // A command code takes two bytes, so a single leftover byte cannot start a frame. The number
    // in the message counts from 0.
    if (rest.size() == 1) {
      return Error::WithStatus(400, Format("command %d is malformed", i));
    }
    // The code is read with the high byte first, so 00 CF is 207. This only peeks: rest still
    // begins at the header, which the decoder expects to find.
    const cmds::Command cmd(static_cast<uint16_t>(rest[0] << 8 | rest[1]));
    batch->codes.push_back(cmd);
    // The enclave comes from the path and is the same for all commands, so checking it once with
    // the first command is enough.
    if (i == 0) {
      batch->write = cmd.IsWrite();
      batch->cluster = cmd.IsCluster();
      if (batch->cluster) {
        // A cluster command sent with an enclave gets the 400 even from a caller who is not the
        // administrator.
        if (!enclave.empty()) return kErrClusterWithEnclave;
        if (!admin) return kErrAccessDenied;
      } else {
        if (enclave.empty()) return kErrNoEnclave;
        // Needed for the administrator, whom authenticate lets through before it looks at the
        // enclave name.
        if (!validName(enclave)) return badEnclaveName(enclave);
      }
    } else {
      // Past these two checks, a batch of two or more commands consists of reads only.
      if (cmd.IsWrite()) return kErrMultipleWrites;
      if (batch->write) return kErrReadAndWrite;
      if (cmd.IsCluster() != batch->cluster) return kErrClusterAndEnclave;
    }
    // The reference is valid only until the next emplace_back, which may move the records.
    // decodeOne is finished with it by then.
    Record& record = batch->records.emplace_back();
    QUARN_RETURN_IF_ERROR(decodeOne(&rest, cmd, access, caller, &record));
  }
  return Error();
}

// Memoises the last key ring of a batch, so that a batch of commands on one
// key asks the ring cache once.
class BatchEnv final : public CommandEnv {
 public:
  // Keeps a reference, so the wrapped environment must outlive this object. Create a new one for
  // each batch: rings are remembered by name without their enclave, which is enough only because a
  // batch has a single enclave.
  explicit BatchEnv(CommandEnv& env) : env_(env) {}

  void RLock() override { env_.RLock(); }
  void RUnlock() override { env_.RUnlock(); }
  const db::DB& DB() override { return env_.DB(); }
  Error Apply(const db::Change& change) override { return env_.Apply(change); }
  mtls::Identity Admin() override { return env_.Admin(); }
  Result<std::shared_ptr<const key::SecretKeyRing>> SecretKeyRing(const CommandCall& call,
                                                                  std::string_view name) override {
    // Only the latest ring is kept. Commands on keys a, a, b, a ask the wrapped environment three
    // times, for the first a, for b and for the last a. The test for null keeps an empty name from
    // matching before anything has been stored.
    if (last_ring_ && name == last_name_) return last_ring_;
    Result<std::shared_ptr<const key::SecretKeyRing>> ring = env_.SecretKeyRing(call, name);
    // Failures are not remembered, so the next command on that key asks again.
    if (ring.ok()) {
      last_name_.assign(name);
      last_ring_ = *ring;
    }
    return ring;
  }

 private:
  CommandEnv& env_;
  std::string last_name_;
  std::shared_ptr<const key::SecretKeyRing> last_ring_;
};

// Runs one decoded command; a read appends its frame to `reply`.
Error runCommand(CommandEnv& env, ClusterEnv* srv, const CommandCall& call, cmds::Command cmd,
                 const Record& record, std::vector<uint8_t>* reply) {
  // Codes 1 to 6 work on the cluster and need srv, which may be null; the others use env. Commands
  // that are not given reply add nothing to it, so a successful write is answered with an empty
  // body.
  switch (cmd.code()) {
    case 1:
      if (srv == nullptr) return kErrNoServer;
      return addClusterNode(*srv, call, std::get<kms::AddClusterNodeRequest>(record));
    case 2:
      if (srv == nullptr) return kErrNoServer;
      return removeClusterNode(*srv, call, std::get<kms::RemoveClusterNodeRequest>(record));
    case 3:
      if (srv == nullptr) return kErrNoServer;
      return clusterStatus(*srv, call, reply);
    case 4:
      if (srv == nullptr) return kErrNoServer;
      return editCluster(*srv, call, std::get<kms::EditClusterRequest>(record));
    case 5:
      if (srv == nullptr) return kErrNoServer;
      return addHSM(*srv, call, std::get<kms::AddHSMRequest>(record));
    case 6:
      if (srv == nullptr) return kErrNoServer;
      return removeHSM(*srv, call, std::get<kms::RemoveHSMRequest>(record));
    case 101: return createEnclave(env, call, std::get<kms::CreateEnclaveRequest>(record));
    case 102: return deleteEnclave(env, call, std::get<kms::DeleteEnclaveRequest>(record));
    case 103: return enclaveStatus(env, call, std::get<kms::EnclaveStatusRequest>(record), reply);
    case 104: return listEnclaves(env, call, std::get<kms::ListRequest>(record), reply);
    case 201: return createSecretKey(env, call, std::get<kms::CreateKeyRequest>(record));
    case 202: return deleteSecretKey(env, call, std::get<kms::DeleteKeyRequest>(record));
    case 203: return importSecretKey(env, call, std::get<kms::ImportKeyRequest>(record));
    case 204: return secretKeyStatus(env, call, std::get<kms::KeyStatusRequest>(record), reply);
    case 205: return encrypt(env, call, std::get<kms::EncryptRequest>(record), reply);
    case 206: return decrypt(env, call, std::get<kms::DecryptRequest>(record), reply);
    case 207: return generateDataKey(env, call, std::get<kms::GenerateKeyRequest>(record), reply);
    case 208: return listSecretKeys(env, call, std::get<kms::ListRequest>(record), reply);
    case 210: return generateMAC(env, call, std::get<kms::MACRequest>(record), reply);
    case 211: return importSecretKeyRing(env, call, std::get<kms::ImportKeyRingRequest>(record));
    case 301: return createPolicy(env, call, std::get<kms::CreatePolicyRequest>(record));
    case 302: return deletePolicy(env, call, std::get<kms::DeletePolicyRequest>(record));
    case 303: return assignPolicy(env, call, std::get<kms::AssignPolicyRequest>(record));
    case 304: return readPolicy(env, call, std::get<kms::PolicyRequest>(record), reply);
    case 305: return policyStatus(env, call, std::get<kms::PolicyRequest>(record), reply);
    case 306: return listPolicies(env, call, std::get<kms::ListRequest>(record), reply);
    case 401: return createIdentity(env, call, std::get<CreateIdentityRequest>(record));
    case 402: return deleteIdentity(env, call, std::get<kms::DeleteIdentityRequest>(record));
    case 403: return getIdentity(env, call, std::get<kms::IdentityRequest>(record), reply);
    case 404: return listIdentities(env, call, std::get<kms::ListRequest>(record), reply);
    default:
      // decodeOne has already refused unknown codes, so this is reached only when the two switches
      // no longer agree.
      return Error::WithStatus(400, Format("command '%d' not supported", cmd.code()));
  }
}

// Answers an API error as it is; anything else is an internal failure,
// whose text goes to the log and never to the client.
void replyError(api::Request& req, const Error& err) {
  // An Error is true when it holds a failure, so the branch is taken only when IsError finds an
  // API error in err.
  if (Error api_err = api::IsError(err)) {
    (void)req.Error(api_err);
    return;
  }
  log::Errorf("%v [ method=%s path=%s ip=%s identity=%s ]", err, req.method(), req.path(),
              req.remote_address(), req.identity.String());
  (void)req.FailText(500, "internal server error");
}

// Whether a read command of this group runs under the batch's read lock:
// the enclave reads do; the cluster commands lock for themselves.
bool locksForBatch(const Batch& batch) { return !batch.write && !batch.cluster; }

}  // namespace

Error getAccessInfo(CommandEnv& env, std::string_view enclave, const mtls::Identity& identity,
                    accessInfo* access) {
  // The read lock covers just the database lookup and is released when the lambda returns, before
  // the policy is decoded.
  Result<db::IdentityAndPolicy> found = [&] {
    ReadLocked lock(env);
    return env.DB().GetIdentityAndPolicy(enclave, identity);
  }();
  if (!found.ok()) {
    const Error& err = found.error();
    // A missing enclave, identity or policy gives the same answer as a refusal, so the caller
    // cannot find out from it which enclaves or identities exist.
    if (kms::IsAPIError(err, kms::kErrEnclaveMissing) ||
        kms::IsAPIError(err, kms::kErrIdentityMissing) ||
        kms::IsAPIError(err, kms::kErrPolicyMissing) || kms::IsAPIError(err, kms::kErrAccessDenied)) {
      return kErrAccessDenied;  // a stored privilege that grants nothing included
    }
    // A damaged record or a failing store: the text is for the log only.
    return Error::Wrap("kms: failed to look up caller: " + err.message(),
                       err.status() != 0 ? Error::New(err.message()) : err);
  }
  access->privilege = static_cast<kms::Privilege>(found->identity.privilege());
  access->policy = iam::Policy();
  // An identity without a policy keeps the empty one set above.
  if (found->policy) {
    if (Error err = access->policy.UnmarshalPB(*found->policy)) {
      // An error that carries a status is rebuilt without it, so that it is not taken for an API
      // error and sent to the client.
      return Error::Wrap("kms: failed to read caller's policy: " + err.message(),
                         err.status() != 0 ? Error::New(err.message()) : err);
    }
  }
  return Error();
}

Error KMSHandler::authenticate(const api::Request& req, accessInfo* access) const {
  *access = accessInfo();
  // The administrator is recognised before any lookup and keeps the default access. This works
  // without an enclave, which cluster commands depend on. Everyone else must name a valid enclave,
  // because their identity is looked up inside it.
  if (req.identity == env_.Admin()) return Error();
  if (req.enclave.empty()) return kErrAccessDenied;
  if (!validName(req.enclave)) return badEnclaveName(req.enclave);
  return getAccessInfo(env_, req.enclave, req.identity, access);
}

void KMSHandler::Handle(api::Request& req) const {
  if (req.path().size() >= kKMSPrefix.size() && req.path().starts_with(kKMSPrefix)) {
    // The path /v1/kms/default gives the enclave default, and a path that ends right after the
    // prefix gives an empty one.
    req.enclave = req.path().substr(kKMSPrefix.size());
  }

  accessInfo access;
  // Done before the body is read, so a caller who is refused does not make the server buffer a
  // batch.
  if (Error err = authenticate(req, &access)) {
    // The body is left unread: on HTTP/1.1 the connection cannot carry on.
    if (req.http().proto_major() == 1) req.response().header().Set("Connection", "close");
    replyError(req, err);
    return;
  }
  // Both conditions are needed. authenticate returns no flag for the administrator, and Admin() is
  // asked a second time here, so a caller who was looked up with another privilege is not treated
  // as administrator if the answer has changed in between.
  const bool admin = access.privilege == kms::Privilege::kNone && req.identity == env_.Admin();

  Batch batch;
  {
    const int64_t n = req.content_length();
    // A body shorter than a command code cannot hold a command. A negative length is refused here
    // too, before it can be used as a buffer size.
    if (n < 2) {
      (void)req.Error(kErrMalformedBody);
      return;
    }
    // The buffer lives only to the end of this block, before any command runs, so a record must
    // not keep a view into it.
    api::body_internal::WipedBuffer body(n);
    if (Error err = api::body_internal::ReadExactly(
            [&req](char* p, size_t len) { return req.Read(p, len); }, n, body.get())) {
      (void)req.Error(err.status() != 0 ? err : Error::WithStatus(400, err.message()));
      return;
    }
    if (Error err = decodeCommands(body.bytes(), req.enclave, admin, access, req.identity, &batch)) {
      (void)req.Error(err);
      return;
    }
  }

  const size_t hint = std::min(kReplyHintPerCommand * batch.codes.size(), kMaxReplyHint);
  api::body_internal::WipedBuffer reply_buf(static_cast<int64_t>(hint));
  std::vector<uint8_t>* reply = reply_buf.get();
  // Removes the contents but keeps the reserved capacity, so the first command's frame starts at
  // the beginning of the reply.
  reply->clear();

  BatchEnv env(env_);
  const CommandCall call{req.context(), req.enclave,  req.identity,     access,
                         req.method(),  req.path(),   req.remote_address()};
  // Optional, so that it can be released before a reply is written and left empty for writes and
  // cluster commands. When it is held, all reads of the batch see the same database state.
  std::optional<ReadLocked> lock;
  if (locksForBatch(batch)) lock.emplace(env_);

  for (size_t i = 0; i < batch.codes.size(); ++i) {
    // Looked at before each command, so a cancelled batch stops at the next command; this check
    // does not interrupt one that is already running.
    if (req.context().Done()) {
      lock.reset();
      (void)req.FailText(503, "request canceled or timed out");
      return;
    }
    if (Error err = runCommand(env, cluster_, call, batch.codes[i], batch.records[i], reply)) {
      // Released first, so that logging and a slow client do not hold up writers. The frames of
      // earlier commands are dropped, and the client gets only the error.
      lock.reset();
      replyError(req, err);
      return;
    }
    // Checked after each command and not just at the end, so the reply can exceed the limit by no
    // more than one command's output. A reply of exactly kMaxBatchReply bytes is still sent.
    if (reply->size() > kMaxBatchReply) {
      lock.reset();
      (void)req.Failf(413, "response too large: exceeds %d bytes", kMaxBatchReply);
      return;
    }
  }
  // The reply has its own buffer, so the lock is no longer needed while it is sent.
  lock.reset();
  (void)req.Reply(200, std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
}

}  // namespace quarn
