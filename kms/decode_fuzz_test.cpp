// Request bodies come from clients and reply bodies from servers: decoding
// any bytes must end in a record or an error, never in a crash.
#include <random>

#include <gtest/gtest.h>

#include "kms/cmds/frame.h"
#include "kms/request.h"
#include "kms/response.h"

namespace quarn::kms {
namespace {

// Reads body as a batch of R frames, each pass starting where the last one ended, until a decode
// fails, nothing is left or 64 frames are done.
template <typename R>
void DecodeAll(std::span<const uint8_t> body, cmds::Command cmd) {
  std::span<const uint8_t> rest = body;
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    R record;
    Result<std::span<const uint8_t>> next = cmds::Decode(rest, cmd, &record);
    if (!next.ok()) return;
    // A rest longer than its input would reach outside the body.
    ASSERT_LE(next->size(), rest.size());
    rest = *next;
  }
}

void DecodeEveryRecord(std::span<const uint8_t> body) {
  // The expected code is taken from the body itself, so the command check passes for the first
  // frame and the bytes get on to each record's own decoder, whatever record they were encoded
  // from.
  const cmds::Command c = cmds::PeekCommand(body);
  DecodeAll<AddClusterNodeRequest>(body, c);
  DecodeAll<EditClusterRequest>(body, c);
  DecodeAll<ListRequest>(body, c);
  DecodeAll<LogRequest>(body, c);
  DecodeAll<CreateKeyRequest>(body, c);
  DecodeAll<ImportKeyRingRequest>(body, c);
  DecodeAll<DeleteKeyRequest>(body, c);
  DecodeAll<EncryptRequest>(body, c);
  DecodeAll<DecryptRequest>(body, c);
  DecodeAll<CreatePolicyRequest>(body, c);
  DecodeAll<AssignPolicyRequest>(body, c);
  DecodeAll<CreateIdentityRequest>(body, c);
  DecodeAll<ClusterStatusResponse>(body, c);
  DecodeAll<KeyStatusResponse>(body, c);
  DecodeAll<PolicyResponse>(body, c);
  DecodeAll<IdentityResponse>(body, c);
}

TEST(DecodeFuzz, MutatedBatchesNeverCrash) {
  // A valid batch to start from, so that mutations reach the decoders.
  std::vector<uint8_t> seed;
  CreatePolicyRequest policy;
  policy.name = "p";
  policy.allow[cmds::kKeyEncrypt] = RuleSet{"a", "b"};
  policy.deny[cmds::kKeyDecrypt] = RuleSet{"c"};
  ASSERT_TRUE(cmds::Encode(&seed, cmds::kPolicyCreate, policy).ok());
  LogRequest log;
  log.since = Time::Unix(1, 2);
  // The log request carries the policy's code because DecodeAll expects one code for the whole
  // batch and would stop at a different one.
  ASSERT_TRUE(cmds::Encode(&seed, cmds::kPolicyCreate, log).ok());

  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> body = seed;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          if (!body.empty()) body[rng() % body.size()] = static_cast<uint8_t>(rng());
          break;
        case 1:
          // Cuts to a strictly shorter length, possibly 0, which is why the other edits check for
          // an empty body before they take a remainder by its size.
          if (!body.empty()) body.resize(rng() % body.size());
          break;
        case 2:
          body.insert(body.begin() + static_cast<long>(body.empty() ? 0 : rng() % body.size()),
                      static_cast<uint8_t>(rng()));
          break;
        default:
          // Offsets 2 to 5 hold the length field of the first frame.
          if (body.size() > 6) body[2 + rng() % 4] = 0xFF;  // hostile lengths
          break;
      }
    }
    DecodeEveryRecord(body);
  }
  std::vector<uint8_t> noise(256);
  for (int round = 0; round < 500; ++round) {
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    // Random bytes under a code from 0 to 7; the length field stays random too.
    noise[0] = 0;
    noise[1] = static_cast<uint8_t>(rng() % 8);
    DecodeEveryRecord(noise);
  }
}

}  // namespace
}  // namespace quarn::kms
