// Route is the settings of one HTTPS path of the server. Its ServeHTTP
// checks the transport (TLS and the caller's client certificate) and the
// method, applies the route's time-out and body limit, chooses the encoding
// of single-message replies and hands an api::Request to the handler. The
// framework keeps no state between requests.
//
//   api::Route route{
//       .method = "POST",
//       .timeout = Duration::Seconds(30),
//       .cancel_on_timeout = true,
//       .max_body = 1000000,
//       .handler = api::HandlerFunc::New([](api::Request& req) { ... }),
//   };
//   ... in the engine's handler: route.ServeHTTP(w, r);
#ifndef QUARN_INTERNAL_API_ROUTE_H_
#define QUARN_INTERNAL_API_ROUTE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "internal/api/request.h"
#include "internal/base/time.h"
#include "internal/http/server.h"
#include "internal/metrics/wrappers.h"

namespace quarn::api {

struct Route {
  // The one HTTP method the route accepts, compared exactly; empty accepts
  // every method (the handler then checks it).
  std::string method;
  // The route's time-out; zero or negative means none.
  Duration timeout;
  // Whether the request's context ends when the time-out passes; the
  // connection's deadline is then 100 ms later, so the handler can still
  // answer after its context ended.
  bool cancel_on_timeout = false;
  // The largest request body: negative is no limit, 0 no body at all.
  int64_t max_body = 0;
  // Whether a caller without a client certificate is served.
  bool allow_without_cert = false;
  std::shared_ptr<const Handler> handler;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
  // The same for a counting layer that wraps the route: `w` and `body`
  // record the status and the bytes written and read.
  void Serve(metrics::ResponseWriter& w, metrics::ReadCounter& body, http::Request& r) const;
};

// The extra time the connection's deadline leaves a handler after its
// context ended.
inline constexpr Duration kTimeoutGrace = Duration::Milliseconds(100);

}  // namespace quarn::api

#endif  // QUARN_INTERNAL_API_ROUTE_H_
