// The API's request records: the arguments of every command with native
// types (identities as 32-byte values, key types and privileges as codes,
// times, signed integers, policy maps keyed by Command), each converted to
// and from its message by MarshalPB and UnmarshalPB, which also validate.
//
// Counts and versions are signed here and 32-bit unsigned on the wire:
// negative values travel as 0 unless the record says otherwise.
#ifndef QUARN_KMS_REQUEST_H_
#define QUARN_KMS_REQUEST_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/base/time.h"
#include "kms/key_type.h"
#include "kms/policy_map.h"
#include "kms/privilege.h"
#include "kms/protobuf/request.pb.h"
#include "mtls/identity.h"

namespace quarn::kms {

namespace pb = ::zorva::kms;

struct ClusterStatusRequest {
  using Message = pb::ClusterStatusRequest;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// The address of the node to add.
struct AddClusterNodeRequest {
  using Message = pb::AddClusterNodeRequest;
  std::string host;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct RemoveClusterNodeRequest {
  using Message = pb::RemoveClusterNodeRequest;
  std::string host;
  bool delete_cluster_on_host = false;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// Node IDs keep their low 32 bits, negatives included.
struct EditClusterRequest {
  using Message = pb::EditClusterRequest;
  std::string host;
  std::vector<int64_t> remove;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// `name` is a sealing backend name.
struct AddHSMRequest {
  using Message = pb::AddHSMRequest;
  std::string name;
  bool overwrite = false;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct RemoveHSMRequest {
  using Message = pb::RemoveHSMRequest;
  std::string name;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct CreateEnclaveRequest {
  using Message = pb::CreateEnclaveRequest;
  std::string name;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct EnclaveStatusRequest {
  using Message = pb::EnclaveStatusRequest;
  std::string name;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct DeleteEnclaveRequest {
  using Message = pb::DeleteEnclaveRequest;
  std::string name;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// One page request of a listing. `enclave` does not travel: the client
// sends the request to that enclave's path.
struct ListRequest {
  using Message = pb::ListRequest;
  std::string enclave;
  std::string prefix;
  std::string continue_at;
  int64_t limit = 0;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// The log stream wanted from one server. `host` does not travel: it names
// the server whose log is wanted.
struct LogRequest {
  using Message = pb::LogRequest;
  std::string host;
  int64_t level = 0;  // DEBUG -4, INFO 0, WARN 4, ERROR 8, or any other
  std::string message;
  Time since;
  int64_t trace_level = 0;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct CreateKeyRequest {
  using Message = pb::CreateKeyRequest;
  std::string name;
  SecretKeyType type = SecretKeyType::kUnset;
  bool add_version = false;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct ImportKeyRequest {
  using Message = pb::ImportKeyRequest;
  std::string name;
  SecretKeyType type = SecretKeyType::kUnset;
  SecretBuffer key;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// One version of an imported key ring.
struct ImportKeyVersion {
  using Message = pb::ImportKeyRingVersion;
  uint32_t version = 0;
  SecretKeyType type = SecretKeyType::kUnset;
  SecretBuffer key;
  SecretBuffer mac_key;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// Sending refuses an empty name, then an empty version list.
struct ImportKeyRingRequest {
  using Message = pb::ImportKeyRingRequest;
  std::string name;
  std::vector<ImportKeyVersion> versions;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// Deletes one version (0: the latest) or, with all_versions, the key.
// A negative version without all_versions is refused: it would travel as 0
// and delete the latest version.
struct DeleteKeyRequest {
  using Message = pb::DeleteKeyRequest;
  std::string name;
  int64_t version = 0;
  bool all_versions = false;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// Version 0 means the latest.
struct KeyStatusRequest {
  using Message = pb::KeyStatusRequest;
  std::string name;
  int64_t version = 0;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct EncryptRequest {
  using Message = pb::EncryptRequest;
  std::string name;
  int64_t version = 0;
  SecretBuffer plaintext;
  std::string associated_data;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// `length` is the wanted number of plaintext bytes, 0 for the default.
struct GenerateKeyRequest {
  using Message = pb::GenerateKeyRequest;
  std::string name;
  int64_t version = 0;
  std::string associated_data;
  int64_t length = 0;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct MACRequest {
  using Message = pb::MACRequest;
  std::string name;
  int64_t version = 0;
  std::string message;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// Unlike the other key requests, `version` keeps its low 32 bits, negatives
// included.
struct DecryptRequest {
  using Message = pb::DecryptRequest;
  std::string name;
  int64_t version = 0;
  std::string ciphertext;
  std::string associated_data;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct CreatePolicyRequest {
  using Message = pb::CreatePolicyRequest;
  std::string name;
  PolicyMap allow;
  PolicyMap deny;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// Both directions refuse the empty identity ("kms: identity is empty").
struct AssignPolicyRequest {
  using Message = pb::AssignPolicyRequest;
  std::string policy;
  mtls::Identity identity;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// Serves both POLICY:GET and POLICY:STATUS.
struct PolicyRequest {
  using Message = pb::PolicyRequest;
  std::string name;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct DeletePolicyRequest {
  using Message = pb::DeletePolicyRequest;
  std::string name;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// The privilege travels by name; reading checks it before the identity.
struct CreateIdentityRequest {
  using Message = pb::CreateIdentityRequest;
  mtls::Identity identity;
  Privilege privilege = Privilege::kNone;
  bool is_service_account = false;
  std::map<std::string, std::string> tags;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct IdentityRequest {
  using Message = pb::IdentityRequest;
  mtls::Identity identity;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct DeleteIdentityRequest {
  using Message = pb::DeleteIdentityRequest;
  mtls::Identity identity;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

}  // namespace quarn::kms

#endif  // QUARN_KMS_REQUEST_H_
