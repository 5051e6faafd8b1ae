// The route table of a server: every path of the HTTPS API with its
// method, time-out, body limit and certificate rule, and the probes that
// answer without a client certificate (version, liveness, readiness,
// metrics).
#ifndef QUARN_ROUTES_H_
#define QUARN_ROUTES_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/api/route.h"
#include "internal/http/server.h"

namespace quarn {

class Server;

// Routes requests by path: exact paths, and prefixes that match the paths
// below them. A path that nothing matches gets a plain-text 404.
class Router {
 public:
  using Handler = std::function<void(http::Request& r, http::ResponseWriter& w)>;

  void Handle(std::string path, Handler h);
  // Serves every path that begins with `prefix` (which ends in '/').
  void HandlePrefix(std::string prefix, Handler h);
  void ServeHTTP(http::Request& r, http::ResponseWriter& w) const;

 private:
  std::unordered_map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
};

// An HTTP handler that serves `route`.
Router::Handler serveRoute(api::Route route);

// The request-counting layers of the client routes and of the node-to-node
// routes: each counts the requests of `route` under `label` (status, body
// sizes, bytes, duration, cancellations and time-outs).
Router::Handler countRequests(Server& srv, std::string label, api::Route route);
Router::Handler countRPCRequests(api::Route route, Server& srv, std::string label);

// Registers every route of `srv` on `router`.
void registerRoutes(Router& router, Server& srv);

}  // namespace quarn

#endif  // QUARN_ROUTES_H_
