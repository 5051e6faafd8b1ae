// Writes per second and their latency: one node's durable Apply of the state
// database, and the same write through the cluster state on a three-node
// cluster over mutual TLS on loopback (every node commits durably), entered
// at the leader or at a follower, which forwards it. A replicated write
// should cost little more than the slowest node's durable commit plus one
// round trip; "vs_single" is the mean latency over the single node's.
// The nodes' heartbeat runs every 100 ms as in the tests.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/cluster/testnode.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "key/secret_key.h"

namespace quarn::cluster::testing {
namespace {

using Clock = std::chrono::steady_clock;

// QUARN_BENCH_DIR picks the file system (a tmpfs shows the protocol's own
// cost without the disk's).
std::string TempDirectory() {
  const char* base = getenv("QUARN_BENCH_DIR");
  std::filesystem::path parent = base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::string tmpl = (parent / "quarn-cluster-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  return tmpl;
}

std::unique_ptr<db::CreateEnclave> Enclave(const std::string& name) {
  auto c = std::make_unique<db::CreateEnclave>();
  c->msg().set_name(name);
  (void)key::GenerateSecretKey(key::SecretKeyType::kAES256)->MarshalPB(c->msg().mutable_enclave()->mutable_key());
  return c;
}

// A new key version under a fresh name: one write as a key creation makes it.
std::unique_ptr<db::CreateSecretKey> Key(uint64_t i) {
  auto c = std::make_unique<db::CreateSecretKey>();
  c->msg().set_enclave("bench");
  c->msg().set_name("key-" + std::to_string(i));
  c->msg().set_mustnotexist(true);
  auto* v = c->msg().mutable_key();
  (void)key::GenerateSecretKey(key::SecretKeyType::kAES256)->MarshalPB(v->mutable_key());
  v->mutable_hmackey()->set_key(std::string(32, 'm'));
  v->mutable_hmackey()->set_hash(1);
  return c;
}

double g_single_mean_ns = 0;

void Report(benchmark::State& state, std::vector<double>& latencies_ns, bool single) {
  if (latencies_ns.empty()) return;
  std::sort(latencies_ns.begin(), latencies_ns.end());
  double sum = 0;
  for (double v : latencies_ns) sum += v;
  double mean = sum / static_cast<double>(latencies_ns.size());
  auto pct = [&](double p) {
    return latencies_ns[std::min(latencies_ns.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies_ns.size())))];
  };
  state.counters["writes/s"] = benchmark::Counter(static_cast<double>(latencies_ns.size()), benchmark::Counter::kIsRate);
  state.counters["mean_us"] = mean / 1000;
  state.counters["p50_us"] = pct(0.50) / 1000;
  state.counters["p99_us"] = pct(0.99) / 1000;
  if (single) {
    g_single_mean_ns = mean;
  } else if (g_single_mean_ns > 0) {
    state.counters["vs_single"] = mean / g_single_mean_ns;
  }
}

void BM_SingleNodeApply(benchmark::State& state) {
  std::string dir = TempDirectory();
  auto key = hsm::GenerateKey();
  db::DBOptions opts;
  opts.HSMs = {std::make_shared<hsm::Key>(*key)};
  auto d = db::DB::Open(Context::Background(), dir + "/kms.db", &opts);
  if (!d.ok()) {
    state.SkipWithError(d.error().message().c_str());
    return;
  }
  (void)(*d)->Apply(*Enclave("bench"));
  std::vector<double> latencies;
  uint64_t i = 0;
  for (auto _ : state) {
    auto change = Key(i++);
    auto start = Clock::now();
    Error err = (*d)->Apply(*change);
    latencies.push_back(static_cast<double>((Clock::now() - start).count()));
    if (err) state.SkipWithError(err.message().c_str());
  }
  Report(state, latencies, true);
  (void)(*d)->Close();
  std::filesystem::remove_all(dir);
}

// Three nodes that reach each other directly on loopback.
class BenchCluster {
 public:
  BenchCluster() {
    keys_ = *SharedKeys::New();
    Cluster::Map m;
    std::vector<uint16_t> ports;
    for (int i = 0; i < 3; ++i) {
      dirs_.push_back(TempDirectory());
      ports.push_back(FreePort());
      m[i] = Addr("127.0.0.1", std::to_string(ports.back()));
    }
    NodeOptions opts;
    opts.membership = Cluster(m);
    for (int i = 0; i < 3; ++i) {
      opts.port = ports[i];
      auto n = TestNode::Start(keys_, dirs_[i], nullptr, opts);
      if (!n.ok()) abort();
      nodes_.push_back(std::move(*n));
    }
  }
  ~BenchCluster() {
    nodes_.clear();
    for (auto& d : dirs_) std::filesystem::remove_all(d);
  }
  // The leader's index, once every node follows it.
  int Leader() {
    for (int tries = 0; tries < 3000; ++tries) {
      for (int i = 0; i < 3; ++i) {
        if (!nodes_[i]->state().IsLeader()) continue;
        int id = nodes_[i]->ID();
        bool all = true;
        for (auto& n : nodes_) all = all && n->LeaderID() == id;
        if (all) return i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  TestNode& node(int i) { return *nodes_[i]; }

 private:
  SharedKeys keys_;
  std::vector<std::string> dirs_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

void ClusterApply(benchmark::State& state, bool forwarded) {
  BenchCluster c;
  int leader = c.Leader();
  if (leader < 0) {
    state.SkipWithError("no leader");
    return;
  }
  int at = forwarded ? (leader + 1) % 3 : leader;
  if (Error err = c.node(leader).state().Apply(*Enclave("bench"))) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  std::vector<double> latencies;
  uint64_t i = 0;
  for (auto _ : state) {
    auto change = Key(i++);
    auto start = Clock::now();
    Error err = c.node(at).state().Apply(*change);
    latencies.push_back(static_cast<double>((Clock::now() - start).count()));
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  Report(state, latencies, false);
}

void BM_ClusterApplyAtLeader(benchmark::State& state) { ClusterApply(state, false); }
void BM_ClusterApplyForwarded(benchmark::State& state) { ClusterApply(state, true); }

BENCHMARK(BM_SingleNodeApply)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_ClusterApplyAtLeader)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);
BENCHMARK(BM_ClusterApplyForwarded)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace
}  // namespace quarn::cluster::testing

BENCHMARK_MAIN();
