#include "routes.h"

#include <memory>

#include "internal/api/request.h"
#include "internal/cluster/client.h"
#include "internal/cluster/state.h"
#include "internal/log/logger.h"
#include "internal/sys/buildinfo.h"
#include "kms/error.h"
#include "kms/protobuf/response.pb.h"
#include "kms_handler.h"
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
constexpr int64_t kRPCMaxBody = 1000000;
constexpr int64_t kLogMaxBody = 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The query-unescaped form of a key; false when it is not well-formed.
bool unescapeQuery(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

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
  out.set_host(req.http().host());
  out.set_fips140(info.FIPS140);
  (void)req.ReplyMessage(200, &out);
}

void serveLive(api::Request& req) {
  req.response().header().Set("Cache-Control", "no-cache");
  (void)req.Reply(200, {});
}

void serveReady(Server& srv, api::Request& req) {
  bool ready = true;
  if (hasQueryParam(req.query(), "write")) {
    cluster::State& state = srv.state();
    cluster::StateReadLock l(&state.lock());
    ready = state.leader_id >= 0 && static_cast<int64_t>(state.cluster.size()) >= state.min_write_quorum;
  }
  req.response().header().Set("Cache-Control", "no-cache");
  (void)req.Reply(ready ? 200 : 503, {});
}

void serveMetrics(Server& srv, api::Request& req) {
  (void)srv;
  req.response().header().Set("Content-Type",
                              "application/openmetrics-text; version=1.0.0; charset=utf-8");
  req.response().WriteHeader(200);
  (void)req.response().Write("# EOF\n");
}

// POST "/v1/debug/restart": the server never restarts its own process.
void serveRestart(Server& srv, api::Request& req) {
  if (req.identity != srv.admin()) {
    (void)req.Error(kms::kErrAccessDenied);
    return;
  }
  (void)req.FailText(501, "restarting the server process not supported on linux");
}

void notImplemented(api::Request& req) { (void)req.FailText(501, "not implemented"); }

void registerDebugRoutes(Router& router, Server& srv) {
  router.Handle("/v1/debug/restart",
                serveRoute(route("POST", kProbeTimeout, 0, false,
                                 [&srv](api::Request& r) { serveRestart(srv, r); })));
  router.Handle("/v1/debug/pprof", serveRoute(route("", kNoTimeout, 0, false, notImplemented)));
  router.Handle("/v1/debug/log", serveRoute(route("", kNoTimeout, kLogMaxBody, false, notImplemented)));
}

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
  Router::Handler h = serveRoute(route(
      "POST", kKMSTimeout, kKMSMaxBody, false, [handler](api::Request& r) { handler->Handle(r); },
      /*cancel_on_timeout=*/true));
  router.Handle("/v1/kms", h);
  router.HandlePrefix("/v1/kms/", h);
}

void registerDBRoutes(Router& router, Server& srv) {
  (void)srv;
  router.Handle("/v1/db", serveRoute(route("", kNoTimeout, -1, false, notImplemented)));
}

void registerRPCRoutes(Router& router, Server& srv) {
  auto rpc = std::make_shared<rpcHandler>(srv.clusterEnv(),
                                          [&srv](const mtls::Identity& id) { return srv.isPeer(id); });
  auto bind = [rpc](void (rpcHandler::*op)(api::Request&) const) {
    return [rpc, op](api::Request& r) { ((*rpc).*op)(r); };
  };
  router.Handle(std::string(cluster::kPathForward),
                serveRoute(route("POST", kRPCTimeout, cluster::kMaxForwardBody, false,
                                 bind(&rpcHandler::Forward))));
  router.Handle(std::string(cluster::kPathVote),
                serveRoute(route("POST", kRPCTimeout, cluster::kMaxVoteBody, false,
                                 bind(&rpcHandler::Vote))));
  router.Handle(std::string(cluster::kPathReplicate),
                serveRoute(route("POST", kRPCTimeout, cluster::kMaxReplicateBody, false,
                                 bind(&rpcHandler::Replicate))));
  router.Handle(std::string(cluster::kPathStatus),
                serveRoute(route("GET", kRPCTimeout, kRPCMaxBody, false, bind(&rpcHandler::Status))));
  router.Handle(std::string(cluster::kPathRestart),
                serveRoute(route("POST", kRPCTimeout, 0, false, bind(&rpcHandler::Restart))));
}

}  // namespace

void Router::Handle(std::string path, Handler h) { exact_[std::move(path)] = std::move(h); }

void Router::HandlePrefix(std::string prefix, Handler h) {
  prefixes_.emplace_back(std::move(prefix), std::move(h));
}

void Router::ServeHTTP(http::Request& r, http::ResponseWriter& w) const {
  const std::string& path = r.path();
  auto it = exact_.find(path);
  if (it != exact_.end()) return it->second(r, w);
  for (const auto& [prefix, h] : prefixes_) {
    if (path.starts_with(prefix)) return h(r, w);
  }
  static constexpr std::string_view kNotFound = "404 page not found\n";
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Length", std::to_string(kNotFound.size()));
  w.WriteHeader(404);
  (void)w.Write(kNotFound);
}

Router::Handler serveRoute(api::Route r) {
  auto shared = std::make_shared<const api::Route>(std::move(r));
  return [shared](http::Request& req, http::ResponseWriter& w) { shared->ServeHTTP(w, req); };
}

bool hasQueryParam(std::string_view query, std::string_view name) {
  std::string key;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) continue;  // refused, as a strict parser does
    std::string_view k = part.substr(0, part.find('='));
    if (unescapeQuery(k, &key) && key == name) return true;
  }
  return false;
}

void registerRoutes(Router& router, Server& srv) {
  router.Handle("/version", serveRoute(route("GET", kProbeTimeout, 0, true, serveVersion)));
  registerDebugRoutes(router, srv);
  registerHealthRoutes(router, srv);
  registerKMSRoutes(router, srv);
  registerDBRoutes(router, srv);
  registerRPCRoutes(router, srv);
}

}  // namespace quarn
