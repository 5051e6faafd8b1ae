// Encoding and splitting command batches, and reading a batch reply.
#include <benchmark/benchmark.h>

#include "kms/cmds/frame.h"
#include "kms/fake_http_reply.h"
#include "kms/reply.h"
#include "kms/request.h"
#include "kms/response.h"

namespace quarn::kms {
namespace {

// Measures the framing of command batches in both directions, using MAC requests and replies held
// in memory. A batch is a byte vector to which each encoded frame is appended; decoding takes one
// frame off the front and goes on with what remains. The benchmark argument is the number of
// frames.
std::vector<uint8_t> MacBatch(int frames) {
  std::vector<uint8_t> body;
  MACRequest req{"my-key", 0, std::string(32, 'm')};
  for (int i = 0; i < frames; ++i) (void)cmds::Encode(&body, cmds::kKeyMAC, req);
  return body;
}

void BM_EncodeBatch(benchmark::State& state) {
  MACRequest req{"my-key", 0, std::string(32, 'm')};
  std::vector<uint8_t> body;
  for (auto _ : state) {
    // Empties the batch but keeps its capacity, so after the first iteration the buffer need not
    // grow again.
    body.clear();
    for (int i = 0; i < state.range(0); ++i) (void)cmds::Encode(&body, cmds::kKeyMAC, req);
    benchmark::DoNotOptimize(body.data());
  }
  // The body still holds the last batch, and all batches are alike, so its size times the
  // iterations is the total.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_EncodeBatch)->Arg(1)->Arg(100)->Arg(20000);

// A ~1 MB body: the split must stay linear in the body size.
void BM_DecodeBatch(benchmark::State& state) {
  const std::vector<uint8_t> body = MacBatch(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::span<const uint8_t> rest = body;
    MACRequest req;
    while (!rest.empty()) {
      auto next = cmds::Decode(rest, cmds::kKeyMAC, &req);
      if (!next.ok()) {
        state.SkipWithError("decode failed");
        return;
      }
      // Decode returns the bytes after the frame it read, so the view shrinks until it is empty,
      // without copying the body.
      rest = *next;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeBatch)->Arg(100)->Arg(20000);

void BM_DecodeResponse(benchmark::State& state) {
  std::vector<uint8_t> buf;
  pb::MACResponse m;
  m.set_version(1);
  m.set_mac(std::string(32, 'x'));
  for (int i = 0; i < state.range(0); ++i) (void)cmds::EncodePB(&buf, cmds::kKeyMAC, &m);
  const std::string body(buf.begin(), buf.end());
  for (auto _ : state) {
    // A new reply for each iteration, so that reading starts at the first frame; building it is
    // part of the measured time.
    FakeReply reply(200, body);
    reply.Body().Piece(1 << 20);
    auto got = DecodeResponse<MACResponse>(reply, "h", cmds::kKeyMAC);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeResponse)->Arg(1)->Arg(100)->Arg(20000);

}  // namespace
}  // namespace quarn::kms
