// The command calls of Client: one command (or a batch of one kind) per
// request, encoded into a buffer of the client's pool.
#include <utility>

#include "internal/base/format.h"
#include "internal/base/secret.h"
#include "kms/client.h"
#include "kms/cmds/frame.h"
#include "kms/error.h"
#include "kms/internal/pool/pool.h"
#include "kms/reply.h"

namespace quarn::kms {

namespace {

// A request body: pooled (hint > 0) or new, wiped before it goes back,
// since it may hold imported keys or ciphertexts.
class Body {
 public:
  // The hint is an expected size, not a limit: encoding may grow the buffer beyond it. Zero takes
  // a new buffer that never enters the pool.
  explicit Body(int64_t hint) {
    if (hint > 0) {
      buf_ = pool::Get(hint);
    } else {
      buf_ = std::make_unique<pool::Buffer>();
    }
    // A pooled buffer arrives with its size set to the hint. Clearing it keeps the capacity and
    // lets encoding append from the first byte; otherwise the request would start with stale
    // padding.
    buf_->clear();
    pooled_ = hint > 0;
  }
  ~Body() {
    // Wipes size() bytes, so nothing may clear or shrink the buffer before this point. It has to
    // come before Put, after which another task may own the buffer.
    SecureWipe(buf_->data(), buf_->size());
    if (pooled_) pool::Put(std::move(buf_));
  }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  pool::Buffer* get() { return buf_.get(); }
  // The view points into the buffer. It is valid only while this Body lives and until the buffer
  // next grows, so take it after the last Encode.
  std::span<const uint8_t> span() const { return *buf_; }

