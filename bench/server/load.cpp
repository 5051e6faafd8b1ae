// The load generator of the server benchmark: many concurrent HTTP/2
// connections with mutual TLS on the engine's client, sending KMS batches
// of KEY:GENERATE, KEY:DECRYPT and KEY:MAC of 1 and of 100 commands to one
// node, and the same load of plain GETs to nginx serving 32 bytes over the
// same TLS stack. Each benchmark runs the load for a fixed time and reports
// requests/s, keys/s, p50 and p99 latency and the ratio to nginx's rate.
// BM_Create sends KEY:CREATE of a fresh name per request: the write path.
//
//   server_bench <node https://host:port[,...]> <nginx https://host:port | ->
//                <ca.pem> <client cert.pem | -> <client key.pem | API key file>
//                [benchmark flags]
//
// With several nodes (a cluster), the connections of the reads are spread
// over them and each node's rate and latency is reported as well; writes go
// to the nodes of WRITE_NODES (comma-separated URLs, by default all nodes),
// so that writes sent to followers measure forwarding to the leader. Without
// nginx ("-") no comparison is made. With "-" for the certificate, the last
// argument is a file holding an API key ("k4:..."), whose certificate is used.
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
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "internal/http/client.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"
#include "kms/protobuf/response.pb.h"
#include "kms/request.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"

namespace {

using namespace quarn;
namespace cmds = kms::cmds;
using Clock = std::chrono::steady_clock;

struct Config {
  std::vector<std::string> nodes, write_nodes;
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
  // When set, a fresh body per request from the sending thread and its count.
  std::function<std::string(int thread, uint64_t seq)> make_body;
};

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    if (comma > at) out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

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
  std::vector<Outcome> per_target;  // with several targets, each one's share
};

void summarize(Outcome* o, std::vector<uint32_t> all, uint64_t errors, double seconds) {
  o->errors = errors;
  o->requests = all.size();
  o->seconds = seconds;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    o->p50_us = all[all.size() / 2];
    o->p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
}

Request withBody(Request r, int t, uint64_t seq) {
  if (r.make_body) r.body = r.make_body(t, seq);
  return r;
}

