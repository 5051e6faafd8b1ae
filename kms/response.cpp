/*
 * Converts the response records to and from their protobuf messages and turns list responses into
 * pages. MarshalPB overwrites the fields of a message that may already hold data, so maps and
 * lists are emptied or replaced first. UnmarshalPB does the same for a record and checks
 * identities, key types and policy maps mostly before it fills the plain fields. The ToPage
 * overloads hand their list to MakePage, which runs the UnmarshalPB of each item and names the
 * host in any error.
 */
#include "kms/response.h"

#include "kms/convert.h"
#include "kms/error.h"

namespace quarn::kms {
namespace {

using convert::LowU32;

// The message keeps bytes in std::string; the copy is the message's own.
std::string AsText(const SecretBuffer& b) {
  // The size is passed explicitly, so zero bytes inside a key are copied instead of ending the
  // string.
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The counterpart of AsText for reading; it too goes by the string's size, not by a terminator.
SecretBuffer AsSecret(const std::string& s) {
  return SecretBuffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Decodes a list into a page, in the order of the message. The first item that fails ends the call
// with its error wrapped in the host, and the items decoded so far are dropped with the local
// page. Item must have an UnmarshalPB that takes the list's element type.
template <typename Item, typename Items>
Result<Page<Item>> MakePage(const Items& items, const std::string& continue_at,
                            std::string_view host) {
  Page<Item> page;
  // All items are created up front, so each one is decoded in place without a copy. An empty list
  // gives an empty page, not an error.
  page.items.resize(static_cast<size_t>(items.size()));
  for (int i = 0; i < items.size(); ++i) {
    Error err = page.items[static_cast<size_t>(i)].UnmarshalPB(items.Get(i));
    if (err) return WrapHost(std::string(host), err);
  }
  // Passed on unchanged, even if empty or if the page has no items.
  page.continue_at = continue_at;
  return page;
}

}  // namespace

Error ServerStatusResponse::MarshalPB(Message* msg) const {
  msg->set_version(version);
  msg->set_apiversion(api_version);
  msg->set_host(host);
  convert::DurationToPB(up_time, msg->mutable_uptime());
  msg->set_role(role);
  msg->set_commit(commit);
  auto* out = msg->mutable_nodes();
  // Entries left from an earlier use of the message would otherwise be sent along with the current
  // nodes.
  out->clear();
  for (const auto& [node, addr] : nodes) (*out)[LowU32(node)] = addr;
  msg->set_id(LowU32(id));
  msg->set_leaderid(leader_id);
  convert::DurationToPB(last_heartbeat, msg->mutable_lastheartbeat());
  convert::DurationToPB(heartbeat_interval, msg->mutable_heartbeatinterval());
  convert::DurationToPB(election_timeout, msg->mutable_electiontimeout());
  msg->set_os(os);
  msg->set_arch(cpu_arch);
  msg->set_cpus(LowU32(static_cast<int64_t>(cpus)));
  msg->set_usablecpus(LowU32(static_cast<int64_t>(usable_cpus)));
  msg->set_heapmeminuse(heap_mem_in_use);
  msg->set_stackmeminuse(stack_mem_in_use);
  // Assign replaces the whole list, so no clear is needed before it, unlike for the map of nodes.
  msg->mutable_hsms()->Assign(hsms.begin(), hsms.end());
  msg->mutable_configuredhsms()->Assign(configured_hsms.begin(), configured_hsms.end());
  return Error();
}

Error ServerStatusResponse::UnmarshalPB(const Message& msg) {
  version = msg.version();
  api_version = msg.apiversion();
  host = msg.host();
  // Reading an absent submessage directly would yield a default one. Passing null keeps "not sent"
  // apart from "sent as zero" and leaves that case to DurationFromPB; the other durations below do
  // the same.
  up_time = convert::DurationFromPB(msg.has_uptime() ? &msg.uptime() : nullptr);
  role = msg.role();
  commit = msg.commit();
  nodes.clear();
  // The map is emptied first because emplace keeps an existing entry: a node already in the record
  // would keep its old address.
  for (const auto& [node, addr] : msg.nodes()) nodes.emplace(node, addr);
  id = msg.id();
  leader_id = msg.leaderid();
  last_heartbeat = convert::DurationFromPB(msg.has_lastheartbeat() ? &msg.lastheartbeat() : nullptr);
  heartbeat_interval =
      convert::DurationFromPB(msg.has_heartbeatinterval() ? &msg.heartbeatinterval() : nullptr);
  election_timeout =
      convert::DurationFromPB(msg.has_electiontimeout() ? &msg.electiontimeout() : nullptr);
  os = msg.os();
  cpu_arch = msg.arch();
  cpus = msg.cpus();
  usable_cpus = msg.usablecpus();
  heap_mem_in_use = msg.heapmeminuse();
  stack_mem_in_use = msg.stackmeminuse();
  hsms.assign(msg.hsms().begin(), msg.hsms().end());
  configured_hsms.assign(msg.configuredhsms().begin(), msg.configuredhsms().end());
  return Error();
}

// Writes reachable nodes with their full status and the others with only an address. An error from
// a nested status returns at once, leaving the message partly filled.
Error ClusterStatusResponse::MarshalPB(Message* msg) const {
  auto* up = msg->mutable_nodesup();
  up->clear();
  for (const auto& [id, status] : nodes_up) {
    // Indexing creates the map entry, and the status is marshalled straight into it.
    QUARN_RETURN_IF_ERROR(status.MarshalPB(&(*up)[LowU32(id)]));
  }
  auto* down = msg->mutable_nodesdown();
  down->clear();
  for (const auto& [id, addr] : nodes_down) (*down)[LowU32(id)] = addr;
  return Error();
}

Error ClusterStatusResponse::UnmarshalPB(const Message& msg) {
  // Nodes that are up are collected in a local map, so an error in one status returns before
  // either member changes. The move after the loop replaces the old entries all at once.
  std::map<int64_t, ServerStatusResponse> up;
  for (const auto& [id, status] : msg.nodesup()) {
    QUARN_RETURN_IF_ERROR(up[id].UnmarshalPB(status));
  }
  nodes_up = std::move(up);
  nodes_down.clear();
  for (const auto& [id, addr] : msg.nodesdown()) nodes_down.emplace(id, addr);
  return Error();
}

Error ProfileStatusResponse::MarshalPB(Message* msg) const {
  convert::TimeToPB(started, msg->mutable_started());
  msg->set_cpu(cpu);
  msg->set_heap(heap);
  msg->set_goroutine(goroutine);
  msg->set_thread(thread);
  msg->set_blockrate(LowU32(block_rate));
  msg->set_mutexfraction(LowU32(mutex_fraction));
  return Error();
}

Error ProfileStatusResponse::UnmarshalPB(const Message& msg) {
  // As with durations, an absent time goes in as null and not as a default Timestamp, so that
  // TimeFromPB decides what it means.
  started = convert::TimeFromPB(msg.has_started() ? &msg.started() : nullptr);
  cpu = msg.cpu();
  heap = msg.heap();
  goroutine = msg.goroutine();
  thread = msg.thread();
  block_rate = msg.blockrate();
  mutex_fraction = msg.mutexfraction();
  return Error();
}

Error EnclaveStatusResponse::MarshalPB(Message* msg) const {
  msg->set_name(name);
  convert::TimeToPB(created_at, msg->mutable_createdat());
  msg->set_createdby(convert::IdentityText(created_by));
  return Error();
}

Error EnclaveStatusResponse::UnmarshalPB(const Message& msg) {
  // The only step that can fail comes first, so a refused creator returns before the name and the
  // time are replaced.
  QUARN_ASSIGN_OR_RETURN(created_by, convert::ParseIdentity(msg.createdby()));
  name = msg.name();
  created_at = convert::TimeFromPB(msg.has_createdat() ? &msg.createdat() : nullptr);
  return Error();
}

Error KeyStatusResponse::MarshalPB(Message* msg) const {
  msg->set_name(name);
  msg->set_version(LowU32(version));
  msg->set_type(key::String(type));
  convert::TimeToPB(created_at, msg->mutable_createdat());
  msg->set_createdby(convert::IdentityText(created_by));
  return Error();
}

Error KeyStatusResponse::UnmarshalPB(const Message& msg) {
  // The type is checked before the creator, so when both are bad the caller sees the error about
  // the type. It is also stored at once: if the creator is then refused, the record already holds
  // the new type.
  QUARN_ASSIGN_OR_RETURN(type, ParseSecretKeyType(msg.type()));
  QUARN_ASSIGN_OR_RETURN(created_by, convert::ParseIdentity(msg.createdby()));
  name = msg.name();
  version = msg.version();
  created_at = convert::TimeFromPB(msg.has_createdat() ? &msg.createdat() : nullptr);
  return Error();
}

Error DecryptResponse::MarshalPB(Message* msg) const {
  // The message gets its own plain string copy of the plaintext, whose lifetime is that of the
  // message and not of the SecretBuffer.
  msg->set_plaintext(AsText(plaintext));
  return Error();
}

Error DecryptResponse::UnmarshalPB(const Message& msg) {
  plaintext = AsSecret(msg.plaintext());
  return Error();
}

Error GenerateKeyResponse::MarshalPB(Message* msg) const {
  // Only the version and the two forms of the key are sent. The plaintext goes through AsText,
  // while the ciphertext is an ordinary string and is assigned directly.
  msg->set_version(LowU32(version));
  msg->set_plaintext(AsText(plaintext));
  msg->set_ciphertext(ciphertext);
  return Error();
}

Error GenerateKeyResponse::UnmarshalPB(const Message& msg) {
  version = msg.version();
  plaintext = AsSecret(msg.plaintext());
  ciphertext = msg.ciphertext();
  return Error();
}

Error MACResponse::MarshalPB(Message* msg) const {
  msg->set_version(LowU32(version));
  msg->set_mac(mac);
  return Error();
}

Error MACResponse::UnmarshalPB(const Message& msg) {
  version = msg.version();
  mac = msg.mac();
  return Error();
}

Error PolicyStatusResponse::MarshalPB(Message* msg) const {
  msg->set_name(name);
  convert::TimeToPB(created_at, msg->mutable_createdat());
  msg->set_createdby(convert::IdentityText(created_by));
  return Error();
}

Error PolicyStatusResponse::UnmarshalPB(const Message& msg) {
  QUARN_ASSIGN_OR_RETURN(created_by, convert::ParseIdentity(msg.createdby()));
  name = msg.name();
  created_at = convert::TimeFromPB(msg.has_createdat() ? &msg.createdat() : nullptr);
  return Error();
}

Error PolicyResponse::MarshalPB(Message* msg) const {
  msg->set_name(name);
  PolicyMapToPB(allow, msg->mutable_allow());
  PolicyMapToPB(deny, msg->mutable_deny());
  convert::TimeToPB(created_at, msg->mutable_createdat());
  msg->set_createdby(convert::IdentityText(created_by));
  return Error();
}

Error PolicyResponse::UnmarshalPB(const Message& msg) {
  QUARN_ASSIGN_OR_RETURN(created_by, convert::ParseIdentity(msg.createdby()));
  // Both maps are parsed into locals, so an invalid deny map cannot leave a new allow map beside
  // the old deny map. They are moved into the record only after both have parsed.
  QUARN_ASSIGN_OR_RETURN(PolicyMap a, PolicyMapFromPB(msg.allow()));
  QUARN_ASSIGN_OR_RETURN(PolicyMap d, PolicyMapFromPB(msg.deny()));
  name = msg.name();
  allow = std::move(a);
  deny = std::move(d);
  created_at = convert::TimeFromPB(msg.has_createdat() ? &msg.createdat() : nullptr);
  return Error();
}

Error IdentityResponse::MarshalPB(Message* msg) const {
  msg->set_identity(convert::IdentityText(identity));
  // The privilege travels as its number here, whereas CreateIdentityRequest sends its name. The
  // two sides of this record must keep to the number together.
  msg->set_privilege(static_cast<uint32_t>(privilege));
  msg->set_policy(policy);
  convert::TimeToPB(created_at, msg->mutable_createdat());
  msg->set_createdby(convert::IdentityText(created_by));
  msg->set_isserviceaccount(is_service_account);
  // The loop below appends, so accounts from an earlier use of the message have to go first.
  msg->clear_serviceaccounts();
  for (const mtls::Identity& sa : service_accounts) {
    msg->add_serviceaccounts(convert::IdentityText(sa));
  }
  auto* out = msg->mutable_tags();
  out->clear();
  for (const auto& [k, v] : tags) (*out)[k] = v;
  return Error();
}

Error IdentityResponse::UnmarshalPB(const Message& msg) {
  QUARN_ASSIGN_OR_RETURN(identity, convert::ParseIdentity(msg.identity()));
  QUARN_ASSIGN_OR_RETURN(created_by, convert::ParseIdentity(msg.createdby()));
  // Service accounts are gathered separately: one that cannot be parsed refuses the whole
  // response, and the record keeps its previous list.
  std::vector<mtls::Identity> accounts;
  accounts.reserve(static_cast<size_t>(msg.serviceaccounts_size()));
  for (const std::string& text : msg.serviceaccounts()) {
    QUARN_ASSIGN_OR_RETURN(mtls::Identity sa, convert::ParseIdentity(text));
    accounts.push_back(sa);
  }
  // The number is cast back without a lookup by name, so this step has no error to return.
  privilege = static_cast<Privilege>(msg.privilege());
  policy = msg.policy();
  created_at = convert::TimeFromPB(msg.has_createdat() ? &msg.createdat() : nullptr);
  is_service_account = msg.isserviceaccount();
  service_accounts = std::move(accounts);
  // Tags are replaced, not merged. Without the clear, emplace would keep the old value of a tag
  // that is present in both.
  tags.clear();
  for (const auto& [k, v] : msg.tags()) tags.emplace(k, v);
  return Error();
}

// One overload per listing, needed because each message names its list differently. Item is given
// explicitly since it cannot be deduced from MakePage's arguments.
Result<Page<EnclaveStatusResponse>> ToPage(const pb::ListEnclavesResponse& msg,
                                           std::string_view host) {
  return MakePage<EnclaveStatusResponse>(msg.enclaves(), msg.continueat(), host);
}
Result<Page<KeyStatusResponse>> ToPage(const pb::ListKeysResponse& msg, std::string_view host) {
  return MakePage<KeyStatusResponse>(msg.keys(), msg.continueat(), host);
}
Result<Page<PolicyStatusResponse>> ToPage(const pb::ListPoliciesResponse& msg,
                                          std::string_view host) {
  return MakePage<PolicyStatusResponse>(msg.policies(), msg.continueat(), host);
}
Result<Page<IdentityResponse>> ToPage(const pb::ListIdentitiesResponse& msg,
                                      std::string_view host) {
  return MakePage<IdentityResponse>(msg.identities(), msg.continueat(), host);
}

}  // namespace quarn::kms
