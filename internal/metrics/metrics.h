// Metrics holds every metric family of the server and writes them out in
// the OpenMetrics text format. Families are exposed without a prefix, the
// unit appended to the name when there is one ("http" in bytes is
// "http_bytes").
//
//   auto m = metrics::Metrics::New();
//   (*m)->RPCReqTotal->With({"send", "/v1/rpc/vote", "200"})->Add(1);
//   (*m)->WriteTo([&](std::string_view s) { return w.Write(s); });
//
// Label values, in the order of each family's labels:
//   io      "in"/"out" for connections, "recv"/"send" for bytes and RPCs
//   api     the route group ("/v1/kms", "/v1/db") or the RPC path
//   status  the decimal HTTP status; for RPCs also "error"; for elections
//           "won" or "lost"
#ifndef QUARN_INTERNAL_METRICS_METRICS_H_
#define QUARN_INTERNAL_METRICS_METRICS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/metrics/conn.h"
#include "internal/metrics/registry.h"

namespace quarn::metrics {

// The media type of the exposition.
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

class Metrics {
 public:
  // Registers every family, in order: runtime, network, HTTP, RPC,
  // consensus, TLS. The first registration error is returned.
  static Result<std::unique_ptr<Metrics>> New();

  // Network connections (io).
  CounterVec* ConnTotal = nullptr;       // net_conn
  CounterVec* ConnBytes = nullptr;       // net_conn_bytes
  HistogramVec* ConnDuration = nullptr;  // net_conn_duration
  GaugeVec* ConnOpen = nullptr;          // net_conn_open
  // Client requests (api[, status]).
  CounterVec* ReqBytes = nullptr;        // http_bytes {io, api}
  CounterVec* ReqTotal = nullptr;        // http_request {api, status}
  GaugeVec* ReqInFlight = nullptr;       // http_request_inflight {api}
  HistogramVec* ReqDuration = nullptr;   // http_request_duration_seconds {api}
  HistogramVec* ReqSizes = nullptr;      // http_request_size_bytes {api}
  HistogramVec* RespSizes = nullptr;     // http_response_size_bytes {api}
  CounterVec* ReqCanceled = nullptr;     // http_request_canceled {api}
  CounterVec* ReqTimeout = nullptr;      // http_request_timeout {api}
  // Node-to-node requests (io, api[, status]).
  CounterVec* RPCReqBytes = nullptr;       // rpc_http_bytes
  CounterVec* RPCReqTotal = nullptr;       // rpc_http_request {io, api, status}
  HistogramVec* RPCReqDuration = nullptr;  // rpc_http_request_duration_seconds
  HistogramVec* RPCReqSizes = nullptr;     // rpc_http_request_size_bytes
  HistogramVec* RPCRespSizes = nullptr;    // rpc_http_response_size_bytes
  CounterVec* RPCReqCanceled = nullptr;    // rpc_http_request_canceled
  CounterVec* RPCReqTimeout = nullptr;     // rpc_http_request_timeout
  // Consensus.
  CounterVec* ConsHeartbeats = nullptr;        // consens_heartbeats {io}
  CounterVec* ConsElections = nullptr;         // consens_elections {status}
  CounterVec* ConsLeaderStepdown = nullptr;    // consens_leader_stepdown
  GaugeVec* ConsLeaderlessDuration = nullptr;  // consens_leaderless_duration_seconds
  // TLS.
  GaugeVec* TLSCertificateExpiry = nullptr;  // tls_cert_expiry_seconds

  // Samples the process figures into the runtime gauges and the open
  // connections' byte counts, then writes the whole registry through
  // `write` in the OpenMetrics text format; the number of bytes written.
  Result<int64_t> WriteTo(const std::function<Error(std::string_view)>& write);
  // The same into a string, in either format.
  std::string Expose(ExpositionFormat format = ExpositionFormat::kOpenMetrics);

  // The connection series of one direction ("in" or "out"); they keep the
  // families alive, so a connection may outlive the Metrics.
  ConnSeries ConnSeriesOf(std::string_view io);

  // The connection sets sampled before every exposition (the Listener and
  // Dialer register theirs).
  const std::shared_ptr<ConnSets>& conn_sets() const { return conn_sets_; }

  const Registry& registry() const { return *registry_; }

 private:
  Metrics() = default;
  Error Register();
  void Sample();

  // Runtime figures, set before every exposition.
  InfoVec* info_ = nullptr;
  GaugeVec* cpuTimeTotal_ = nullptr;
  GaugeVec* cpuTimeUser_ = nullptr;
  GaugeVec* cpuTimeIdle_ = nullptr;
  GaugeVec* gcTimeTotal_ = nullptr;
  GaugeVec* gcTimePause_ = nullptr;
  GaugeVec* gcCycles_ = nullptr;
  GaugeVec* memTotal_ = nullptr;
  GaugeVec* memHeap_ = nullptr;
  GaugeVec* memHeapObjects_ = nullptr;
  GaugeVec* memStack_ = nullptr;
  GaugeVec* threads_ = nullptr;
  GaugeVec* tasks_ = nullptr;
  GaugeVec* mutexWaitTime_ = nullptr;

  // Shared with the connections' series, which may outlive the Metrics.
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  std::shared_ptr<ConnSets> conn_sets_ = std::make_shared<ConnSets>();
};

}  // namespace quarn::metrics

#endif  // QUARN_INTERNAL_METRICS_METRICS_H_
