// The cost of counting: a series looked up by its label values and
// updated (what the request-counting layers do for every request), an
// update of a series resolved once, a histogram observation, and one
// exposition of a registry with the series of a busy server.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/metrics/metrics.h"

namespace quarn::metrics {
namespace {

Metrics& Shared() {
  static Metrics* m = Metrics::New()->release();
  return *m;
}

void BM_WithAndAdd(benchmark::State& state) {
  Metrics& m = Shared();
  for (auto _ : state) m.RPCReqTotal->With({"send", "/v1/rpc/replicate", "200"})->Add(1);
}
BENCHMARK(BM_WithAndAdd)->Threads(1)->Threads(4)->Threads(12)->UseRealTime();

void BM_ResolvedAdd(benchmark::State& state) {
  Counter* c = Shared().ReqTotal->With({"/v1/kms", "200"});
  for (auto _ : state) c->Add(1);
}
BENCHMARK(BM_ResolvedAdd)->Threads(1)->Threads(12)->UseRealTime();

void BM_Observe(benchmark::State& state) {
  Histogram* h = Shared().ReqDuration->With({"/v1/kms"});
  double v = 0;
  for (auto _ : state) {
    h->Observe(v);
    v = v > 5 ? 0 : v + 0.013;
  }
}
BENCHMARK(BM_Observe)->Threads(1)->Threads(12)->UseRealTime();

void BM_Exposition(benchmark::State& state) {
  auto m = std::move(*Metrics::New());
  for (const char* api : {"/v1/kms", "/v1/db"}) {
    for (const char* status : {"200", "400", "403", "404", "500", "503"}) m->ReqTotal->With({api, status})->Add(1);
    m->ReqDuration->With({api})->Observe(0.01);
    m->ReqSizes->With({api})->Observe(100);
    m->RespSizes->With({api})->Observe(100);
  }
  for (const char* api : {"/v1/rpc/vote", "/v1/rpc/replicate", "/v1/rpc/forward", "/v1/rpc/status"}) {
    for (const char* io : {"send", "recv"}) {
      m->RPCReqTotal->With({io, api, "200"})->Add(1);
      m->RPCReqDuration->With({io, api})->Observe(0.01);
    }
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    auto n = m->WriteTo([](std::string_view) { return Error(); });
    bytes = *n;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition);

}  // namespace
}  // namespace quarn::metrics

BENCHMARK_MAIN();
