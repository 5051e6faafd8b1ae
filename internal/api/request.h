// Request is one HTTPS request as a route handler sees it: the engine's
// request and response writer, the encoding that single-message replies
// use, and the caller's identity from its client certificate. Its methods
// read one Protocol Buffers request message and write replies and errors.
//
//   void ServeStatus(api::Request& req) {
//     zorva::kms::StatusRequest in;
//     if (Error err = req.ReadMessage(&in)) { (void)req.Error(err); return; }
//     ...
//     (void)req.ReplyMessage(200, &out);
//   }
//
// A Request lives for one call of Route::ServeHTTP; a handler must not
// keep it afterwards.
#ifndef QUARN_INTERNAL_API_REQUEST_H_
#define QUARN_INTERNAL_API_REQUEST_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/http/header.h"
#include "internal/http/server.h"
#include "internal/http/tls.h"
#include "internal/metrics/wrappers.h"
#include "mtls/identity.h"

namespace quarn::api {

// The encoding of single-message replies and of request messages.
enum Encoding : uint32_t {
  EncodingJSON = 1,    // the Protocol Buffers JSON mapping
  EncodingBinary = 2,  // Protocol Buffers binary
};

// The encoding that a request's headers ask for: binary when Content-Type
// is exactly "application/octet-stream" or when one Accept line (taken
// whole, not split at commas) accepts it, else JSON.
Encoding NegotiateEncoding(const http::Header& header);

class Request {
 public:
  // `response` and `body` count what the handler writes and reads; they
  // outlive the Request.
  Request(http::Request& http, metrics::ResponseWriter& response, metrics::ReadCounter& body);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The engine's request: every operation of the HTTP request. Read the
  // body through Read or ReadAll below, so that it is counted.
  http::Request& http() { return *http_; }
  const http::Request& http() const { return *http_; }
  // The HTTP response writer (the engine's writer behind a counter).
  metrics::ResponseWriter& response() { return *response_; }

  // Reads body bytes: 0 at the end, an error on a broken connection or
  // once more than the route's body limit would be read.
  Result<size_t> Read(char* buf, size_t n) { return body_->Read(buf, n); }
  // Reads the rest of the body (bounded by the route's body limit).
  Result<std::string> ReadAll() { return body_->ReadAll(); }

  const std::string& method() const { return http_->method(); }
  // The URL path, always with a leading '/' once the route hands it over.
  const std::string& path() const { return *path_; }
  const std::string& query() const { return http_->query(); }
  const http::Header& header() const { return http_->header(); }
  int64_t content_length() const { return http_->content_length(); }
  const Context& context() const { return http_->context(); }
  const std::string& remote_address() const { return http_->remote_address(); }
  const http::TlsState& tls() const { return http_->tls(); }

  // The negotiated encoding.
  Encoding content_type = EncodingJSON;
  // The caller's identity from its client certificate; zero when it sent
  // none on a route that allows that.
  mtls::Identity identity;
  // Empty when the route hands the request over; the KMS route fills it.
  std::string enclave;

  // Reads the whole body (its Content-Length must be known: else 411
  // "request content length is negative") and decodes it into `msg` in the
  // negotiated encoding; JSON refuses unknown fields.
  quarn::Error ReadMessage(google::protobuf::Message* msg);

  // Writes a raw body with its Content-Length and no Content-Type (a
  // handler that sends one sets the header before).
  quarn::Error Reply(int status, std::string_view body);
  // Writes one message in the negotiated encoding; nullptr sends an empty
  // body. A message that cannot be encoded becomes a 500 error reply.
  quarn::Error ReplyMessage(int status, const google::protobuf::Message* msg);
  // Replies with the status and the own message of the first API error in
  // `err`, or 500 and the whole text of `err` when it holds none.
  quarn::Error Error(const quarn::Error& err);
  // Replies with the status and a printf-style message.
  template <typename... Args>
  quarn::Error Failf(int status, std::string_view format, const Args&... args) {
    return FailText(status, quarn::Format(format, args...));
  }
  quarn::Error FailText(int status, std::string message);

  // Sets the deadline of the request's connection (the stream on HTTP/2),
  // `d` from now; zero or less does nothing. When it passes, the request is
  // reset and its context ends.
  quarn::Error SetTimeout(Duration d);
  // The deadline the last SetTimeout set, if any.
  std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }

 private:
  friend struct Route;

  http::Request* http_;
  metrics::ResponseWriter* response_;
  metrics::ReadCounter* body_;
  // The engine's path, or `fixed_path_` when it needed a leading '/'.
  const std::string* path_;
  std::string fixed_path_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// A route's handler.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeAPI(Request& req) const = 0;
};

// A function that is a Handler.
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<void(Request& req)>;

  explicit HandlerFunc(Func fn) : fn_(std::move(fn)) {}
  // A shared handler that calls `fn`.
  static std::shared_ptr<const Handler> New(Func fn) { return std::make_shared<HandlerFunc>(std::move(fn)); }

  void ServeAPI(Request& req) const override {
    if (fn_) fn_(req);
  }

 private:
  Func fn_;
};

}  // namespace quarn::api

#endif  // QUARN_INTERNAL_API_REQUEST_H_
