/*
 * Builds the server's route table and answers the small probe requests itself. A registration
 * wraps a handler in an api::Route, which carries method, time-out, body limit and certificate
 * rule, and gives it to the Router either bare or inside a layer that counts it in the metrics.
 * Handler objects are held by shared_ptr in the closures, so they live as long as the table. The
 * closures also hold plain references to the Server, which must outlive the router. Registration
 * changes the router's tables without a lock while ServeHTTP reads them, so it has to end before
 * requests are served.
 */
#include "routes.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include "internal/api/request.h"
#include "internal/cluster/client.h"
#include "internal/cluster/state.h"
#include "internal/log/logger.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/wrappers.h"
#include "internal/sys/buildinfo.h"
#include "kms/error.h"
#include "kms/protobuf/response.pb.h"
#include "db_route.h"
#include "kms_handler.h"
#include "log_route.h"
#include "pprof_route.h"
#include "query_param.h"
#include "rpc_handler.h"
#include "server.h"

namespace quarn {

namespace {

constexpr Duration kProbeTimeout = Duration::Seconds(10);
constexpr Duration kMetricsTimeout = Duration::Seconds(15);
constexpr Duration kKMSTimeout = Duration::Seconds(30);
constexpr Duration kRPCTimeout = Duration::Seconds(15);
constexpr Duration kNoTimeout = Duration::Nanoseconds(-1);
constexpr int64_t kKMSMaxBody = 1000000;
// Used by the status route alone; the other peer routes take their limits from the cluster
// package, or 0 for restart.
constexpr int64_t kRPCMaxBody = 1000000;
constexpr int64_t kLogMaxBody = 1024;

// Gathers the settings of one route so that a registration fits in one expression.
// `cancel_on_timeout` stays false for every route but the KMS one.
api::Route route(std::string method, Duration timeout, int64_t max_body, bool allow_without_cert,
                 api::HandlerFunc::Func fn, bool cancel_on_timeout = false) {
  api::Route r;
  r.method = std::move(method);
  r.timeout = timeout;
  r.cancel_on_timeout = cancel_on_timeout;
  r.max_body = max_body;
  r.allow_without_cert = allow_without_cert;
  r.handler = api::HandlerFunc::New(std::move(fn));
  return r;
}

// The version probe.
void serveVersion(api::Request& req) {
  // The failure comes back through `err`, not through the returned reference, so `err` is checked
  // before `info` is read. The caller gets a fixed text and the cause goes to the log.
  Error err;
  const sys::BinaryInfo& info = sys::ReadBinaryInfo(&err);
  if (err) {
    log::Errorf("failed to read server version: %v", err);
    (void)req.FailText(500, "failed to read server version");
    return;
  }
  zorva::kms::VersionResponse out;
  out.set_version(info.Version);
  out.set_commit(info.CommitID);
  // Taken from the request, so the answer names the host as the client addressed it.
  out.set_host(req.http().host());
  out.set_fips140(info.FIPS140);
  (void)req.ReplyMessage(200, &out);
}

// Touches no server state and takes no lock, so it still answers while the cluster has no leader.
// The no-cache header keeps a cache from replaying an old answer without asking again.
void serveLive(api::Request& req) {
  req.response().header().Set("Cache-Control", "no-cache");
  (void)req.Reply(200, {});
}

// Without the `write` parameter the answer is 200 whatever the cluster looks like. With it, writes
// must be possible: three members, a quorum of 2 and a known leader give 200, while the same
// cluster with leader_id -1 gives 503.
void serveReady(Server& srv, api::Request& req) {
  bool ready = true;
  if (QueryParam(req.query(), "write").has_value()) {
    cluster::State& state = srv.state();
    cluster::StateReadLock l(&state.lock());
    // Node ids begin at 0, so only a negative id means that no leader is known. The size is that
    // of the membership, not the number of nodes that respond at the moment.
    ready = state.leader_id >= 0 && static_cast<int64_t>(state.cluster.size()) >= state.min_write_quorum;
  }
  req.response().header().Set("Cache-Control", "no-cache");
  (void)req.Reply(ready ? 200 : 503, {});
}

void serveMetrics(Server& srv, api::Request& req) {
  Time last_heartbeat, started_at;
  int64_t leader = -1;
  {
    // The values are copied inside this block so that the read lock is released before anything is
    // written; a slow client would otherwise hold up the writers of the state.
    cluster::State& state = srv.state();
    cluster::StateReadLock l(&state.lock());
    last_heartbeat = state.LastHeartbeat();
    started_at = state.StartedAt();
    leader = state.leader_id;
  }
  double leaderless = 0;
  // Stays 0 while a leader is known or before the server has started. Otherwise the time runs from
  // the last heartbeat, or from the start if none has come: started at 12:00:00 and scraped at
  // 12:00:20 it is 20 seconds, but 5 if a heartbeat arrived at 12:00:15.
  if (leader < 0 && !started_at.IsZero()) {
    const Time since = last_heartbeat.IsZero() ? started_at : last_heartbeat;
    leaderless = Time::Now().Sub(since).seconds();
  }
  metrics::Metrics* m = srv.metrics();
  req.response().header().Set("Content-Type", metrics::kOpenMetricsContentType);
  req.response().WriteHeader(200);
  // Without metrics the body is just the end marker that OpenMetrics demands, so a scraper reads a
  // valid, empty exposition.
  if (m == nullptr) {
    (void)req.response().Write("# EOF\n");
    return;
  }
  // This gauge is computed at scrape time, so it must be set before WriteTo; set afterwards, each
  // scrape would show the value of the one before.
  m->ConsLeaderlessDuration->With({})->Set(leaderless);
  (void)m->WriteTo([&req](std::string_view chunk) { return req.response().Write(chunk); });
}

// POST "/v1/debug/restart": the server never restarts its own process.
void serveRestart(Server& srv, api::Request& req) {
  // Checked first, so that callers other than the administrator get the access error and not the
  // 501.
  if (req.identity != srv.admin()) {
    (void)req.Error(kms::kErrAccessDenied);
    return;
  }
  (void)req.FailText(501, "restarting the server process not supported on linux");
}

// Seconds, rounded to the millisecond.
double roundedSeconds(std::chrono::steady_clock::duration d) {
  // Rounds to the nearest millisecond, ties going to the even one: 12.3 ms gives 0.012, 12.5 ms
  // also gives 0.012, and 0.4 ms gives 0.
  return static_cast<double>(std::chrono::round<std::chrono::milliseconds>(d).count()) / 1000.0;
}

// The series of one label, resolved once; the status counters by status.
struct RequestSeries {
  metrics::Gauge* in_flight = nullptr;  // none for the peer routes
  // From here on the pointers must be set before countedRoute gets the struct, since it uses them
  // without a null check. They belong to the server's metrics, which must outlive the handlers.
  metrics::Histogram* req_size = nullptr;
  metrics::Histogram* resp_size = nullptr;
  metrics::Histogram* duration = nullptr;
  metrics::Counter* recv = nullptr;
  metrics::Counter* send = nullptr;
  metrics::Counter* canceled = nullptr;
  metrics::Counter* timed_out = nullptr;
};

// The request counters of one label by status, resolved on first use, so
// that a request costs no label lookup.
class StatusCounters {
 public:
  using Resolve = std::function<metrics::Counter*(const std::string& status)>;
  explicit StatusCounters(Resolve resolve) : resolve_(std::move(resolve)) {}

