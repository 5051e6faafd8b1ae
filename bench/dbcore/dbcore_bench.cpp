// Costs of the state database's core paths: one Apply (a write transaction
// with its commit record and file sync), a listing run, and a snapshot
// read through the synchronous pipe.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hsm/soft.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "key/secret_key.h"

namespace quarn::db {
namespace {

// Times the state database through its own calls, each benchmark on a new database in a temporary
// directory. A benchmark builds a BenchDB with as many enclaves as it needs before its loop
// starts, so set-up stays out of the figures, and then repeats an Apply, a full listing or a
// snapshot read to its end. The directory lives as long as the BenchDB does.
struct BenchDB {
  std::string dir;
  std::unique_ptr<DB> db;

  explicit BenchDB(int enclaves) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-dbbench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    DBOptions opts;
    opts.HSMs.push_back(std::make_shared<hsm::Key>(*hsm::GenerateKey()));
    db = std::move(*DB::Open(Context(), dir + "/kms.db", &opts));
    for (int i = 0; i < enclaves; ++i) {
      CreateEnclave c;
      c.msg().set_name("enclave-" + std::to_string(i));
      (void)key::GenerateSecretKey(key::SecretKeyType::kAES256)
          ->MarshalPB(c.msg().mutable_enclave()->mutable_key());
      (void)db->Apply(c);
    }
  }
  ~BenchDB() {
    // The database goes first, so that its directory is not removed while this handle is still
    // open.
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_ApplyAddNode(benchmark::State& state) {
  BenchDB b(0);
  AddNode change;
  change.msg().mutable_node()->set_host("10.0.0.1");
  change.msg().mutable_node()->set_port(7373);
  for (auto _ : state) {
    Error err = b.db->Apply(change);
    if (err) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_ApplyAddNode)->Unit(benchmark::kMicrosecond);

void BM_ListEnclaves(benchmark::State& state) {
  BenchDB b(static_cast<int>(state.range(0)));
  // The sequence is made once; calling it in the loop runs the whole listing again each time.
  auto seq = b.db->ListEnclaves("");
  for (auto _ : state) {
    int n = 0;
    seq([&](const Entry<zorvasrv::kms::Enclave>* e, const Error&) {
      n += e != nullptr;
      return true;
    });
    benchmark::DoNotOptimize(n);
  }
  // Counts enclaves rather than runs: with 1000 enclaves, 5 iterations are 5000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListEnclaves)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
  BenchDB b(static_cast<int>(state.range(0)));
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto stream = b.db->Snapshot();
    if (!stream.ok()) {
      state.SkipWithError(stream.error().message().c_str());
      break;
    }
    // Drains the stream in pieces of at most 64 KiB, until a read returns no bytes.
    for (;;) {
      auto n = stream->reader->Read(buf);
      if (!n.ok() || *n == 0) break;
      bytes += *n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Snapshot)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn::db

BENCHMARK_MAIN();
