/*
 * Runs the checks that come before a route's handler and hands it a prepared Request. Transport,
 * identity and method are checked first, then the context, body limit and deadline are set, and
 * the handler runs last. Each refusal writes its reply and returns, so the handler never sees a
 * refused request.
 */
#include "internal/api/route.h"

#include "internal/api/error.h"
#include "internal/base/context.h"
#include "internal/base/format.h"

namespace quarn::api {
namespace {

// Cancels the route's time-out context on every way out of ServeHTTP.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

void Route::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  metrics::ResponseWriter counted(w);
  metrics::ReadCounter body(r);
  Serve(counted, body, r);
}

void Route::Serve(metrics::ResponseWriter& w, metrics::ReadCounter& body, http::Request& r) const {
  Request req(r, w, body);
  req.content_type = NegotiateEncoding(r.header());

  const http::TlsState& tls = r.tls();
  if (tls.version.empty()) {
    (void)req.Error(kErrNotTLS);
    return;
  }
  req.identity = tls.peer_identity;
  // The method is checked only after this, so a caller without a certificate learns nothing about
  // it.
  if (req.identity.IsZero() && !allow_without_cert) {
    (void)req.Error(kErrCertRequired);
    return;
  }

  if (!method.empty() && r.method() != method) {
    w.header().Set("Allow", method);
    (void)req.FailText(405, Format("invalid HTTP method '%s' for route", r.method()));
    return;
  }

  Duration deadline = timeout;
  CancelOnExit on_exit;
  if (cancel_on_timeout && timeout.nanos() > 0) {
    auto [ctx, cancel] = Context::WithTimeout(r.context(), timeout);
    r.set_context(std::move(ctx));
    on_exit.cancel = std::move(cancel);
    deadline = timeout + kTimeoutGrace;
  }

  int64_t limit = max_body;
  const int64_t declared = r.content_length();
  // With a `max_body` of 1000 and a declared 10 the limit drops to 10. A negative `max_body` stays
  // as it is, and the block below is skipped.
  if (declared >= 0 && declared <= max_body) limit = declared;
  if (limit >= 0) {
    if (declared > limit) {
      (void)req.Error(kErrBodyExceedsLimit);
      return;
    }
    r.SetBodyLimit(limit);
  }

  if (Error err = req.SetTimeout(deadline)) {
    (void)req.Error(err);
    return;
  }

  if (!req.path_->empty() && req.path_->front() != '/') {
    req.fixed_path_ = "/" + *req.path_;
    // The pointer leads into the same Request, which stays valid because a Request cannot be
    // copied.
    req.path_ = &req.fixed_path_;
  }

  if (handler) handler->ServeAPI(req);
}

}  // namespace quarn::api
