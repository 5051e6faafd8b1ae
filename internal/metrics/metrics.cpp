/*
 * Registers the server's metric families once and renders them as text on demand. New builds the
 * object and has Register fill one registry; each registration leaves a pointer in a member, and
 * other code updates a series by calling With on that member. Both output paths go through Expose,
 * which calls Sample before rendering, so pulled figures such as processor time are read at that
 * moment, while pushed ones show whatever was last recorded. Registry and connection sets sit
 * behind shared pointers, and ConnSeriesOf passes the registry on to the connections it equips.
 */
#include "internal/metrics/metrics.h"

#include <algorithm>

#include "internal/metrics/process.h"
#include "internal/sys/buildinfo.h"

namespace quarn::metrics {
namespace {

// Upper bounds, ascending. Buckets are cumulative: a lifetime of 0.2 is above 0.1, so 0.5 is the
// first bucket to count it, and each larger one, up to 3600 and +Inf, counts it too.
const std::vector<double> kConnDurationBuckets = {0.01, 0.1, 0.5, 1, 5, 10, 30, 60, 300, 3600};
// Used for client requests and for RPCs alike, both in seconds. A request of 0.004 is first
// counted under 0.01; one slower than 10 appears only under +Inf.
const std::vector<double> kDurationBuckets = {0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 3, 10};
// The lowest bound is 1, so an empty body shares the first bucket with a one-byte body. A body of
// 2000000 bytes exceeds the last bound and is counted only under +Inf.
const std::vector<double> kReqSizeBuckets = {1, 256, 512, 1024, 4096, 16384, 65536, 524288, 1048576};
// Same steps as the client sizes but without the 1048576 bucket, so any RPC body above 524288
// bytes is visible only under +Inf. The bounds become `le` label values, so changing one changes
// the exported series.
const std::vector<double> kRPCSizeBuckets = {1, 256, 512, 1024, 4096, 16384, 65536, 524288};

}  // namespace

// On a registration error the half-filled object is destroyed and only the error leaves, so a
// caller that gets a Metrics can use every family pointer without a null check.
Result<std::unique_ptr<Metrics>> Metrics::New() {
  // The constructor is private, which std::make_unique cannot reach; hence the plain new, owned at
  // once by the unique_ptr.
  std::unique_ptr<Metrics> m(new Metrics());
  QUARN_RETURN_IF_ERROR(m->Register());
  return m;
}

// The order of the calls is the order of the families in the exposition, and the order of the
// labels is the order in which With expects their values. The first failure returns at once and
// leaves the later pointers null, which is why New drops the object.
Error Metrics::Register() {
  Registry& r = *registry_;
  // The macro inside returns from the lambda, not from Register, so every call below needs its own
  // QUARN_RETURN_IF_ERROR or a failure would go unnoticed. Omitting `labels` makes a family with a
  // single series, reached through With({}).
  auto gauge = [&r](GaugeVec** out, std::string name, std::string unit, std::string help,
                    std::vector<std::string> labels = {}) -> Error {
    QUARN_ASSIGN_OR_RETURN(*out, r.NewGauge({std::move(name), std::move(unit), std::move(help), std::move(labels)}));
    return Error();
  };
  auto counter = [&r](CounterVec** out, std::string name, std::string unit, std::string help,
                      std::vector<std::string> labels = {}) -> Error {
    QUARN_ASSIGN_OR_RETURN(*out,
                           r.NewCounter({std::move(name), std::move(unit), std::move(help), std::move(labels)}));
    return Error();
  };
  // Here `labels` has no default, since `bounds` follows it without one; a histogram must name its
  // labels.
  auto histogram = [&r](HistogramVec** out, std::string name, std::string unit, std::string help,
                        std::vector<std::string> labels, const std::vector<double>& bounds) -> Error {
    QUARN_ASSIGN_OR_RETURN(
        *out, r.NewHistogram({std::move(name), std::move(unit), std::move(help), std::move(labels)}, bounds));
    return Error();
  };

  // Runtime.
  QUARN_ASSIGN_OR_RETURN(
      info_, r.NewInfo({"runtime", "",
                        "Runtime information including runtime version, operating system, CPU architecture and "
                        "compiler toolchain",
                        {"version", "os", "arch", "compiler"}}));
  // The info series is created once here and not touched again by Sample, as its values cannot
  // change while the process runs. The values follow the label order above: version, os, arch,
  // compiler.
  const sys::BinaryInfo& bi = sys::ReadBinaryInfo();
  (void)info_->With({bi.Runtime, "linux", "amd64", bi.Compiler});
  // Cumulative times are gauges here, not counters, because Sample sets them to an absolute
  // reading instead of adding a difference.
  QUARN_RETURN_IF_ERROR(gauge(&cpuTimeTotal_, "runtime_cpu_time", "seconds",
                              "Estimated total available CPU time for user code or the runtime."));
  QUARN_RETURN_IF_ERROR(gauge(&cpuTimeUser_, "runtime_cpu_time_user", "seconds",
                              "Estimated total CPU time spent running user, non-runtime, code."));
  QUARN_RETURN_IF_ERROR(gauge(&cpuTimeIdle_, "runtime_cpu_time_idle", "seconds",
                              "Estimated total available CPU time not spent executing any user or runtime code. "
                              "The part of 'runtime_cpu_time_total' that was unused"));
  QUARN_RETURN_IF_ERROR(
      gauge(&gcTimeTotal_, "runtime_gc_time", "seconds", "Estimated total CPU time spent performing GC tasks."));
  QUARN_RETURN_IF_ERROR(gauge(&gcTimePause_, "runtime_gc_time_pause", "seconds",
                              "Estimated total CPU time spent with the application code paused by the GC."));
  QUARN_RETURN_IF_ERROR(gauge(&gcCycles_, "runtime_gc_cycles", "", "Count of all completed GC cycles."));
  QUARN_RETURN_IF_ERROR(gauge(&memTotal_, "runtime_mem", "bytes",
                              "All memory mapped by the runtime into the current process as read-write. Does not "
                              "include externally mapped memory, like a mmap file."));
  QUARN_RETURN_IF_ERROR(gauge(&memHeap_, "runtime_mem_heap", "bytes",
                              "Memory occupied by the runtime for heap objects. Includes reserved but unused and not "
                              "yet freed space."));
  QUARN_RETURN_IF_ERROR(gauge(&memHeapObjects_, "runtime_mem_heap_objects", "",
                              "Number of objects, live or unswept, occupying heap memory."));
  QUARN_RETURN_IF_ERROR(gauge(&memStack_, "runtime_mem_stack", "bytes",
                              "Memory allocated on all application and runtime OS thread stacks."));
  QUARN_RETURN_IF_ERROR(gauge(&threads_, "runtime_threads", "",
                              "The number of OS threads that can execute user-level code simultaneously."));
  QUARN_RETURN_IF_ERROR(gauge(&tasks_, "runtime_tasks", "",
                              "The number of concurrently existing lightweight tasks executing user-level code."));
  QUARN_RETURN_IF_ERROR(gauge(&mutexWaitTime_, "runtime_tasks_block", "seconds",
                              "The approximate cumulative time tasks have spent blocked on mutexes, reader/writer "
                              "locks or internal locks."));

  // Network.
  QUARN_RETURN_IF_ERROR(
      counter(&ConnTotal, "net_conn", "", "Network connections established. Partitioned by IO direction.", {"io"}));
  // Despite the shared label name `io`, the values here are "recv" and "send", not "in" and "out".
  // Accepted and dialled connections therefore add to the same two series.
  QUARN_RETURN_IF_ERROR(counter(&ConnBytes, "net_conn_bytes", "",
                                "Total number of bytes sent / received over all network connections. Partitioned "
                                "by IO direction",
                                {"io"}));
  // The unit is empty, so the exposed name stays net_conn_duration with no suffix.
  QUARN_RETURN_IF_ERROR(histogram(&ConnDuration, "net_conn_duration", "",
                                  "Network connection lifetime until closed. Partitioned by IO direction.", {"io"},
                                  kConnDurationBuckets));
  QUARN_RETURN_IF_ERROR(
      gauge(&ConnOpen, "net_conn_open", "", "Number of open network connections. Partitioned by IO direction", {"io"}));

  // HTTP.
  QUARN_RETURN_IF_ERROR(counter(&ReqBytes, "http", "bytes",
                                "Total number of bytes sent to or received from clients. Partitioned by IO direction "
                                "and API.",
                                {"io", "api"}));
  // With takes label values by position and all are strings, so swapping api and status would
  // still compile and count into a wrong series. Correct is {"/v1/kms", "200"}.
  QUARN_RETURN_IF_ERROR(counter(&ReqTotal, "http_request", "",
                                "HTTP requests received. Partitioned by API and status code.", {"api", "status"}));
  // A gauge, as the figure must fall again when a request ends.
  QUARN_RETURN_IF_ERROR(gauge(&ReqInFlight, "http_request_inflight", "",
                              "HTTP requests currently in flight. Partitioned by API.", {"api"}));
  QUARN_RETURN_IF_ERROR(
      counter(&ReqCanceled, "http_request_canceled", "", "HTTP requests canceled. Partitioned by API.", {"api"}));
  QUARN_RETURN_IF_ERROR(
      counter(&ReqTimeout, "http_request_timeout", "", "HTTP requests timed out. Partitioned by API.", {"api"}));
  QUARN_RETURN_IF_ERROR(histogram(&ReqDuration, "http_request_duration", "seconds",
                                  "HTTP request processing time. Partitioned by API.", {"api"}, kDurationBuckets));
  QUARN_RETURN_IF_ERROR(histogram(&ReqSizes, "http_request_size", "bytes",
                                  "HTTP request body sizes. Partitioned by API.", {"api"}, kReqSizeBuckets));
  QUARN_RETURN_IF_ERROR(histogram(&RespSizes, "http_response_size", "bytes",
                                  "HTTP response body sizes. Partitioned by API.", {"api"}, kReqSizeBuckets));

  // Node-to-node RPC.
  QUARN_RETURN_IF_ERROR(counter(&RPCReqBytes, "rpc_http", "bytes",
                                "Total number of bytes sent to or received from peer nodes. Partitioned by IO "
                                "direction and API.",
                                {"io", "api"}));
  // `io` comes first in the RPC families, unlike in http_request: {"send", "/v1/rpc/vote", "200"}.
  QUARN_RETURN_IF_ERROR(counter(&RPCReqTotal, "rpc_http_request", "",
                                "Internode RPC requests sent as leader or received as follower. Partitioned by IO "
                                "direction, API and status code.",
                                {"io", "api", "status"}));
  QUARN_RETURN_IF_ERROR(counter(&RPCReqCanceled, "rpc_http_request_canceled", "",
                                "Internode RPC requests canceled. Partitioned by IO direction and API.",
                                {"io", "api"}));
  QUARN_RETURN_IF_ERROR(counter(&RPCReqTimeout, "rpc_http_request_timeout", "",
                                "Internode RPC requests timed out. Partitioned by IO direction and API.",
                                {"io", "api"}));
  QUARN_RETURN_IF_ERROR(histogram(&RPCReqDuration, "rpc_http_request_duration", "seconds",
                                  "Internode RPC request processing time. Partitioned by IO direction and API.",
                                  {"io", "api"}, kDurationBuckets));
  QUARN_RETURN_IF_ERROR(histogram(&RPCReqSizes, "rpc_http_request_size", "bytes",
                                  "Internode RPC request body sizes. Partitioned by IO direction and API.",
                                  {"io", "api"}, kRPCSizeBuckets));
  QUARN_RETURN_IF_ERROR(histogram(&RPCRespSizes, "rpc_http_response_size", "bytes",
                                  "Internode RPC response body sizes. Partitioned by IO direction and API.",
                                  {"io", "api"}, kRPCSizeBuckets));

  // Consensus.
  QUARN_RETURN_IF_ERROR(counter(&ConsHeartbeats, "consens_heartbeats", "",
                                "Number of heartbeats sent as leader or received as follower. Partitioned by IO "
                                "direction.",
                                {"io"}));
  QUARN_RETURN_IF_ERROR(counter(&ConsElections, "consens_elections", "",
                                "Number of leadership elections. Partitioned by election result.", {"status"}));
  // No labels, so its one series is exposed from the start, as consens_leader_stepdown_total 0.0;
  // the format adds "_total" to a counter's sample, not to its family name.
  QUARN_RETURN_IF_ERROR(counter(&ConsLeaderStepdown, "consens_leader_stepdown", "",
                                "Number of leadership stepdowns by the leader node."));
  // Sample does not refresh this gauge: it shows the last value set, however long ago that was.
  QUARN_RETURN_IF_ERROR(gauge(&ConsLeaderlessDuration, "consens_leaderless_duration", "seconds",
                              "Seconds since this node last had a known cluster leader. Zero while one is known."));

  // TLS.
  QUARN_RETURN_IF_ERROR(gauge(&TLSCertificateExpiry, "tls_cert_expiry", "seconds",
                              "Expiry of the TLS server certificate as a Unix timestamp in seconds. Alert when it "
                              "approaches time()."));
  return Error();
}

// Looks the series up once, so that a connection can update them through pointers without
// resolving labels each time.
ConnSeries Metrics::ConnSeriesOf(std::string_view io) {
  ConnSeries s;
  s.total = ConnTotal->With({io});
  s.duration = ConnDuration->With({io});
  // The byte series do not depend on `io`: a call for "in" and one for "out" get the same pair.
  s.read_n = ConnBytes->With({"recv"});
  s.write_n = ConnBytes->With({"send"});
  s.open = ConnOpen->With({io});
  // The pointers above lead into the registry. Holding a share of it keeps them valid when a
  // connection closes after its Metrics is gone.
  s.owner = registry_;
  return s;
}

// Takes one reading of the process and spreads it over the gauges, so the runtime figures of an
// exposition belong together. Set overwrites, so sampling twice in a row does no harm.
void Metrics::Sample() {
  const ProcessStats s = SampleProcess();
  cpuTimeTotal_->With({})->Set(s.cpu_total_seconds);
  cpuTimeUser_->With({})->Set(s.cpu_user_seconds);
  cpuTimeIdle_->With({})->Set(s.cpu_idle_seconds);
  gcTimeTotal_->With({})->Set(s.gc_total_seconds);
  gcTimePause_->With({})->Set(s.gc_pause_seconds);
  gcCycles_->With({})->Set(s.gc_cycles);
  memTotal_->With({})->Set(s.mem_total_bytes);
  memHeap_->With({})->Set(s.mem_heap_bytes);
  memHeapObjects_->With({})->Set(s.mem_heap_objects);
  memStack_->With({})->Set(s.mem_stack_bytes);
  // The family runtime_threads means threads that can run at the same time, hence the usable
  // processors and not the thread count, which goes to runtime_tasks on the next line.
  threads_->With({})->Set(s.usable_cpus);
  tasks_->With({})->Set(s.threads);
  mutexWaitTime_->With({})->Set(s.lock_wait_seconds);

  // Brings the byte counts of connections still open up to date and counts out those whose socket
  // has vanished without a Close. Skipping it would leave long-lived connections' traffic missing
  // from the text.
  conn_sets_->Sample();
}

// The whole text is built before `write` is called, and `write` is called exactly once. Its error
// is passed on unchanged; on success the result is the length of the text, without asking how much
// `write` really delivered.
Result<int64_t> Metrics::WriteTo(const std::function<Error(std::string_view)>& write) {
  std::string text = Expose(ExpositionFormat::kOpenMetrics);
  QUARN_RETURN_IF_ERROR(write(text));
  return static_cast<int64_t>(text.size());
}

// Sampling has to come before rendering, or the text would carry the figures of the previous
// exposition, and zeros the first time.
std::string Metrics::Expose(ExpositionFormat format) {
  Sample();
  return registry_->Expose(format);
}

}  // namespace quarn::metrics
