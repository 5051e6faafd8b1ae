// The load generator of the server benchmark: many concurrent HTTP/2
// connections with mutual TLS on the engine's client, sending KMS batches
// of KEY:GENERATE, KEY:DECRYPT and KEY:MAC of 1 and of 100 commands to one
// node, and the same load of plain GETs to nginx serving 32 bytes over the
// same TLS stack. Each benchmark runs the load for a fixed time and reports
// requests/s, keys/s, p50 and p99 latency and the ratio to nginx's rate.
//
//   server_bench <node https://host:port> <nginx https://host:port> <ca.pem>
//                <client cert.pem> <client key.pem> [benchmark flags]
//
// Environment: CONNS (connections, 16), STREAMS (requests in flight per
// connection, 4), SECS (seconds per run, 5), ROUNDS (3). Each benchmark
// takes ROUNDS turns of nginx then the node and reports the best of each,
// so load from elsewhere on the machine falls on both alike.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/http/client.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"
#include "kms/protobuf/response.pb.h"
#include "kms/request.h"

namespace {

using namespace quarn;
namespace cmds = kms::cmds;
using Clock = std::chrono::steady_clock;

struct Config {
  std::string node, nginx, ca_pem;
  std::shared_ptr<const http::Certificate> cert;
  int conns = 16;
  int streams = 4;
  int secs = 5;
  int rounds = 3;
};
Config g_cfg;

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

std::unique_ptr<http::Client> newClient() {
  http::ClientConfig cc;
  cc.tls.ca_pem = g_cfg.ca_pem;
  cc.tls.certificate = g_cfg.cert;
  cc.tls.min_version = http::TlsVersion::kTLS13;
  auto c = http::Client::New(std::move(cc));
  if (!c.ok()) {
    std::fprintf(stderr, "client: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

struct Request {
  std::string method = "POST";
  std::string url;
  std::string body;
};

// One request; its status and body (status 0 on a transport failure).
std::pair<int, std::string> send(http::Client& c, const Request& r) {
  http::ClientRequest req;
  req.method = r.method;
  req.url = r.url;
  if (!r.body.empty()) {
    req.header.Set("Content-Type", "application/octet-stream");
    req.body = r.body;
  }
  auto resp = c.Do(Context::Background(), std::move(req));
  if (!resp.ok()) return {0, resp.error().message()};
  auto body = (*resp)->ReadAll();
  return {(*resp)->status(), body.ok() ? *body : std::string()};
}

struct Outcome {
  uint64_t requests = 0;
  uint64_t errors = 0;
  double seconds = 0;
  double p50_us = 0, p99_us = 0;
};

// CONNS connections with STREAMS threads each send `r` until the time is up.
Outcome run(const Request& r) {
  std::vector<std::unique_ptr<http::Client>> clients;
  for (int i = 0; i < g_cfg.conns; ++i) {
    clients.push_back(newClient());
    auto [status, body] = send(*clients.back(), r);  // connects and warms up
    if (status != 200) {
      std::fprintf(stderr, "warm-up: status %d: %s\n", status, body.substr(0, 200).c_str());
      std::exit(1);
    }
  }
  const int threads = g_cfg.conns * g_cfg.streams;
  std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(threads));
  std::vector<uint64_t> errors(static_cast<size_t>(threads));
  std::atomic<bool> go{false};
  const auto start_at = Clock::now() + std::chrono::milliseconds(50);
  const auto end_at = start_at + std::chrono::seconds(g_cfg.secs);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      http::Client& c = *clients[static_cast<size_t>(t % g_cfg.conns)];
      auto& lat = latencies[static_cast<size_t>(t)];
      lat.reserve(200000);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (;;) {
        const auto t0 = Clock::now();
        if (t0 >= end_at) break;
        auto [status, body] = send(c, r);
        const auto t1 = Clock::now();
        if (status != 200) {
          ++errors[static_cast<size_t>(t)];
          continue;
        }
        lat.push_back(static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
      }
    });
  }
  std::this_thread::sleep_until(start_at);
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  const auto finished = Clock::now();

  Outcome o;
  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  for (uint64_t e : errors) o.errors += e;
  o.requests = all.size();
  o.seconds = std::chrono::duration<double>(finished - start_at).count();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    o.p50_us = all[all.size() / 2];
    o.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return o;
}

double rateOf(const Outcome& o) { return o.seconds > 0 ? static_cast<double>(o.requests) / o.seconds : 0; }

// Turns of nginx and of `r`; the best of each is reported.
void measure(benchmark::State& state, const Request& r, int keys_per_request) {
  const Request nginx{"GET", g_cfg.nginx + "/", ""};
  Outcome best, best_nginx;
  for (int i = 0; i < g_cfg.rounds; ++i) {
    Outcome n = run(nginx);
    if (rateOf(n) > rateOf(best_nginx)) best_nginx = n;
    Outcome o = run(r);
    if (rateOf(o) > rateOf(best)) best = o;
  }
  state.SetIterationTime(best.seconds);
  const double rate = rateOf(best);
  state.counters["req/s"] = rate;
  state.counters["keys/s"] = rate * keys_per_request;
  state.counters["p50_us"] = best.p50_us;
  state.counters["p99_us"] = best.p99_us;
  state.counters["errors"] = static_cast<double>(best.errors);
  state.counters["nginx_req/s"] = rateOf(best_nginx);
  state.counters["nginx_p50_us"] = best_nginx.p50_us;
  state.counters["nginx_p99_us"] = best_nginx.p99_us;
  state.counters["vs_nginx"] = rateOf(best_nginx) > 0 ? rate / rateOf(best_nginx) : 0;
}

template <typename R>
void addFrame(std::string* body, cmds::Command cmd, const R& rec) {
  std::vector<uint8_t> buf;
  if (Error err = cmds::Encode(&buf, cmd, rec)) {
    std::fprintf(stderr, "encode: %s\n", err.message().c_str());
    std::exit(1);
  }
  body->append(reinterpret_cast<const char*>(buf.data()), buf.size());
}

template <typename R>
std::string batch(cmds::Command cmd, const R& rec, int n) {
  std::string body;
  for (int i = 0; i < n; ++i) addFrame(&body, cmd, rec);
  return body;
}

// The enclave "bench" with the key "k", and one ciphertext of it.
std::string g_ciphertext;
uint32_t g_version = 0;

void setUpNode() {
  auto c = newClient();
  std::string body;
  addFrame(&body, cmds::kEnclaveCreate, kms::CreateEnclaveRequest{.name = "bench"});
  auto [s1, b1] = send(*c, {"POST", g_cfg.node + "/v1/kms", body});
  body.clear();
  addFrame(&body, cmds::kKeyCreate, kms::CreateKeyRequest{.name = "k"});
  auto [s2, b2] = send(*c, {"POST", g_cfg.node + "/v1/kms/bench", body});
  if ((s1 != 200 && s1 != 409) || (s2 != 200 && s2 != 409)) {
    std::fprintf(stderr, "set-up: %d %d\n", s1, s2);
    std::exit(1);
  }
  body.clear();
  addFrame(&body, cmds::kKeyGenerate, kms::GenerateKeyRequest{.name = "k"});
  auto [s3, b3] = send(*c, {"POST", g_cfg.node + "/v1/kms/bench", body});
  zorva::kms::GenerateKeyResponse g;
  auto rest = cmds::DecodePB(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b3.data()), b3.size()),
                             cmds::kKeyGenerate, &g);
  if (s3 != 200 || !rest.ok()) {
    std::fprintf(stderr, "set-up: generate %d\n", s3);
    std::exit(1);
  }
  g_ciphertext = g.ciphertext();
  g_version = g.version();
}