// CONNS connections with STREAMS threads each send until the time is up;
// connection i sends targets[i % targets.size()].
Outcome run(const std::vector<Request>& targets) {
  std::vector<std::unique_ptr<http::Client>> clients;
  for (int i = 0; i < g_cfg.conns; ++i) {
    clients.push_back(newClient());
    const Request& r = targets[static_cast<size_t>(i) % targets.size()];
    auto [status, body] = send(*clients.back(), withBody(r, -1 - i, 0));  // connects and warms up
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
      const size_t conn = static_cast<size_t>(t % g_cfg.conns);
      http::Client& c = *clients[conn];
      Request r = targets[conn % targets.size()];
      auto& lat = latencies[static_cast<size_t>(t)];
      lat.reserve(200000);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (uint64_t seq = 1;; ++seq) {
        const auto t0 = Clock::now();
        if (t0 >= end_at) break;
        if (r.make_body) r.body = r.make_body(t, seq);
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

  const double seconds = std::chrono::duration<double>(finished - start_at).count();
  Outcome o;
  std::vector<uint32_t> all;
  uint64_t all_errors = 0;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  for (uint64_t e : errors) all_errors += e;
  if (targets.size() > 1) {
    for (size_t k = 0; k < targets.size(); ++k) {
      std::vector<uint32_t> mine;
      uint64_t my_errors = 0;
      for (int t = 0; t < threads; ++t) {
        if (static_cast<size_t>(t % g_cfg.conns) % targets.size() != k) continue;
        mine.insert(mine.end(), latencies[static_cast<size_t>(t)].begin(), latencies[static_cast<size_t>(t)].end());
        my_errors += errors[static_cast<size_t>(t)];
      }
      summarize(&o.per_target.emplace_back(), std::move(mine), my_errors, seconds);
    }
  }
  summarize(&o, std::move(all), all_errors, seconds);
  return o;
}

double rateOf(const Outcome& o) { return o.seconds > 0 ? static_cast<double>(o.requests) / o.seconds : 0; }

// The same request sent to each of `urls`.
std::vector<Request> toEach(const std::vector<std::string>& urls, const std::string& path, const Request& r) {
  std::vector<Request> out;
  for (const std::string& u : urls) {
    Request copy = r;
    copy.url = u + path;
    out.push_back(std::move(copy));
  }
  return out;
}

// Turns of nginx and of `targets`; the best of each is reported.
void measure(benchmark::State& state, const std::vector<Request>& targets, int keys_per_request) {
  const bool with_nginx = g_cfg.nginx != "-";
  const Request nginx{"GET", g_cfg.nginx + "/", "", nullptr};
  Outcome best, best_nginx;
  for (int i = 0; i < g_cfg.rounds; ++i) {
    if (with_nginx) {
      Outcome n = run({nginx});
      if (rateOf(n) > rateOf(best_nginx)) best_nginx = n;
    }
    Outcome o = run(targets);
    if (rateOf(o) > rateOf(best)) best = o;
  }
  state.SetIterationTime(best.seconds);
  const double rate = rateOf(best);
  state.counters["req/s"] = rate;
  state.counters["keys/s"] = rate * keys_per_request;
  state.counters["p50_us"] = best.p50_us;
  state.counters["p99_us"] = best.p99_us;
  state.counters["errors"] = static_cast<double>(best.errors);
  for (size_t k = 0; k < best.per_target.size(); ++k) {
    const std::string n = "n" + std::to_string(k) + "_";
    state.counters[n + "req/s"] = rateOf(best.per_target[k]);
    state.counters[n + "p50_us"] = best.per_target[k].p50_us;
    state.counters[n + "p99_us"] = best.per_target[k].p99_us;
  }
  if (!with_nginx) return;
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

// Requests of state.range(0) copies of `rec` each, spread over every node.
template <typename R>
void measureReads(benchmark::State& state, cmds::Command cmd, const R& rec) {
  const int n = static_cast<int>(state.range(0));
  Request r{"POST", "", batch(cmd, rec, n), nullptr};
  for (auto _ : state) measure(state, toEach(g_cfg.nodes, "/v1/kms/bench", r), n);
}

void BM_Generate(benchmark::State& state) {
  measureReads(state, cmds::kKeyGenerate, kms::GenerateKeyRequest{.name = "k"});
}

void BM_Decrypt(benchmark::State& state) {
  kms::DecryptRequest rec;
  rec.name = "k";
  rec.version = g_version;
  rec.ciphertext = g_ciphertext;
  measureReads(state, cmds::kKeyDecrypt, rec);
}

void BM_MAC(benchmark::State& state) {
  kms::MACRequest rec;
  rec.name = "k";
  rec.message = std::string(32, 'm');
  measureReads(state, cmds::kKeyMAC, rec);
}

// One KEY:CREATE of a name never used before per request.
void BM_Create(benchmark::State& state) {
  static std::atomic<uint64_t> turn{0};
  const uint64_t this_turn = turn.fetch_add(1);
  const std::string prefix = "w" + std::to_string(::getpid()) + "-" + std::to_string(this_turn) + "-";
  std::atomic<uint64_t> round{0};
  Request r{"POST", "", "", nullptr};
  for (auto _ : state) {
    // Each round of measure() starts its sequence numbers again: a fresh
    // prefix per run() keeps the names unique.
    r.make_body = [&prefix, &round](int t, uint64_t seq) {
      std::string body;
      addFrame(&body, cmds::kKeyCreate,
               kms::CreateKeyRequest{.name = prefix + std::to_string(round.load()) + "-" + std::to_string(t) + "-" +
                                             std::to_string(seq)});
      if (t < 0) round.fetch_add(1);  // a warm-up request opens a run()
      return body;
    };
    measure(state, toEach(g_cfg.write_nodes, "/v1/kms/bench", r), 1);
  }
}

}  // namespace

BENCHMARK(BM_Generate)->Arg(1)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Decrypt)->Arg(1)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MAC)->Arg(1)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Create)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <node url> <nginx url> <ca.pem> <cert.pem> <key.pem> [benchmark flags]\n",
                 argv[0]);
    return 2;
  }
  g_cfg.nodes = splitList(argv[1]);
  if (g_cfg.nodes.empty()) {
    std::fprintf(stderr, "no node\n");
    return 2;
  }
  g_cfg.node = g_cfg.nodes.front();
  const char* write_nodes = std::getenv("WRITE_NODES");
  g_cfg.write_nodes = write_nodes && *write_nodes ? splitList(write_nodes) : g_cfg.nodes;
  g_cfg.nginx = argv[2];
  g_cfg.ca_pem = readFile(argv[3]);
  if (std::string(argv[4]) == "-") {
    std::string text = readFile(argv[5]);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    auto key = mtls::ParsePrivateKey(text);
    if (!key.ok()) {
      std::fprintf(stderr, "API key: %s\n", key.error().message().c_str());
      return 2;
    }
    auto tls = mtls::GenerateCertificate(*key);
    if (!tls.ok()) {
      std::fprintf(stderr, "API key: %s\n", tls.error().message().c_str());
      return 2;
    }
    std::vector<http::X509Ptr> chain;
    for (const auto& x : tls->chain()) chain.push_back(http::RefX509(x.get()));
    EVP_PKEY* pkey = tls->private_key();
    EVP_PKEY_up_ref(pkey);
    g_cfg.cert = http::Certificate::FromParts(std::move(chain), EvpPkeyPtr(pkey));
  } else {
    auto cert = http::Certificate::FromPEM(readFile(argv[4]), readFile(argv[5]));
    if (!cert.ok()) {
      std::fprintf(stderr, "%s\n", cert.error().message().c_str());
      return 2;
    }
    g_cfg.cert = *cert;
  }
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
