/*
 * Converts the API's request records to and from their protobuf messages, one MarshalPB and
 * UnmarshalPB pair per record. Marshalling checks the few combinations that must not be sent, then
 * copies field by field. Unmarshalling mostly parses the values that can fail first, so that an
 * error returns before the plain fields are touched. Values without a direct counterpart go
 * through the helpers below or those of convert: key types and privileges as names, secrets as
 * byte strings, identities as text. The records keep no state beyond their own fields.
 */
#include "kms/request.h"

#include "kms/convert.h"

namespace quarn::kms {
namespace {

using convert::ClampU32;
using convert::LowU32;

// An unset type travels as the empty string, which is also the field's default and so takes no
// space in the message. ReadKeyType maps it back, and the two must stay in step.
std::string KeyTypeName(SecretKeyType t) {
  return t == SecretKeyType::kUnset ? std::string() : key::String(t);
}

Result<SecretKeyType> ReadKeyType(const std::string& name) {
  // Answered before ParseSecretKeyType is asked, so that a request without a type is valid and
  // stays distinct from one with a named type.
  if (name.empty()) return SecretKeyType::kUnset;
  return ParseSecretKeyType(name);
}

// The message keeps bytes in std::string; the copy is the message's own.
std::string AsText(const SecretBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Builds the buffer from the message's bytes with their explicit size, so key bytes of value zero
// do not end it early.
SecretBuffer AsSecret(const std::string& s) {
  return SecretBuffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// kNone becomes the empty string, in the same way as an unset key type.
std::string PrivilegeName(Privilege p) { return p == Privilege::kNone ? std::string() : String(p); }

}  // namespace

// There is nothing to carry in either direction; the pair gives this record the same shape as the
// others, so generic code can handle it.
Error ClusterStatusRequest::MarshalPB(Message*) const { return Error(); }
Error ClusterStatusRequest::UnmarshalPB(const Message&) { return Error(); }

Error AddClusterNodeRequest::MarshalPB(Message* msg) const {
  msg->set_host(host);
  return Error();
}
Error AddClusterNodeRequest::UnmarshalPB(const Message& msg) {
  host = msg.host();
  return Error();
}

Error RemoveClusterNodeRequest::MarshalPB(Message* msg) const {
  msg->set_host(host);
  msg->set_deleteclusteronhost(delete_cluster_on_host);
  return Error();
}
Error RemoveClusterNodeRequest::UnmarshalPB(const Message& msg) {
  host = msg.host();
  delete_cluster_on_host = msg.deleteclusteronhost();
  return Error();
}

Error EditClusterRequest::MarshalPB(Message* msg) const {
  msg->set_host(host);
  // add_removeids appends, so ids left in a reused message would be sent along with the new ones.
  msg->clear_removeids();
  msg->mutable_removeids()->Reserve(static_cast<int>(remove.size()));
  // Node ids go through LowU32, while versions, limits and lengths elsewhere mostly use ClampU32.
  // The two are not interchangeable, so keep each field with its own conversion.
  for (int64_t id : remove) msg->add_removeids(LowU32(id));
  return Error();
}
Error EditClusterRequest::UnmarshalPB(const Message& msg) {
  host = msg.host();
  // assign replaces the old list and widens each id back to the record's element type.
  remove.assign(msg.removeids().begin(), msg.removeids().end());
  return Error();
}

Error AddHSMRequest::MarshalPB(Message* msg) const {
  msg->set_name(name);
  msg->set_overwrite(overwrite);
  return Error();
}
Error AddHSMRequest::UnmarshalPB(const Message& msg) {
  name = msg.name();
  overwrite = msg.overwrite();
  return Error();
}

// Defines both methods for a record whose only field is `name`. Message in the parameter lists is
// looked up in the scope of Record, so each expansion takes that record's own message type. A
// record that gains a second field must leave this list and get written-out methods, or the new
// field would be dropped silently.
#define QUARN_KMS_NAME_ONLY(Record)              \
  Error Record::MarshalPB(Message* msg) const {  \
    msg->set_name(name);                         \
    return Error();                              \
  }                                              \
  Error Record::UnmarshalPB(const Message& msg) { \
    name = msg.name();                           \
    return Error();                              \
  }

QUARN_KMS_NAME_ONLY(RemoveHSMRequest)
QUARN_KMS_NAME_ONLY(CreateEnclaveRequest)
QUARN_KMS_NAME_ONLY(EnclaveStatusRequest)
QUARN_KMS_NAME_ONLY(DeleteEnclaveRequest)
QUARN_KMS_NAME_ONLY(PolicyRequest)
QUARN_KMS_NAME_ONLY(DeletePolicyRequest)
#undef QUARN_KMS_NAME_ONLY

Error ListRequest::MarshalPB(Message* msg) const {
  msg->set_prefix(prefix);
  msg->set_continueat(continue_at);
  msg->set_limit(ClampU32(limit));
  return Error();
}
Error ListRequest::UnmarshalPB(const Message& msg) {
  prefix = msg.prefix();
  continue_at = msg.continueat();
  limit = msg.limit();
  return Error();
}

Error LogRequest::MarshalPB(Message* msg) const {
  // The level may be negative, so it is cast to a signed 32-bit value and not passed through the
  // unsigned helpers.
  msg->set_level(static_cast<int32_t>(level));
  msg->set_message(message);
  // mutable_since creates the submessage, so a marshalled request always has `since` present,
  // whatever time it holds.
  convert::TimeToPB(since, msg->mutable_since());
  msg->set_tracelevel(static_cast<int32_t>(trace_level));
  return Error();
}
Error LogRequest::UnmarshalPB(const Message& msg) {
  level = msg.level();
  message = msg.message();
  // An absent time is passed as a null pointer. Reading msg.since() directly would give a default
  // timestamp and hide the difference.
  since = convert::TimeFromPB(msg.has_since() ? &msg.since() : nullptr);
  trace_level = msg.tracelevel();
  return Error();
}

Error CreateKeyRequest::MarshalPB(Message* msg) const {
  msg->set_name(name);
  msg->set_type(KeyTypeName(type));
  msg->set_addversion(add_version);
  return Error();
}
Error CreateKeyRequest::UnmarshalPB(const Message& msg) {
  // The one step that can fail comes first: an unknown type name returns before name and
  // add_version are changed.
  QUARN_ASSIGN_OR_RETURN(type, ReadKeyType(msg.type()));
  name = msg.name();
  add_version = msg.addversion();
  return Error();
}

Error ImportKeyRequest::MarshalPB(Message* msg) const {
  msg->set_name(name);
  msg->set_type(KeyTypeName(type));
  msg->set_key(AsText(key));
  return Error();
}
Error ImportKeyRequest::UnmarshalPB(const Message& msg) {
  // Same order as in CreateKeyRequest, so a bad type also leaves the old key material in place.
  QUARN_ASSIGN_OR_RETURN(type, ReadKeyType(msg.type()));
  name = msg.name();
  key = AsSecret(msg.key());
  return Error();
}

Error ImportKeyVersion::MarshalPB(Message* msg) const {
  msg->set_type(KeyTypeName(type));
  msg->set_key(AsText(key));
  msg->set_version(version);
  // The MAC key is copied whatever the type is; an empty one gives an empty field, which reads
  // back as an empty buffer.
  msg->set_mackey(AsText(mac_key));
  return Error();
}
Error ImportKeyVersion::UnmarshalPB(const Message& msg) {
  QUARN_ASSIGN_OR_RETURN(type, ReadKeyType(msg.type()));
  version = msg.version();
  key = AsSecret(msg.key());
  mac_key = AsSecret(msg.mackey());
  return Error();
}

Error ImportKeyRingRequest::MarshalPB(Message* msg) const {
  // Both checks come before the first write, so a refused request leaves msg as it was.
  if (name.empty()) return Error::New("kms: invalid ImportKeyRingRequest: name is empty");
  if (versions.empty()) return Error::New("kms: invalid ImportKeyRingRequest: no key versions");
  msg->set_name(name);
  // Needed for the same reason as in EditClusterRequest: add_versions appends to what is there.
  msg->clear_versions();
  msg->mutable_versions()->Reserve(static_cast<int>(versions.size()));
  for (const ImportKeyVersion& v : versions) {
    // An error from one version ends the call with the earlier versions already in msg, so the
    // message must not be used after a failure.
    QUARN_RETURN_IF_ERROR(v.MarshalPB(msg->add_versions()));
  }
  return Error();
}
Error ImportKeyRingRequest::UnmarshalPB(const Message& msg) {
  // Decoded into a separate list that is moved in only at the end. If the third of five versions
  // has a bad type, name and versions keep their former values.
  std::vector<ImportKeyVersion> out(static_cast<size_t>(msg.versions_size()));
  for (int i = 0; i < msg.versions_size(); ++i) {
    QUARN_RETURN_IF_ERROR(out[static_cast<size_t>(i)].UnmarshalPB(msg.versions(i)));
  }
  name = msg.name();
  versions = std::move(out);
  return Error();
}

Error DeleteKeyRequest::MarshalPB(Message* msg) const {
  // Only a positive version conflicts with all_versions: 3 is refused here, while 0 means that no
  // version was named.
  if (all_versions && version > 0) {
    return Error::New(
        "kms: invalid DeleteKeyRequest: all versions and non-zero version are incompatible");
  }
  // Without all_versions a version of 0 passes and -1 is refused. Refusing it here keeps ClampU32
  // from quietly turning a negative version into some other one.
  if (!all_versions && version < 0) {
    return Error::New("kms: invalid DeleteKeyRequest: version '" + std::to_string(version) +
                      "' is negative");
  }
  msg->set_name(name);
  msg->set_version(ClampU32(version));
  msg->set_allversions(all_versions);
  return Error();
}
Error DeleteKeyRequest::UnmarshalPB(const Message& msg) {
  // Repeats the sender's rule on the receiving side, so a message built by other means cannot ask
  // for one version and all of them at once.
  if (msg.allversions() && msg.version() != 0) {
    return Error::New(
        "kms: invalid DeleteKeyRequest: all versions and non-zero version are incompatible");
  }
  name = msg.name();
  version = msg.version();
  all_versions = msg.allversions();
  return Error();
}

Error KeyStatusRequest::MarshalPB(Message* msg) const {
  msg->set_name(name);
  msg->set_version(ClampU32(version));
  return Error();
}
Error KeyStatusRequest::UnmarshalPB(const Message& msg) {
  name = msg.name();
  version = msg.version();
  return Error();
}

Error EncryptRequest::MarshalPB(Message* msg) const {
  msg->set_name(name);
  msg->set_version(ClampU32(version));
  // The plaintext is a SecretBuffer and needs converting; the associated data is assigned as it
  // is.
  msg->set_plaintext(AsText(plaintext));
  msg->set_associateddata(associated_data);
  return Error();
}
Error EncryptRequest::UnmarshalPB(const Message& msg) {
  name = msg.name();
  version = msg.version();
  plaintext = AsSecret(msg.plaintext());
  associated_data = msg.associateddata();
  return Error();
}

Error GenerateKeyRequest::MarshalPB(Message* msg) const {
  msg->set_name(name);
  msg->set_version(ClampU32(version));
  msg->set_associateddata(associated_data);
  // The length narrows to 32 bits in the same way as the version; reading back assigns the
  // message's value without a further check.
  msg->set_length(ClampU32(length));
  return Error();
}
Error GenerateKeyRequest::UnmarshalPB(const Message& msg) {
  name = msg.name();
  version = msg.version();
  associated_data = msg.associateddata();
  length = msg.length();
  return Error();
}

Error MACRequest::MarshalPB(Message* msg) const {
  msg->set_name(name);
  msg->set_version(ClampU32(version));
  msg->set_message(message);
  return Error();
}
Error MACRequest::UnmarshalPB(const Message& msg) {
  name = msg.name();
  version = msg.version();
  message = msg.message();
  return Error();
}

Error DecryptRequest::MarshalPB(Message* msg) const {
  msg->set_name(name);
  // LowU32 here, where EncryptRequest and MACRequest use ClampU32, so a version outside the 32-bit
  // range is not treated alike in the two directions.
  msg->set_version(LowU32(version));
  msg->set_ciphertext(ciphertext);
  msg->set_associateddata(associated_data);
  return Error();
}
Error DecryptRequest::UnmarshalPB(const Message& msg) {
  name = msg.name();
  version = msg.version();
  ciphertext = msg.ciphertext();
  associated_data = msg.associateddata();
  return Error();
}

Error CreatePolicyRequest::MarshalPB(Message* msg) const {
  msg->set_name(name);
  PolicyMapToPB(allow, msg->mutable_allow());
  PolicyMapToPB(deny, msg->mutable_deny());
  return Error();
}
Error CreatePolicyRequest::UnmarshalPB(const Message& msg) {
  // Both maps are parsed into locals first. If deny is bad, allow has not been replaced yet, and
  // the record never mixes the rules of two policies.
  QUARN_ASSIGN_OR_RETURN(PolicyMap a, PolicyMapFromPB(msg.allow()));
  QUARN_ASSIGN_OR_RETURN(PolicyMap d, PolicyMapFromPB(msg.deny()));
  name = msg.name();
  allow = std::move(a);
  deny = std::move(d);
  return Error();
}

Error AssignPolicyRequest::MarshalPB(Message* msg) const {
  // An assignment must name an identity, so the zero one is refused before anything is written.
  // The other identity requests below have no such check.
  if (identity.IsZero()) return Error::New("kms: identity is empty");
  msg->set_identity(convert::IdentityText(identity));
  msg->set_policy(policy);
  return Error();
}
Error AssignPolicyRequest::UnmarshalPB(const Message& msg) {
  // Mirrors the check in MarshalPB and gives the same message, so both sides report a missing
  // identity alike.
  if (msg.identity().empty()) return Error::New("kms: identity is empty");
  QUARN_ASSIGN_OR_RETURN(identity, convert::ParseIdentity(msg.identity()));
  policy = msg.policy();
  return Error();
}

Error CreateIdentityRequest::MarshalPB(Message* msg) const {
  msg->set_identity(convert::IdentityText(identity));
  msg->set_privilege(PrivilegeName(privilege));
  msg->set_isserviceaccount(is_service_account);
  auto* out = msg->mutable_tags();
  // Tags left in a reused message would otherwise be sent next to this record's own.
  out->clear();
  for (const auto& [k, v] : tags) (*out)[k] = v;
  return Error();
}
Error CreateIdentityRequest::UnmarshalPB(const Message& msg) {
  // The privilege and the identity can both fail to parse; the service account flag and the tags
  // are touched only after both have succeeded.
  QUARN_ASSIGN_OR_RETURN(privilege, ParsePrivilege(msg.privilege()));
  QUARN_ASSIGN_OR_RETURN(identity, convert::ParseIdentity(msg.identity()));
  is_service_account = msg.isserviceaccount();
  // emplace does not overwrite a key that exists, so without the clear an old tag value would win
  // over the one just received.
  tags.clear();
  for (const auto& [k, v] : msg.tags()) tags.emplace(k, v);
  return Error();
}

Error IdentityRequest::MarshalPB(Message* msg) const {
  msg->set_identity(convert::IdentityText(identity));
  return Error();
}
Error IdentityRequest::UnmarshalPB(const Message& msg) {
  // Whether an empty text is acceptable is left to ParseIdentity; its error is passed on
  // unchanged.
  QUARN_ASSIGN_OR_RETURN(identity, convert::ParseIdentity(msg.identity()));
  return Error();
}

Error DeleteIdentityRequest::MarshalPB(Message* msg) const {
  msg->set_identity(convert::IdentityText(identity));
  return Error();
}
Error DeleteIdentityRequest::UnmarshalPB(const Message& msg) {
  QUARN_ASSIGN_OR_RETURN(identity, convert::ParseIdentity(msg.identity()));
  return Error();
}

}  // namespace quarn::kms
