// The HTTP client that the outside-key-manager backends talk through for
// one operation, reduced to what they use: one request at a time with the
// whole reply in memory, and closing the idle connections at the end. No
// redirect is ever followed: a 3xx reply comes back like any other status.
#ifndef QUARN_HSM_HTTP_CLIENT_H_
#define QUARN_HSM_HTTP_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hsm/endpoint.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::hsm {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  URL url;
  HeaderList headers;
  bool has_body = false;
  std::string body;  // may hold secrets: never logged or put into errors
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // code, a blank and the reason, as "404 Not Found"
  HeaderList headers;
  std::string body;

  // The first value of a header (name compared without regard to case).
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request; errors are transport failures (connection, TLS,
  // time-out), never an HTTP status.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
  virtual void CloseIdleConnections() = 0;
};

// The reason phrase of a status code ("" when unknown).
std::string_view StatusReason(int status);
// "404 Not Found".
std::string StatusText(int status);

// Closes a client's idle connections when the operation ends, on every way
// out.
class IdleCloser {
 public:
  explicit IdleCloser(HttpClient* c) : c_(c) {}
  ~IdleCloser() {
    if (c_ != nullptr) c_->CloseIdleConnections();
  }
  IdleCloser(const IdleCloser&) = delete;
  IdleCloser& operator=(const IdleCloser&) = delete;

 private:
  HttpClient* c_;
};

}  // namespace quarn::hsm

#endif  // QUARN_HSM_HTTP_CLIENT_H_
