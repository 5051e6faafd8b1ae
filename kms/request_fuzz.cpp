// Request bodies come from any client: a batch of frames is decoded into
// the record that each command carries, in binary and in the JSON mapping.
// Any bytes must end in records or errors.
#include <span>
#include <string>
#include <string_view>

#include "internal/testing/fuzz.h"
#include "kms/cmds/frame.h"
#include "kms/protobuf/json.h"
#include "kms/request.h"

namespace quarn::kms {
namespace {

// Decodes one frame into a fresh record and moves *rest past it. On a failed decode *rest stays as
// it was and false ends the batch, since the start of a next frame is known only from a decoded
// one.
template <typename R>
bool DecodeOne(std::span<const uint8_t>* rest, cmds::Command cmd) {
  R record;
  Result<std::span<const uint8_t>> next = cmds::Decode(*rest, cmd, &record);
  if (!next.ok()) return false;
  // A successful decode must shorten the input, even for ClusterStatusRequest, whose record has no
  // fields. Without this a decoder that consumed nothing would go unnoticed, and the caller would
  // read the same frame again until its count ran out.
  QUARN_FUZZ_CHECK(next->size() < rest->size());
  *rest = *next;
  return true;
}

// The same bytes as one message in the JSON mapping.
template <typename R>
void DecodeJSON(std::string_view text) {
  typename R::Message msg;
  // Text that does not parse as this message ends here. Only parsed messages reach UnmarshalPB,
  // and its result is dropped because a refusal is as good an outcome as a record.
  if (!protobuf::UnmarshalJSON(text, &msg).ok()) return;
  R record;
  (void)record.UnmarshalPB(msg);
}

// Picks the record type from the command code at the front of the input. The command is only
// peeked, so DecodeOne still gets the frame whole. A code without a case here returns false and
// ends the batch.
bool DecodeFrame(std::span<const uint8_t>* rest) {
  const cmds::Command c = cmds::PeekCommand(*rest);
  switch (c.code()) {
    case 1: return DecodeOne<AddClusterNodeRequest>(rest, c);
    case 2: return DecodeOne<RemoveClusterNodeRequest>(rest, c);
    case 3: return DecodeOne<ClusterStatusRequest>(rest, c);
    case 4: return DecodeOne<EditClusterRequest>(rest, c);
    case 5: return DecodeOne<AddHSMRequest>(rest, c);
    case 6: return DecodeOne<RemoveHSMRequest>(rest, c);
    case 101: return DecodeOne<CreateEnclaveRequest>(rest, c);
    case 102: return DecodeOne<DeleteEnclaveRequest>(rest, c);
    case 103: return DecodeOne<EnclaveStatusRequest>(rest, c);
    case 104: case 208: case 306: case 404: return DecodeOne<ListRequest>(rest, c);
    case 201: return DecodeOne<CreateKeyRequest>(rest, c);
    case 202: return DecodeOne<DeleteKeyRequest>(rest, c);
    case 203: return DecodeOne<ImportKeyRequest>(rest, c);
    case 204: return DecodeOne<KeyStatusRequest>(rest, c);
    case 205: return DecodeOne<EncryptRequest>(rest, c);
    case 206: return DecodeOne<DecryptRequest>(rest, c);
    case 207: return DecodeOne<GenerateKeyRequest>(rest, c);
    case 210: return DecodeOne<MACRequest>(rest, c);
    case 211: return DecodeOne<ImportKeyRingRequest>(rest, c);
    case 301: return DecodeOne<CreatePolicyRequest>(rest, c);
    case 302: return DecodeOne<DeletePolicyRequest>(rest, c);
    case 303: return DecodeOne<AssignPolicyRequest>(rest, c);
    case 304: case 305: return DecodeOne<PolicyRequest>(rest, c);
    case 401: return DecodeOne<CreateIdentityRequest>(rest, c);
    case 402: return DecodeOne<DeleteIdentityRequest>(rest, c);
    case 403: return DecodeOne<IdentityRequest>(rest, c);
    default: return false;
  }
}

}  // namespace
}  // namespace quarn::kms

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::kms;
  std::span<const uint8_t> rest(data, size);
  // Stops after 256 frames, which bounds the work for one input however many tiny frames it holds.
  for (int i = 0; i < 256 && !rest.empty(); ++i) {
    if (!DecodeFrame(&rest)) break;
  }
  // Starts again from the whole input, however far the frames got.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DecodeJSON<CreatePolicyRequest>(text);
  DecodeJSON<CreateIdentityRequest>(text);
  DecodeJSON<ImportKeyRingRequest>(text);
  DecodeJSON<EditClusterRequest>(text);
  return 0;
}

std::vector<std::string> QuarnFuzzSeeds() {
  using namespace quarn;
  using namespace quarn::kms;
  std::vector<std::string> seeds;
  auto add = [&](const std::vector<uint8_t>& b) { seeds.emplace_back(b.begin(), b.end()); };
  std::vector<uint8_t> batch;
  CreatePolicyRequest policy;
  policy.name = "p";
  policy.allow[cmds::kKeyEncrypt] = RuleSet{"a", "b*"};
  policy.deny[cmds::kKeyDecrypt] = RuleSet{"c"};
  (void)cmds::Encode(&batch, cmds::kPolicyCreate, policy);
  EncryptRequest enc;
  enc.name = "key-1";
  (void)cmds::Encode(&batch, cmds::kKeyEncrypt, enc);
  EditClusterRequest edit;
  edit.host = "127.0.0.1:7373";
  // The -1 puts an id with all 32 bits set into the corpus.
  edit.remove = {1, -1};
  (void)cmds::Encode(&batch, cmds::kClusterEdit, edit);
  // The seed is a copy, so clearing batch further down leaves it intact.
  add(batch);
  ListRequest list;
  list.prefix = "a";
  list.continue_at = "b";
  batch.clear();
  (void)cmds::Encode(&batch, cmds::kKeyList, list);
  add(batch);
  // The JSON seeds stand alone, without a frame, because DecodeJSON takes the entire input as one
  // message.
  seeds.push_back(R"({"Name":"p","Allow":{"KEY:ENCRYPT":{"Patterns":["*"]}}})");
  seeds.push_back(R"({"Host":"h:1","Remove":[1,2]})");
  return seeds;
}
