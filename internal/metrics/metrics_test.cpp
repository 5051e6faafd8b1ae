/*
 * Checks the text that Metrics exposes and the figures that SampleProcess reads. Each exposition
 * test builds its own Metrics, so counts do not leak between tests; where samples are needed,
 * Populate supplies known values that the bucket checks rely on. The text is compared with literal
 * strings and also fed to promtool through RunCommand, by way of files in a temporary directory.
 * The process test first uses memory and processor time, so that there is something to measure.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/metrics/process.h"

namespace quarn::metrics {
namespace {

// Needed by one test, which fails instead of being skipped when the tool is absent.
constexpr const char* kPromtool = "/usr/bin/promtool";

// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> RunCommand(const std::string& cmd) {
  std::string out;
  // Standard error is merged into the pipe, so an empty result means the command was silent on
  // both streams.
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  // -1 cannot be mistaken for an exit status, which lies between 0 and 255.
  if (!f) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Waits for the child and yields a wait status, not the exit code: exit code 1 arrives as 256 on
  // Linux and has to be unpacked. A command killed by a signal is reported as -1.
  int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::vector<std::string> TypeLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The prefix is 7 characters long, so "# TYPE net_conn counter" becomes "net_conn counter".
    if (line.starts_with("# TYPE ")) out.push_back(line.substr(7));
  }
  return out;
}

// Gives every labelled family one series, so that every family has samples.
void Populate(Metrics& m) {
  m.ConnTotal->With({"in"})->Add(3);
  m.ConnBytes->With({"recv"})->Add(100);
  // Falls under the 0.5 bound, and so also counts in the 3600 bucket that the bucket test looks
  // at.
  m.ConnDuration->With({"in"})->Observe(0.2);
  m.ConnOpen->With({"in"})->Set(1);
  m.ReqBytes->With({"recv", "/v1/kms"})->Add(512);
  m.ReqTotal->With({"/v1/kms", "200"})->Add(1);
  m.ReqInFlight->With({"/v1/kms"})->Add(1);
  m.ReqCanceled->With({"/v1/kms"})->Add(1);
  m.ReqTimeout->With({"/v1/db"})->Add(1);
  m.ReqDuration->With({"/v1/kms"})->Observe(0.004);
  // Deliberately above the largest bound, 1048576, so that only the +Inf bucket counts it.
  m.ReqSizes->With({"/v1/kms"})->Observe(2000000);
  m.RespSizes->With({"/v1/kms"})->Observe(0);
  m.RPCReqBytes->With({"send", "/v1/rpc/vote"})->Add(64);
  m.RPCReqTotal->With({"send", "/v1/rpc/vote", "error"})->Add(1);
  m.RPCReqCanceled->With({"send", "/v1/rpc/vote"})->Add(1);
  m.RPCReqTimeout->With({"recv", "/v1/rpc/replicate"})->Add(1);
  m.RPCReqDuration->With({"send", "/v1/rpc/vote"})->Observe(1.5);
  // Below 524288, so the last finite RPC bucket and +Inf must agree.
  m.RPCReqSizes->With({"send", "/v1/rpc/vote"})->Observe(300);
  m.RPCRespSizes->With({"send", "/v1/rpc/vote"})->Observe(1);
  m.ConsHeartbeats->With({"send"})->Add(10);
  m.ConsElections->With({"won"})->Add(1);
  m.ConsLeaderStepdown->With({})->Add(1);
  m.ConsLeaderlessDuration->With({})->Set(2.5);
  m.TLSCertificateExpiry->With({})->Set(1767225600);
}

// The lists are compared whole, so a missing, extra or moved family fails the test. A new family
// has to be entered below at the place where Register creates it.
TEST(MetricsTest, FreshExpositionListsEveryFamilyInOrder) {
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok()) << m.error().message();
  const std::string text = (*m)->Expose();
  // Names carry the unit but no "_total": that suffix belongs to a counter's samples, not to its
  // TYPE line.
  const std::vector<std::string> want = {
      "runtime info",
      "runtime_cpu_time_seconds gauge",
      "runtime_cpu_time_user_seconds gauge",
      "runtime_cpu_time_idle_seconds gauge",
      "runtime_gc_time_seconds gauge",
      "runtime_gc_time_pause_seconds gauge",
      "runtime_gc_cycles gauge",
      "runtime_mem_bytes gauge",
      "runtime_mem_heap_bytes gauge",
      "runtime_mem_heap_objects gauge",
      "runtime_mem_stack_bytes gauge",
      "runtime_threads gauge",
      "runtime_tasks gauge",
      "runtime_tasks_block_seconds gauge",
      "net_conn counter",
      "net_conn_bytes counter",
      "net_conn_duration histogram",
      "net_conn_open gauge",
      "http_bytes counter",
      "http_request counter",
      "http_request_inflight gauge",
      "http_request_canceled counter",
      "http_request_timeout counter",
      "http_request_duration_seconds histogram",
      "http_request_size_bytes histogram",
      "http_response_size_bytes histogram",
      "rpc_http_bytes counter",
      "rpc_http_request counter",
      "rpc_http_request_canceled counter",
      "rpc_http_request_timeout counter",
      "rpc_http_request_duration_seconds histogram",
      "rpc_http_request_size_bytes histogram",
      "rpc_http_response_size_bytes histogram",
      "consens_heartbeats counter",
      "consens_elections counter",
      "consens_leader_stepdown counter",
      "consens_leaderless_duration_seconds gauge",
      "tls_cert_expiry_seconds gauge",
  };
  EXPECT_EQ(TypeLines(text), want);
  // OpenMetrics requires this terminator; the leading newline makes sure that it stands on a line
  // of its own.
  EXPECT_TRUE(text.ends_with("\n# EOF\n"));
  // The info family's one series.
  size_t at = text.find("\nruntime_info{version=\"");
  // The search string begins with a newline, so `at` is the position just before the sample line.
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("os=\"linux\",arch=\"amd64\",compiler=\"", at), std::string::npos);
  // Skips the newline and the 12 characters of "runtime_info", then looks for the name again;
  // finding none proves there is only one series.
  EXPECT_EQ(text.find("runtime_info", at + 1 + 12), std::string::npos);
  // Families without labels have their one series from the start.
  EXPECT_NE(text.find("\nconsens_leader_stepdown_total 0.0\n"), std::string::npos);
  EXPECT_NE(text.find("\ntls_cert_expiry_seconds 0.0\n"), std::string::npos);
  // A labelled family has none until it is used.
  EXPECT_EQ(text.find("\nnet_conn_total"), std::string::npos);
}

TEST(MetricsTest, BucketsOfTheSizeHistograms) {
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok());
  Populate(**m);
  const std::string text = (*m)->Expose();
  // The client-facing size histograms have a bucket of 1048576, the RPC
  // ones stop at 524288.
  EXPECT_NE(text.find("http_request_size_bytes_bucket{api=\"/v1/kms\",le=\"1048576.0\"} 0.0\n"
                      "http_request_size_bytes_bucket{api=\"/v1/kms\",le=\"+Inf\"} 1.0\n"),
            std::string::npos);
  // Both lines are matched as one string, which also proves that no bucket lies between 524288 and
  // +Inf.
  EXPECT_NE(text.find("rpc_http_request_size_bytes_bucket{io=\"send\",api=\"/v1/rpc/vote\",le=\"524288.0\"} 1.0\n"
                      "rpc_http_request_size_bytes_bucket{io=\"send\",api=\"/v1/rpc/vote\",le=\"+Inf\"} 1.0\n"),
            std::string::npos);
  EXPECT_NE(text.find("net_conn_duration_bucket{io=\"in\",le=\"3600.0\"} 1.0\n"), std::string::npos);
}

// Prometheus' own tools read what we write: promtool's linter on the text
// format, and the OpenMetrics parser that Prometheus scrapes with (behind
// promtool's backfill, which needs a timestamp on every sample).
TEST(MetricsTest, PromtoolAcceptsTheExposition) {
  ASSERT_TRUE(std::filesystem::exists(kPromtool)) << kPromtool << " is missing: run scripts/setup.sh";
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok());
  Populate(**m);

  // The process id keeps test runs in parallel apart; whatever an earlier process with the same id
  // left is removed first.
  const auto dir = std::filesystem::temp_directory_path() / Format("metrics_test_%d", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  const std::string text_path = dir / "metrics.prom";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(text_path) << (*m)->Expose(ExpositionFormat::kText);
  auto [rc, out] = RunCommand(Format("%s check metrics < %s", kPromtool, text_path));
  EXPECT_EQ(rc, 0) << out;
  // A zero exit status is not enough; the linter must also have nothing to remark.
  EXPECT_EQ(out, "");

  std::string om;
  ASSERT_TRUE((*m)->WriteTo([&om](std::string_view s) {
                     om.append(s);
                     return Error();
                   }).ok());
  std::string stamped;
  std::istringstream in(om);
  for (std::string line; std::getline(in, line);) {
    stamped += line;
    // Comment lines, "# EOF" among them, stay as they are; a sample such as
    // "tls_cert_expiry_seconds 0.0" gets the timestamp as a third field.
    if (!line.starts_with("#")) stamped += " 1767225600";
    stamped += "\n";
  }
  const std::string om_path = dir / "metrics.om";
  std::ofstream(om_path) << stamped;
  std::tie(rc, out) = RunCommand(Format("%s tsdb create-blocks-from openmetrics %s %s", kPromtool, om_path, dir / "tsdb"));
  EXPECT_EQ(rc, 0) << out;

  // Without the closing line the parser refuses it: the check is real.
  const std::string cut_path = dir / "cut.om";
  // "# EOF" and its newline are 6 characters; the loop above ends every line with a newline, so
  // exactly the terminator is cut.
  std::ofstream(cut_path) << stamped.substr(0, stamped.size() - 6);
  // Writes to a directory of its own, so the blocks of the successful import cannot affect the
  // outcome.
  std::tie(rc, out) = RunCommand(Format("%s tsdb create-blocks-from openmetrics %s %s", kPromtool, cut_path, dir / "tsdb2"));
  EXPECT_NE(rc, 0) << out;
  std::filesystem::remove_all(dir);
}

TEST(MetricsTest, WriteToReportsTheWriteError) {
  auto m = Metrics::New();
  ASSERT_TRUE(m.ok());
  Result<int64_t> n = (*m)->WriteTo([](std::string_view) { return Error::New("broken pipe"); });
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "broken pipe");
  // The same variable is reused for the success case: the callback drops the text, yet the length
  // is still reported.
  n = (*m)->WriteTo([](std::string_view) { return Error(); });
  ASSERT_TRUE(n.ok());
  EXPECT_GT(*n, 1000);
}

TEST(ProcessTest, FiguresOfThisProcess) {
  // 64 << 20 is 67108864 bytes. Filling them with ones touches the pages, so the memory is really
  // in use and not just reserved.
  std::vector<char> burn(64 << 20, 1);  // heap in use
  // Burn 50 ms of processor time (several clock ticks), bounded in wall time.
  volatile uint64_t spin = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    timespec ts;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Both fields are needed, as tv_nsec starts again at each full second: at 1.02 s it is only
    // 20000000, below the limit.
    if (ts.tv_sec > 0 || ts.tv_nsec > 50000000 || std::chrono::steady_clock::now() > until) break;
    // `spin` is volatile, so the compiler must keep the loop. The clock is read just once per
    // 100000 rounds.
    for (int i = 0; i < 100000; ++i) spin = spin + static_cast<uint64_t>(burn[i]);
  }
  std::thread t([] {});  // a second thread may or may not still run; the count is at least 1
  t.join();
  ProcessStats s = SampleProcess();
  EXPECT_GE(s.usable_cpus, 1);
  EXPECT_GE(s.threads, 1);
  // Strictly greater, as `burn` alone fills 64 MiB and the process maps code and stacks besides.
  EXPECT_GT(s.mem_total_bytes, 64 << 20);
  EXPECT_GT(s.mem_heap_bytes, 64 << 20);
  EXPECT_GT(s.mem_stack_bytes, 0);
  EXPECT_GT(s.cpu_user_seconds, 0);
  // Allows total to trail user time by up to 0.05 s: user 0.06 with total 0.02 would still pass.
  EXPECT_GE(s.cpu_total_seconds + 0.05, s.cpu_user_seconds);
  EXPECT_GE(s.cpu_idle_seconds, 0);
  // This process has no collector at work, so the cycle count is exactly zero.
  EXPECT_EQ(s.gc_cycles, 0);
}

}  // namespace
}  // namespace quarn::metrics
