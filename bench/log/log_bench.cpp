// Cost of a log call: a disabled level (one load, no formatting, no
// allocation), and an enabled record with its stack capture and ring append
// handed to a handler that drops it, from one and from eight threads.
// The allocation counter below replaces operator new with malloc; GCC then
// takes every inlined delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>

#include "internal/log/logger.h"
#include "internal/log/term_handler.h"

namespace {

// Per thread, so that each benchmark thread reports its own allocations and
// the threads' counters add up to the true total.
thread_local uint64_t t_allocs = 0;

}  // namespace

void* operator new(size_t n) {
  ++t_allocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quarn::log {
namespace {

class NullHandler final : public Handler {
 public:
  explicit NullHandler(Level min) : min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  quarn::Error Handle(const Record&) override { return {}; }
  Level LowestEnabled() const override { return min_; }

 private:
  const Level min_;
};

class NullWriter final : public Writer {
 public:
  quarn::Error Write(std::string_view) override { return {}; }
};

void SetUpDefault() {
  static const bool once = [] {
    Default().SetRecords({}, 10000);
    Default().Add(std::make_shared<NullHandler>(kLevelInfo));
    return true;
  }();
  (void)once;
}

void ReportAllocs(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(t_allocs - before),
                                                   benchmark::Counter::kAvgIterations);
}

// One formatted line per iteration through `logf` (the default logger at
// one level), with the allocations it costs.
template <typename Logf>
void LogLines(benchmark::State& state, Logf logf) {
  SetUpDefault();
  std::string name = "enclave-0";
  uint64_t before = t_allocs;
  int64_t i = 0;
  for (auto _ : state) {
    logf("db: read key %q of enclave %s (%d)", name, name, ++i);
  }
  ReportAllocs(state, before);
}

void BM_DisabledDebugf(benchmark::State& state) {
  LogLines(state, [](std::string_view format, const auto&... args) { Debugf(format, args...); });
}
BENCHMARK(BM_DisabledDebugf)->Threads(1)->Threads(8);

void BM_EnabledToNullHandler(benchmark::State& state) {
  LogLines(state, [](std::string_view format, const auto&... args) { Infof(format, args...); });
}
BENCHMARK(BM_EnabledToNullHandler)->Threads(1)->Threads(8);

void BM_TermHandlerLine(benchmark::State& state) {
  static auto h = NewTermHandler(std::make_shared<NullWriter>());
  Record r = NewRecord(Time::Now(), kLevelInfo, "cluster: node 10.0.0.2:7373 joined the cluster", 0);
  for (auto _ : state) benchmark::DoNotOptimize(h->Handle(r));
}
BENCHMARK(BM_TermHandlerLine);

}  // namespace
}  // namespace quarn::log

BENCHMARK_MAIN();
