// The API client's costs: choosing a host, and a key batch of n commands
// sent in one exchange over mutual TLS on loopback (HTTP/2), against the
// protocol test server.
#include <benchmark/benchmark.h>

#include "kms/client.h"
#include "kms/test_server.h"

namespace quarn::kms {
namespace {

void BM_LoadBalancerHost(benchmark::State& state) {
  https::LoadBalancer lb(nullptr, {"a:1", "b:1", "c:1"}, {});
  for (auto _ : state) benchmark::DoNotOptimize(lb.Host());
}
BENCHMARK(BM_LoadBalancerHost)->Threads(1)->Threads(4);

void BM_GenerateKeyBatch(benchmark::State& state) {
  static testing::TestServer* server = [] {
    auto* s = new testing::TestServer();
    s->AddKeyVersion("bench", "k");
    return s;
  }();
  ClientConfig cfg;
  cfg.endpoints = {server->host()};
  cfg.api_key = *mtls::GenerateKey();
  cfg.tls = http::ClientTlsConfig{};
  cfg.tls->ca_pem = server->ca_pem();
  auto client = *NewClient(std::move(cfg));
  std::vector<GenerateKeyRequest> reqs(static_cast<size_t>(state.range(0)));
  for (auto& r : reqs) r.name = "k";
  for (auto _ : state) {
    auto keys = client->GenerateKey(Context::Background(), "bench", reqs);
    if (!keys.ok()) state.SkipWithError(keys.error().message().c_str());
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GenerateKeyBatch)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace
}  // namespace quarn::kms