 private:
  pool::BufferPtr buf_;
  bool pooled_ = false;
};

// Estimated bytes for one encoded request, which also fits the smallest size class of the pool.
constexpr int64_t kHint = 128;

}  // namespace

// Encodes one command, sends it and expects no payload in return. An empty host leaves the choice
// to Send. The template is defined in this source file, so the calls that instantiate it belong
// here too.
template <typename Req>
Error Client::Write(const Context& ctx, std::string_view host, std::string_view enclave, cmds::Command cmd,
                    const Req& req, bool pooled) {
  // Declared before the reply, so the request bytes stay alive for the whole exchange and are
  // wiped on every return path.
  Body body(pooled ? kHint : 0);
  QUARN_RETURN_IF_ERROR(cmds::Encode(body.get(), cmd, req));
  QUARN_ASSIGN_OR_RETURN(Response resp,
                         Send(ctx, RawRequest{std::string(host), std::string(enclave), body.span()}));
  // A write adds no frame to the reply.
  return resp.reply->Body().Close();
}

// Sends many requests of one kind as a single body and returns one record for each, in the same
// order. Resp is named by the caller because it can't be deduced from the arguments; Req is.
template <typename Resp, typename Req>
Result<std::vector<Resp>> Client::Batch(const Context& ctx, std::string_view enclave, cmds::Command cmd,
                                        const std::vector<Req>& reqs, int64_t hint) {
  // An empty batch succeeds without a request, so callers may compute a hint of 0 for it.
  if (reqs.empty()) return std::vector<Resp>{};
  Body body(hint);
  // Each Encode appends its frame behind the earlier ones, and this order is what pairs the
  // replies with the requests later.
  for (const Req& r : reqs) {
    Error err = cmds::Encode(body.get(), cmd, r);
    // One request that can't be encoded fails the whole batch before anything is sent. No host has
    // been chosen yet, hence the empty name.
    if (err) return WrapHost("", err);
  }
  QUARN_ASSIGN_OR_RETURN(Response resp, Send(ctx, RawRequest{"", std::string(enclave), body.span()}));
  // Each record answers the request at its position, so a reply with
  // another number of frames is refused rather than mispaired.
  Result<std::vector<Resp>> out = DecodeResponse<Resp>(*resp.reply, resp.host, cmd, reqs.size());
  (void)resp.reply->Body().Close();
  return out;
}

// Fetches one page. PageMsg is the wire message that holds the whole page, and ToPage turns it
// into items and the continue-at name from which Iter builds its next request.
template <typename PageMsg, typename Item>
Result<Page<Item>> Client::List(const Context& ctx, std::string_view enclave, cmds::Command cmd,
                                const ListRequest& req) {
  Body body(0);
  QUARN_RETURN_IF_ERROR(cmds::Encode(body.get(), cmd, req));
  QUARN_ASSIGN_OR_RETURN(Response resp, Send(ctx, RawRequest{"", std::string(enclave), body.span()}));
  PageMsg msg;
  // A page is a single message, whatever number of items it has, so there is no frame count to
  // compare as in Batch.
  Error err = DecodeResponseMessage(*resp.reply, resp.host, cmd, &msg);
  (void)resp.reply->Body().Close();
  if (err) return err;
  // A view into resp, which lives until the function returns, so it is still valid in ToPage.
  std::string_view host = resp.host;
  if (host.starts_with("https://")) host.remove_prefix(8);
  return ToPage(msg, host);
}

Result<ClusterStatusResponse> Client::ClusterStatus(const Context& ctx, const ClusterStatusRequest&) {
  Body body(0);
  QUARN_RETURN_IF_ERROR(cmds::Encode(body.get(), cmds::kClusterStatus, ClusterStatusRequest{}));
  QUARN_ASSIGN_OR_RETURN(Response resp, Send(ctx, RawRequest{"", "", body.span()}));
  // No expected number of records is passed, so an empty reply is not refused by the decoding and
  // is caught below.
  auto records = DecodeResponse<ClusterStatusResponse>(*resp.reply, resp.host, cmds::kClusterStatus);
  (void)resp.reply->Body().Close();
  if (!records.ok()) return records.error();
  // front() on an empty vector is undefined, so this check must come first. Should there be
  // several records, the first one is returned.
  if (records->empty()) {
    return WrapHost(resp.host, Error::New("kms: invalid response: no cluster status in the reply"));
  }
  return std::move(records->front());
}

Error Client::EditCluster(const Context& ctx, const EditClusterRequest& req) {
  // The named node edits its own membership; no other node may get it.
  if (req.host.empty()) return WrapHost("", Error::New("kms: no host to edit the cluster on"));
  // The host is passed on by name, which keeps the balancer from choosing another node.
  return Write(ctx, req.host, "", cmds::kClusterEdit, req, false);
}

Error Client::AddNode(const Context& ctx, const AddClusterNodeRequest& req) {
  Body body(0);
  QUARN_RETURN_IF_ERROR(cmds::Encode(body.get(), cmds::kClusterAddNode, req));
  // A refused or failed request returns here, before the balancer is touched.
  QUARN_ASSIGN_OR_RETURN(Response resp, Send(ctx, RawRequest{"", "", body.span()}));
  (void)resp.reply->Body().Close();
  // The client starts using the new node only after the cluster accepted it. Adding it earlier
  // would leave a host in the list that never joined.
  lb_->AddHost(req.host);
  return Error();
}

Error Client::RemoveNode(const Context& ctx, const RemoveClusterNodeRequest& req) {
  Body body(0);
  QUARN_RETURN_IF_ERROR(cmds::Encode(body.get(), cmds::kClusterRemoveNode, req));
  QUARN_ASSIGN_OR_RETURN(Response resp, Send(ctx, RawRequest{"", "", body.span()}));
  (void)resp.reply->Body().Close();
  // The host leaves the list only once its removal succeeded; after a failure the client goes on
  // using it.
  lb_->RemoveHost(req.host);
  return Error();
}

// Applies to the cluster, not to an enclave, so both host and enclave stay empty and the balancer
// picks the node.
Error Client::AddHSM(const Context& ctx, const AddHSMRequest& req) {
  return Write(ctx, "", "", cmds::kClusterAddHSM, req, false);
}
Error Client::RemoveHSM(const Context& ctx, const RemoveHSMRequest& req) {
  return Write(ctx, "", "", cmds::kClusterRemoveHSM, req, false);
}

// The enclave to create is named inside the request. The enclave argument is empty because the
// command itself is addressed to the cluster.
Error Client::CreateEnclave(const Context& ctx, const CreateEnclaveRequest& req) {
  return Write(ctx, "", "", cmds::kEnclaveCreate, req, false);
}
Error Client::DeleteEnclave(const Context& ctx, const DeleteEnclaveRequest& req) {
  return Write(ctx, "", "", cmds::kEnclaveDelete, req, false);
}
Result<std::vector<EnclaveStatusResponse>> Client::EnclaveStatus(const Context& ctx,
                                                                 const std::vector<EnclaveStatusRequest>& reqs) {
  // The hint grows with the batch: three requests ask for 3 * 128 = 384 bytes. An empty batch
  // gives 0, but Batch returns before it uses that.
  return Batch<EnclaveStatusResponse>(ctx, "", cmds::kEnclaveStatus, reqs, kHint * static_cast<int64_t>(reqs.size()));
}

// Commands within an enclave borrow a pooled buffer, while the cluster and enclave commands above
// allocate a new one.
Error Client::CreateKey(const Context& ctx, std::string_view enclave, const CreateKeyRequest& req) {
  return Write(ctx, "", enclave, cmds::kKeyCreate, req, true);
}
Error Client::DeleteKey(const Context& ctx, std::string_view enclave, const DeleteKeyRequest& req) {
  return Write(ctx, "", enclave, cmds::kKeyDelete, req, true);
}
Error Client::ImportKey(const Context& ctx, std::string_view enclave, const ImportKeyRequest& req) {
  return Write(ctx, "", enclave, cmds::kKeyImport, req, true);
}
Result<std::vector<KeyStatusResponse>> Client::KeyStatus(const Context& ctx, std::string_view enclave,
                                                         const std::vector<KeyStatusRequest>& reqs) {
  return Batch<KeyStatusResponse>(ctx, enclave, cmds::kKeyStatus, reqs, kHint * static_cast<int64_t>(reqs.size()));
}
Result<std::vector<DecryptResponse>> Client::Decrypt(const Context& ctx, std::string_view enclave,
                                                     const std::vector<DecryptRequest>& reqs) {
  // The hint counts requests and not ciphertext lengths, so long ciphertexts make the buffer grow
  // while encoding.
  return Batch<DecryptResponse>(ctx, enclave, cmds::kKeyDecrypt, reqs, kHint * static_cast<int64_t>(reqs.size()));
}
Result<std::vector<GenerateKeyResponse>> Client::GenerateKey(const Context& ctx, std::string_view enclave,
                                                             const std::vector<GenerateKeyRequest>& reqs) {
  return Batch<GenerateKeyResponse>(ctx, enclave, cmds::kKeyGenerate, reqs,
                                    kHint * static_cast<int64_t>(reqs.size()));
}
Result<std::vector<MACResponse>> Client::MAC(const Context& ctx, std::string_view enclave,
                                             const std::vector<MACRequest>& reqs) {
  int64_t hint = 0;
  // Messages can be far longer than the fixed estimate, so their lengths are counted. Messages of
  // 1000 and 24 bytes give 1128 + 152 = 1280, which spares the buffer repeated growth and copying.
  for (const MACRequest& r : reqs) hint += static_cast<int64_t>(r.message.size()) + kHint;
  return Batch<MACResponse>(ctx, enclave, cmds::kKeyMAC, reqs, hint);
}

Error Client::CreatePolicy(const Context& ctx, std::string_view enclave, const CreatePolicyRequest& req) {
  return Write(ctx, "", enclave, cmds::kPolicyCreate, req, true);
}
Error Client::DeletePolicy(const Context& ctx, std::string_view enclave, const DeletePolicyRequest& req) {
  return Write(ctx, "", enclave, cmds::kPolicyDelete, req, true);
}
Error Client::AssignPolicy(const Context& ctx, std::string_view enclave, const AssignPolicyRequest& req) {
  return Write(ctx, "", enclave, cmds::kPolicyAssign, req, true);
}
// Takes the same request type as PolicyStatus below. The command and the response type set the two
// apart, and they must be changed together, since the reply is decoded by both.
Result<std::vector<PolicyResponse>> Client::GetPolicy(const Context& ctx, std::string_view enclave,
                                                      const std::vector<PolicyRequest>& reqs) {
  return Batch<PolicyResponse>(ctx, enclave, cmds::kPolicyGet, reqs, kHint * static_cast<int64_t>(reqs.size()));
}
Result<std::vector<PolicyStatusResponse>> Client::PolicyStatus(const Context& ctx, std::string_view enclave,
                                                               const std::vector<PolicyRequest>& reqs) {
  return Batch<PolicyStatusResponse>(ctx, enclave, cmds::kPolicyStatus, reqs,
                                     kHint * static_cast<int64_t>(reqs.size()));
}

Error Client::CreateIdentity(const Context& ctx, std::string_view enclave, const CreateIdentityRequest& req) {
  return Write(ctx, "", enclave, cmds::kIdentityCreate, req, true);
}
Error Client::DeleteIdentity(const Context& ctx, std::string_view enclave, const DeleteIdentityRequest& req) {
  return Write(ctx, "", enclave, cmds::kIdentityDelete, req, true);
}
Result<std::vector<IdentityResponse>> Client::GetIdentity(const Context& ctx, std::string_view enclave,
                                                          const std::vector<IdentityRequest>& reqs) {
  // The lookup goes out as the identity status command, and its records are decoded as
  // IdentityResponse.
  return Batch<IdentityResponse>(ctx, enclave, cmds::kIdentityStatus, reqs,
                                 kHint * static_cast<int64_t>(reqs.size()));
}

Result<Page<EnclaveStatusResponse>> Client::ListEnclaves(const Context& ctx, const ListRequest& req) {
  // Passes an empty enclave instead of req.enclave, so the request goes to the cluster-wide path
  // even if the caller filled that field.
  return List<pb::ListEnclavesResponse, EnclaveStatusResponse>(ctx, "", cmds::kEnclaveList, req);
}
// The enclave selects the path, while the request is also encoded into the body with its prefix,
// position and limit. ListPolicies and ListIdentities work the same way.
Result<Page<KeyStatusResponse>> Client::ListKeys(const Context& ctx, const ListRequest& req) {
  return List<pb::ListKeysResponse, KeyStatusResponse>(ctx, req.enclave, cmds::kKeyList, req);
}
Result<Page<PolicyStatusResponse>> Client::ListPolicies(const Context& ctx, const ListRequest& req) {
  return List<pb::ListPoliciesResponse, PolicyStatusResponse>(ctx, req.enclave, cmds::kPolicyList, req);
}
Result<Page<IdentityResponse>> Client::ListIdentities(const Context& ctx, const ListRequest& req) {
  // PageMsg, Item and the command must belong together: the compiler ties the message to the item
  // through ToPage, but nothing ties either of them to the command.
  return List<pb::ListIdentitiesResponse, IdentityResponse>(ctx, req.enclave, cmds::kIdentityList, req);
}

}  // namespace quarn::kms