void BM_Generate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  kms::GenerateKeyRequest rec{.name = "k"};
  Request r{"POST", g_cfg.node + "/v1/kms/bench", batch(cmds::kKeyGenerate, rec, n)};
  for (auto _ : state) measure(state, r, n);
}

void BM_Decrypt(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  kms::DecryptRequest rec;
  rec.name = "k";
  rec.version = g_version;
  rec.ciphertext = g_ciphertext;
  Request r{"POST", g_cfg.node + "/v1/kms/bench", batch(cmds::kKeyDecrypt, rec, n)};
  for (auto _ : state) measure(state, r, n);
}

void BM_MAC(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  kms::MACRequest rec;
  rec.name = "k";
  rec.message = std::string(32, 'm');
  Request r{"POST", g_cfg.node + "/v1/kms/bench", batch(cmds::kKeyMAC, rec, n)};
  for (auto _ : state) measure(state, r, n);
}

}  // namespace

BENCHMARK(BM_Generate)->Arg(1)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Decrypt)->Arg(1)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MAC)->Arg(1)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <node url> <nginx url> <ca.pem> <cert.pem> <key.pem> [benchmark flags]\n",
                 argv[0]);
    return 2;
  }
  g_cfg.node = argv[1];
  g_cfg.nginx = argv[2];
  g_cfg.ca_pem = readFile(argv[3]);
  auto cert = http::Certificate::FromPEM(readFile(argv[4]), readFile(argv[5]));
  if (!cert.ok()) {
    std::fprintf(stderr, "%s\n", cert.error().message().c_str());
    return 2;
  }
  g_cfg.cert = *cert;
  g_cfg.conns = envInt("CONNS", 16);
  g_cfg.streams = envInt("STREAMS", 4);
  g_cfg.secs = envInt("SECS", 5);
  g_cfg.rounds = std::max(1, envInt("ROUNDS", 3));
  setUpNode();
  int bargc = argc - 5;
  std::vector<char*> bargv{argv[0]};
  for (int i = 6; i < argc; ++i) bargv.push_back(argv[i]);
  benchmark::Initialize(&bargc, bargv.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
