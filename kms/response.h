// The API's response records: the results that travel back to a client,
// each converted to and from its reply message by MarshalPB and UnmarshalPB.
// Integers that are 32-bit unsigned on the wire keep their low 32 bits in
// both directions; no response record refuses to be written.
#ifndef QUARN_KMS_RESPONSE_H_
#define QUARN_KMS_RESPONSE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/base/time.h"
#include "kms/key_type.h"
#include "kms/policy_map.h"
#include "kms/privilege.h"
#include "kms/protobuf/response.pb.h"
#include "mtls/identity.h"

namespace quarn::kms {

namespace pb = ::zorva::kms;

// The status of one node.
struct ServerStatusResponse {
  using Message = pb::ServerStatusResponse;
  std::string version;
  std::string api_version;
  std::string host;
  Duration up_time;
  std::string role;
  uint64_t commit = 0;
  std::map<int64_t, std::string> nodes;  // node ID to address
  int64_t id = 0;
  int64_t leader_id = 0;
  Duration last_heartbeat;
  Duration heartbeat_interval;
  Duration election_timeout;
  std::string os;
  std::string cpu_arch;
  uint64_t cpus = 0;
  uint64_t usable_cpus = 0;
  uint64_t heap_mem_in_use = 0;
  uint64_t stack_mem_in_use = 0;
  std::vector<std::string> hsms;
  std::vector<std::string> configured_hsms;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct ClusterStatusResponse {
  using Message = pb::ClusterStatusResponse;
  std::map<int64_t, ServerStatusResponse> nodes_up;
  std::map<int64_t, std::string> nodes_down;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// Which profiles of one node run, since when, and the sampling settings of
// the blocking and lock-contention profiles.
struct ProfileStatusResponse {
  using Message = pb::ProfileStatusResponse;
  Time started;
  bool cpu = false;
  bool heap = false;
  bool goroutine = false;  // task stacks
  bool thread = false;     // thread creation
  int64_t block_rate = 0;
  int64_t mutex_fraction = 0;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct EnclaveStatusResponse {
  using Message = pb::EnclaveStatusResponse;
  std::string name;
  Time created_at;
  mtls::Identity created_by;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// The type always travels by name ("!INVALID:0" for an unset type) and
// must parse when read back.
struct KeyStatusResponse {
  using Message = pb::KeyStatusResponse;
  std::string name;
  int64_t version = 0;
  SecretKeyType type = SecretKeyType::kUnset;
  Time created_at;
  mtls::Identity created_by;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct DecryptResponse {
  using Message = pb::DecryptResponse;
  SecretBuffer plaintext;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct GenerateKeyResponse {
  using Message = pb::GenerateKeyResponse;
  int64_t version = 0;
  SecretBuffer plaintext;
  std::string ciphertext;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct MACResponse {
  using Message = pb::MACResponse;
  int64_t version = 0;
  std::string mac;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct PolicyStatusResponse {
  using Message = pb::PolicyStatusResponse;
  std::string name;
  Time created_at;
  mtls::Identity created_by;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

struct PolicyResponse {
  using Message = pb::PolicyResponse;
  std::string name;
  PolicyMap allow;
  PolicyMap deny;
  Time created_at;
  mtls::Identity created_by;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// The privilege travels as its number; any number is accepted.
struct IdentityResponse {
  using Message = pb::IdentityResponse;
  mtls::Identity identity;
  Privilege privilege = Privilege::kNone;
  std::string policy;
  Time created_at;
  mtls::Identity created_by;
  bool is_service_account = false;
  std::vector<mtls::Identity> service_accounts;
  std::map<std::string, std::string> tags;
  Error MarshalPB(Message* msg) const;
  Error UnmarshalPB(const Message& msg);
};

// One page of a listing; `continue_at` is empty on the last page.
template <typename Item>
struct Page {
  std::vector<Item> items;
  std::string continue_at;
};

// Pages from the listing replies. An item that fails to convert fails the
// page with a HostError naming `host`.
Result<Page<EnclaveStatusResponse>> ToPage(const pb::ListEnclavesResponse& msg,
                                           std::string_view host);
Result<Page<KeyStatusResponse>> ToPage(const pb::ListKeysResponse& msg, std::string_view host);
Result<Page<PolicyStatusResponse>> ToPage(const pb::ListPoliciesResponse& msg,
                                          std::string_view host);
Result<Page<IdentityResponse>> ToPage(const pb::ListIdentitiesResponse& msg,
                                      std::string_view host);

}  // namespace quarn::kms

#endif  // QUARN_KMS_RESPONSE_H_
