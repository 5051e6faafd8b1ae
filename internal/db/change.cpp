/*
 * Checks, applies and decodes the change records of the state database. Change::Apply runs the
 * type's Validate and then its apply, which hands the message fields to one store function inside
 * a transaction that the caller begins and commits. The Validate methods share the helpers of the
 * unnamed namespace, and these report through invalid with status 400. DecodeChange is the path
 * for received bytes: it picks the type by code, parses the bytes into its message and validates
 * the result.
 */
#include "internal/db/change.h"

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "internal/assert/assert.h"
#include "internal/base/format.h"
#include "internal/db/enclave.h"
#include "internal/db/identity.h"
#include "internal/db/key_ring.h"
#include "internal/db/policy.h"
#include "internal/db/sealed.h"
#include "key/key_version.h"
#include "key/secret_key.h"
#include "kms/cmds/command.h"
#include "mtls/identity.h"

namespace quarn::db {

namespace {

namespace pb = zorvasrv::kms;

// Changes come from clients through the server and from peers; what they
// carry is checked here, before anything reaches the store.
Error invalid(std::string_view what) {
  // For "key name is empty" the message reads "db: invalid change: key name is empty". The status
  // travels with the error, so callers can tell bad input from a failure of the store.
  return Error::WithStatus(400, Format("db: invalid change: %s", what));
}

// Tests only for emptiness; length and characters are not looked at. The field text goes into the
// message alone.
Error requireName(std::string_view value, std::string_view field) {
  if (value.empty()) return invalid(Format("%s is empty", field));
  return Error();
}

// allow_empty covers two cases: an empty text, which then passes without being parsed, and a text
// that parses to the zero identity. A text that does not parse is refused whatever the flag says.
Error checkIdentityText(std::string_view text, std::string_view field, bool allow_empty) {
  if (text.empty()) {
    if (allow_empty) return Error();
    return invalid(Format("%s is empty", field));
  }
  auto id = mtls::ParseIdentity(text);
  if (!id.ok()) return invalid(Format("%s: %v", field, id.error()));
  // A text that is not empty can still parse to the zero identity, which the length test at the
  // top cannot see.
  if (id->IsZero() && !allow_empty) return invalid(Format("%s is the empty identity", field));
  return Error();
}

// The same conversions that reading the stored records makes, so that
// nothing is stored that cannot be read back.
Error checkSecretKey(const pb::SecretKey& msg, std::string_view field) {
  // A scratch value: only the success of the conversion counts, and the key is dropped on return.
  key::SecretKey k;
  if (Error err = k.UnmarshalPB(&msg)) return invalid(Format("%s: %v", field, err));
  return Error();
}

// Both parts must be present before the conversion is tried, so that a missing one is reported by
// name.
Error checkKeyVersion(const pb::SecretKeyVersion& msg, std::string_view field) {
  if (!msg.has_key()) return invalid(Format("%s has no secret key", field));
  if (!msg.has_hmackey()) return invalid(Format("%s has no HMAC key", field));
  key::SecretKeyVersion version;
  if (Error err = version.UnmarshalPB(&msg)) return invalid(Format("%s: %v", field, err));
  return Error();
}

// Parses only the map keys, which are command names; the rule sets behind them are not examined.
// The first name that fails ends the check, and an empty map passes.
Error checkRules(const google::protobuf::Map<std::string, pb::Policy::RuleSet>& rules) {
  for (const auto& [name, set] : rules) {
    auto cmd = kms::cmds::Command::Parse(name);
    if (!cmd.ok()) return invalid(Format("policy: %v", cmd.error()));
  }
  return Error();
}

}  // namespace

// Not virtual, so a change type cannot skip the checks. DB::Apply has already called Validate by
// the time it gets here; the second run covers callers that come by another way.
Error Change::Apply(tarrow::Tx& tx, const key::SecretKey& root_key) const {
  QUARN_RETURN_IF_ERROR(Validate());
  return apply(tx, root_key);
}

// Node membership changes are committed and replicated; the membership
// itself lives in the cluster's own file.
Error AddNode::Validate() const {
  // Ports are 16 bits wide, so 65535 passes and 65536 does not. A change without a node passes
  // too, because protobuf then reports port 0.
  if (msg_.node().port() > 65535) return invalid(Format("node port %d out of range", msg_.node().port()));
  return Error();
}
// Success without touching the transaction is enough: DB::Apply still writes the commit record, so
// the change gets its number.
Error AddNode::apply(tarrow::Tx&, const key::SecretKey&) const { return Error(); }

Error RemoveNode::Validate() const {
  if (msg_.node().port() > 65535) return invalid(Format("node port %d out of range", msg_.node().port()));
  return Error();
}
Error RemoveNode::apply(tarrow::Tx&, const key::SecretKey&) const { return Error(); }

Error CreateEnclave::Validate() const {
  QUARN_RETURN_IF_ERROR(requireName(msg_.name(), "enclave name"));
  // Presence comes first because protobuf returns a default message for an unset field, which
  // would hide that the key is missing. The creator checked at the end is optional.
  if (!msg_.has_enclave() || !msg_.enclave().has_key()) return invalid("enclave has no key");
  QUARN_RETURN_IF_ERROR(checkSecretKey(msg_.enclave().key(), "enclave key"));
  return checkIdentityText(msg_.enclave().createdby(), "enclave creator", true);
}
Error CreateEnclave::apply(tarrow::Tx& tx, const key::SecretKey& root_key) const {
  return createEnclave(tx, msg_.name(), &msg_.enclave(), root_key);
}

Error DeleteEnclave::Validate() const { return requireName(msg_.name(), "enclave name"); }
Error DeleteEnclave::apply(tarrow::Tx& tx, const key::SecretKey&) const {
  return deleteEnclave(tx, msg_.name());
}

Error CreateSecretKey::Validate() const {
  QUARN_RETURN_IF_ERROR(requireName(msg_.enclave(), "enclave name"));
  QUARN_RETURN_IF_ERROR(requireName(msg_.name(), "key name"));
  // Without this test an absent version would be read as a default message and reported as one
  // that has no secret key.
  if (!msg_.has_key()) return invalid("key version is missing");
  return checkKeyVersion(msg_.key(), "key version");
}
Error CreateSecretKey::apply(tarrow::Tx& tx, const key::SecretKey& root_key) const {
  return createSecretKey(tx, msg_.enclave(), msg_.name(), &msg_.key(), msg_.mustnotexist(),
                         root_key);
}

Error CreateSecretKeyRing::Validate() const {
  QUARN_RETURN_IF_ERROR(requireName(msg_.enclave(), "enclave name"));
  QUARN_RETURN_IF_ERROR(requireName(msg_.name(), "key name"));
  // The ring's own rules (not empty, at most 10000 versions, numbers from
  // 1, every version with a key) are checked by createSecretKeyRing before
  // it touches the store, with the texts clients know; here only that the
  // versions given convert at all.
  for (const auto& [num, version] : msg_.versions()) {
    // Skipped here does not mean accepted: version 0 and versions without a key are left for
    // createSecretKeyRing to refuse. A version 5 with a key but no HMAC key does fail here, as
    // "key version 5 has no HMAC key".
    if (num == 0 || !version.has_key()) continue;
    QUARN_RETURN_IF_ERROR(checkKeyVersion(version, Format("key version %d", num)));
  }
  return Error();
}
Error CreateSecretKeyRing::apply(tarrow::Tx& tx, const key::SecretKey& root_key) const {
  return createSecretKeyRing(tx, msg_.enclave(), msg_.name(), msg_.versions(), root_key);
}

Error DeleteSecretKey::Validate() const {
  QUARN_RETURN_IF_ERROR(requireName(msg_.enclave(), "enclave name"));
  return requireName(msg_.name(), "key name");
}
Error DeleteSecretKey::apply(tarrow::Tx& tx, const key::SecretKey& root_key) const {
  // With allversions set the version number in the message is ignored and the whole ring goes.
  if (msg_.allversions()) return deleteSecretKeyRing(tx, msg_.enclave(), msg_.name());
  return deleteSecretKey(tx, msg_.enclave(), msg_.name(), msg_.version(), root_key);
}

Error CreateIdentity::Validate() const {
  QUARN_RETURN_IF_ERROR(requireName(msg_.enclave(), "enclave name"));
  // The identity itself must be a real one, while its creator may be empty.
  QUARN_RETURN_IF_ERROR(checkIdentityText(msg_.identity(), "identity", false));
  return checkIdentityText(msg_.createdby(), "identity creator", true);
}
Error CreateIdentity::apply(tarrow::Tx& tx, const key::SecretKey& root_key) const {
  // The stored record is assembled from the change's fields. The parent privilege is not part of
  // it and goes to createIdentity as an argument of its own.
  pb::Identity identity;
  identity.set_privilege(msg_.privilege());
  // Copied only when present, since calling mutable_createdat would by itself mark the field as
  // set.
  if (msg_.has_createdat()) *identity.mutable_createdat() = msg_.createdat();
  identity.set_createdby(msg_.createdby());
  identity.set_isserviceaccount(msg_.isserviceaccount());
  *identity.mutable_tags() = msg_.tags();
  return createIdentity(tx, msg_.enclave(), msg_.identity(), msg_.parentprivilege(), identity,
                        root_key);
}

Error DeleteIdentity::Validate() const {
  QUARN_RETURN_IF_ERROR(requireName(msg_.enclave(), "enclave name"));
  // Tested for emptiness only; unlike CreateIdentity, the text is not parsed.
  return requireName(msg_.identity(), "identity");
}
Error DeleteIdentity::apply(tarrow::Tx& tx, const key::SecretKey& root_key) const {
  return deleteIdentity(tx, msg_.enclave(), msg_.identity(), root_key);
}

Error CreatePolicy::Validate() const {
  QUARN_RETURN_IF_ERROR(requireName(msg_.enclave(), "enclave name"));
  QUARN_RETURN_IF_ERROR(requireName(msg_.name(), "policy name"));
  // Allow and deny rules get the same check. A change without a policy message passes these lines,
  // as the default message has empty maps and no creator.
  QUARN_RETURN_IF_ERROR(checkRules(msg_.policy().allow()));
  QUARN_RETURN_IF_ERROR(checkRules(msg_.policy().deny()));
  return checkIdentityText(msg_.policy().createdby(), "policy creator", true);
}
Error CreatePolicy::apply(tarrow::Tx& tx, const key::SecretKey& root_key) const {
  return createPolicy(tx, msg_.enclave(), msg_.name(), msg_.policy(), root_key);
}

Error DeletePolicy::Validate() const {
  QUARN_RETURN_IF_ERROR(requireName(msg_.enclave(), "enclave name"));
  return requireName(msg_.name(), "policy name");
}
Error DeletePolicy::apply(tarrow::Tx& tx, const key::SecretKey&) const {
  return deletePolicy(tx, msg_.enclave(), msg_.name());
}

// Validate has no transaction, so it cannot know whether the enclave, the policy or the identity
// exists.
Error AssignPolicy::Validate() const {
  QUARN_RETURN_IF_ERROR(requireName(msg_.enclave(), "enclave name"));
  QUARN_RETURN_IF_ERROR(requireName(msg_.policy(), "policy name"));
  return requireName(msg_.identity(), "identity");
}
Error AssignPolicy::apply(tarrow::Tx& tx, const key::SecretKey& root_key) const {
  // Policy and identity are both plain text, so mind their places: the policy comes before the
  // root key, the identity after it.
  return assignPolicy(tx, msg_.enclave(), msg_.policy(), root_key, msg_.identity());
}

Error AddHSM::Validate() const {
  QUARN_RETURN_IF_ERROR(requireName(msg_.name(), "HSM name"));
  // In the stored map an empty entry is a tombstone to unsealAndReconcile, so an empty sealed key
  // must not be added as if it were a real one.
  if (msg_.sealedkey().empty()) return invalid("sealed root encryption key is empty");
  return Error();
}
Error AddHSM::apply(tarrow::Tx& tx, const key::SecretKey&) const {
  return addSealedKey(tx, msg_.name(), msg_.sealedkey(), msg_.overwrite());
}

Error RemoveHSM::Validate() const { return requireName(msg_.name(), "HSM name"); }
Error RemoveHSM::apply(tarrow::Tx& tx, const key::SecretKey&) const {
  return removeSealedKeyEntry(tx, msg_.name());
}

// A new change type needs a case here besides its code and class; without one DecodeChange refuses
// the code as unknown.
std::unique_ptr<Change> changeTypeOf(uint32_t code) {
  switch (code) {
    case kChangeAddNode: return std::make_unique<AddNode>();
    case kChangeRemoveNode: return std::make_unique<RemoveNode>();
    case kChangeCreateEnclave: return std::make_unique<CreateEnclave>();
    case kChangeDeleteEnclave: return std::make_unique<DeleteEnclave>();
    case kChangeCreateSecretKey: return std::make_unique<CreateSecretKey>();
    case kChangeDeleteSecretKey: return std::make_unique<DeleteSecretKey>();
    case kChangeCreateIdentity: return std::make_unique<CreateIdentity>();
    case kChangeDeleteIdentity: return std::make_unique<DeleteIdentity>();
    case kChangeCreatePolicy: return std::make_unique<CreatePolicy>();
    case kChangeDeletePolicy: return std::make_unique<DeletePolicy>();
    case kChangeAssignPolicy: return std::make_unique<AssignPolicy>();
    case kChangeAddHSM: return std::make_unique<AddHSM>();
    case kChangeRemoveHSM: return std::make_unique<RemoveHSM>();
    case kChangeCreateSecretKeyRing: return std::make_unique<CreateSecretKeyRing>();
    default: return nullptr;
  }
}

std::unique_ptr<Change> ChangeTypeOf(uint32_t code) {
  std::unique_ptr<Change> change = changeTypeOf(code);
  // Catches a case that pairs a code with the wrong class. If code 5 built a DeleteSecretKey,
  // whose Type is 6, the bytes would be parsed as the wrong message.
  if (change != nullptr) assert::Always(change->Type() == code);
  return change;
}

Result<std::unique_ptr<Change>> DecodeChange(uint32_t code, std::string_view data) {
  std::unique_ptr<Change> change = ChangeTypeOf(code);
  if (change == nullptr) {
    return Error::WithStatus(400, Format("db: invalid change type '%d'", code));
  }
  // ParseFromArray takes an int, so the size is compared before the cast; the short circuit keeps
  // an oversized value from ever being converted.
  if (data.size() > static_cast<size_t>(INT32_MAX) ||
      !change->ProtoReflect().ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Error::WithStatus(400, Format("db: failed to decode change of type '%d'", code));
  }
  // Parsing alone proves little: zero bytes are a valid encoding of an empty message. For
  // CreateEnclave it is this call that refuses them, for want of a name.
  QUARN_RETURN_IF_ERROR(change->Validate());
  return change;
}

}  // namespace quarn::db