  // Runs concurrently without a lock. Two requests that find the same slot empty both resolve and
  // both store, which relies on the resolver returning the same counter for the same status.
  metrics::Counter* Get(uint32_t status) {
    if (status == 0) status = 200;  // nothing written: the engine sends 200
    // Keeps the index inside the array: 599 is the last cached status, and 600 or more is resolved
    // anew each time.
    if (status >= kSlots) return resolve_(std::to_string(status));
    // Pairs with the release store below, so that a thread that sees the pointer also sees the
    // counter it points to fully built.
    metrics::Counter* c = slots_[status].load(std::memory_order_acquire);
    if (c == nullptr) {
      c = resolve_(std::to_string(status));
      slots_[status].store(c, std::memory_order_release);
    }
    return c;
  }

 private:
  static constexpr uint32_t kSlots = 600;
  Resolve resolve_;
  // Indexed by the status itself and empty at first, null meaning not yet resolved. The atomics
  // make the class impossible to copy, which is why the handlers share it by pointer.
  std::array<std::atomic<metrics::Counter*>, kSlots> slots_{};
};

// A context that is not done ended normally and counts nowhere. One that is done counts once,
// either as timed out or, for any other cause, as canceled.
void countEnd(const Context& ctx, metrics::Counter* canceled, metrics::Counter* timed_out) {
  if (!ctx.Done()) return;
  if (Is(ctx.Err(), kErrDeadlineExceeded)) {
    timed_out->Add(1);
  } else {
    canceled->Add(1);
  }
}

// Serves `route` and counts each request into the series: in flight (where
// the series has the gauge), by status, its sizes, its duration and how it
// ended.
Router::Handler countedRoute(std::shared_ptr<const api::Route> route, std::shared_ptr<StatusCounters> by_status,
                             RequestSeries s) {
  // The closure owns its share of the route and of the counters, so copies of the handler feed the
  // same series.
  return [by_status, route, s](http::Request& req, http::ResponseWriter& w) {
    metrics::ResponseWriter counted(w);
    metrics::ReadCounter body(req);
    // Raised here and lowered after Serve; a return added in between would leave the gauge too
    // high for good.
    if (s.in_flight != nullptr) s.in_flight->Add(1);
    // The context as the layer received it: the route puts its own time-out
    // context in its place and cancels that one on its way out.
    const Context received = req.context();
    // A steady clock, so that a change of the system time cannot distort the duration.
    const auto start = std::chrono::steady_clock::now();
    route->Serve(counted, body, req);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (s.in_flight != nullptr) s.in_flight->Add(-1);
    // Read only after Serve, when the status the route wrote is known.
    by_status->Get(counted.Status())->Add(1);
    s.req_size->Observe(static_cast<double>(body.N));
    s.recv->Add(static_cast<double>(body.N));
    s.duration->Observe(roundedSeconds(elapsed));
    s.resp_size->Observe(static_cast<double>(counted.N));
    s.send->Add(static_cast<double>(counted.N));
    countEnd(received, s.canceled, s.timed_out);
  };
}

}  // namespace

// Looks up the series of `label` once, at registration, so that a request only follows pointers.
// Label values are positional, so their order here must match the order in which the metric
// declares its labels.
Router::Handler countRequests(Server& srv, std::string label, api::Route r) {
  auto route = std::make_shared<const api::Route>(std::move(r));
  metrics::Metrics* m = srv.metrics();
  // With metrics off the route is served bare. serveRoute takes its argument by value, so the
  // shared route is copied here.
  if (m == nullptr) return serveRoute(*route);
  RequestSeries s;
  s.in_flight = m->ReqInFlight->With({label});
  s.req_size = m->ReqSizes->With({label});
  s.resp_size = m->RespSizes->With({label});
  s.duration = m->ReqDuration->With({label});
  s.recv = m->ReqBytes->With({"recv", label});
  s.send = m->ReqBytes->With({"send", label});
  s.canceled = m->ReqCanceled->With({label});
  s.timed_out = m->ReqTimeout->With({label});
  auto by_status = std::make_shared<StatusCounters>(
      [m, label](const std::string& status) { return m->ReqTotal->With({label, status}); });
  return countedRoute(std::move(route), std::move(by_status), s);
}

// Does for the peer routes what countRequests does for the client routes, on the RPC metrics.
// in_flight stays null, which countedRoute allows. The first label value is the direction: "send"
// is used for the reply bytes alone, "recv" for the rest.
Router::Handler countRPCRequests(api::Route r, Server& srv, std::string label) {
  auto route = std::make_shared<const api::Route>(std::move(r));
  metrics::Metrics* m = srv.metrics();
  if (m == nullptr) return serveRoute(*route);
  RequestSeries s;
  s.req_size = m->RPCReqSizes->With({"recv", label});
  s.resp_size = m->RPCRespSizes->With({"recv", label});
  s.duration = m->RPCReqDuration->With({"recv", label});
  s.recv = m->RPCReqBytes->With({"recv", label});
  s.send = m->RPCReqBytes->With({"send", label});
  s.canceled = m->RPCReqCanceled->With({"recv", label});
  s.timed_out = m->RPCReqTimeout->With({"recv", label});
  auto by_status = std::make_shared<StatusCounters>(
      [m, label](const std::string& status) { return m->RPCReqTotal->With({"recv", label, status}); });
  return countedRoute(std::move(route), std::move(by_status), s);
}

namespace {

// These routes need a client certificate but are not counted. The restart and profiling routes
// take no body; the log route takes a small one.
void registerDebugRoutes(Router& router, Server& srv) {
  router.Handle("/v1/debug/restart",
                serveRoute(route("POST", kProbeTimeout, 0, false,
                                 [&srv](api::Request& r) { serveRestart(srv, r); })));
  auto pprof = std::make_shared<pprofHandler>(srv);
  router.Handle("/v1/debug/pprof", serveRoute(route("", kNoTimeout, 0, false,
                                                    [pprof](api::Request& r) { pprof->ServeAPI(r); })));
  auto logs = std::make_shared<logHandler>(srv);
  router.Handle("/v1/debug/log", serveRoute(route("", kNoTimeout, kLogMaxBody, false,
                                                  [logs](api::Request& r) { logs->ServeAPI(r); })));
}

// The probes admit callers without a certificate and are not counted, so regular polling does not
// show up in the request metrics.
void registerHealthRoutes(Router& router, Server& srv) {
  router.Handle("/v1/health/live", serveRoute(route("GET", kProbeTimeout, 0, true, serveLive)));
  router.Handle("/v1/health/ready",
                serveRoute(route("GET", kProbeTimeout, 0, true,
                                 [&srv](api::Request& r) { serveReady(srv, r); })));
  router.Handle("/v1/health/metrics",
                serveRoute(route("GET", kMetricsTimeout, 0, true,
                                 [&srv](api::Request& r) { serveMetrics(srv, r); })));
}

void registerKMSRoutes(Router& router, Server& srv) {
  auto handler = std::make_shared<KMSHandler>(srv.commandEnv(), &srv.clusterEnv());
  // The database is looked up for each request and not once at registration, so the answer follows
  // a database that was replaced meanwhile.
  auto serve = [handler, &srv](api::Request& r) {
    // Only a restore that could not reopen any database leaves none.
    if (srv.database() == nullptr) {
      (void)r.FailText(503, "database is not available");
      return;
    }
    handler->Handle(r);
  };
  // One handler serves the bare path and everything below it, so both feed the single label
  // "/v1/kms" and a path chosen by a client never creates a series. "/v1/kms/x" matches the
  // prefix, whereas "/v1/kmsx" matches neither and gets the 404.
  Router::Handler h = countRequests(
      srv, "/v1/kms", route("POST", kKMSTimeout, kKMSMaxBody, false, serve, /*cancel_on_timeout=*/true));
  router.Handle("/v1/kms", h);
  router.HandlePrefix("/v1/kms/", h);
}

// Counted, unlike the debug routes, and registered without a fixed method; dbHandler receives the
// request whatever it is.
void registerDBRoutes(Router& router, Server& srv) {
  auto db = std::make_shared<dbHandler>(srv);
  router.Handle("/v1/db", countRequests(srv, "/v1/db", route("", kNoTimeout, -1, false,
                                                            [db](api::Request& r) { db->ServeAPI(r); })));
}

void registerRPCRoutes(Router& router, Server& srv) {
  // The peer check is a callback into the server, asked anew for each request.
  auto rpc = std::make_shared<rpcHandler>(srv.clusterEnv(),
                                          [&srv](const mtls::Identity& id) { return srv.isPeer(id); });
  // Turns a member function into a route handler that owns a share of `rpc`. The object is
  // dereferenced first because shared_ptr has no ->* operator.
  auto bind = [rpc](void (rpcHandler::*op)(api::Request&) const) {
    return [rpc, op](api::Request& r) { ((*rpc).*op)(r); };
  };
  // The path doubles as the metric label. Capturing by reference is fine since `add` is used only
  // within this function; what it registers holds its own copies.
  auto add = [&](std::string_view path, std::string method, int64_t max_body,
                 void (rpcHandler::*op)(api::Request&) const) {
    router.Handle(std::string(path), countRPCRequests(route(std::move(method), kRPCTimeout, max_body,
                                                           false, bind(op)),
                                                     srv, std::string(path)));
  };
  add(cluster::kPathForward, "POST", cluster::kMaxForwardBody, &rpcHandler::Forward);
  add(cluster::kPathVote, "POST", cluster::kMaxVoteBody, &rpcHandler::Vote);
  add(cluster::kPathReplicate, "POST", cluster::kMaxReplicateBody, &rpcHandler::Replicate);
  add(cluster::kPathStatus, "GET", kRPCMaxBody, &rpcHandler::Status);
  add(cluster::kPathRestart, "POST", 0, &rpcHandler::Restart);
}

}  // namespace

// Registering a path again replaces its earlier handler.
void Router::Handle(std::string path, Handler h) { exact_[std::move(path)] = std::move(h); }

// Prefixes are tried in the order of registration and the first match wins, so a longer prefix
// must be added before a shorter one that covers it.
void Router::HandlePrefix(std::string prefix, Handler h) {
  prefixes_.emplace_back(std::move(prefix), std::move(h));
}

// An exact path wins over any prefix. Nothing is modified here, so requests may run through the
// table at the same time.
void Router::ServeHTTP(http::Request& r, http::ResponseWriter& w) const {
  const std::string& path = r.path();
  auto it = exact_.find(path);
  if (it != exact_.end()) return it->second(r, w);
  for (const auto& [prefix, h] : prefixes_) {
    if (path.starts_with(prefix)) return h(r, w);
  }
  static constexpr std::string_view kNotFound = "404 page not found\n";
  // Headers have to be set before WriteHeader sends them. The nosniff option keeps a browser from
  // guessing another content type.
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Length", std::to_string(kNotFound.size()));
  w.WriteHeader(404);
  (void)w.Write(kNotFound);
}

// std::function copies its target, so the route sits behind a shared_ptr: a copied handler shares
// one constant route.
Router::Handler serveRoute(api::Route r) {
  auto shared = std::make_shared<const api::Route>(std::move(r));
  return [shared](http::Request& req, http::ResponseWriter& w) { shared->ServeHTTP(w, req); };
}

// The order of these calls does not matter, as the exact paths differ and only the KMS routes add
// a prefix.
void registerRoutes(Router& router, Server& srv) {
  router.Handle("/version", serveRoute(route("GET", kProbeTimeout, 0, true, serveVersion)));
  registerDebugRoutes(router, srv);
  registerHealthRoutes(router, srv);
  registerKMSRoutes(router, srv);
  registerDBRoutes(router, srv);
  registerRPCRoutes(router, srv);
}

}  // namespace quarn
