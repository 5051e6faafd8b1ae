// Client sends HTTPS requests over pooled connections: HTTP/2 (ALPN "h2",
// many requests multiplexed on one connection, ping health checks) with
// HTTP/1.1 as the fallback, TLS from ClientTlsConfig, proxies from a
// ProxyFunc (HTTP CONNECT) or connections from a caller's DialFunc, or TLS
// sessions that a caller's TlsDialFunc has already established.
// http:// URLs are sent as plain HTTP/1.1, straight to the host or, when
// the ProxyFunc names one, to a forward proxy in absolute form.
// Redirects are never followed: a 3xx reply is returned as it is.
//
//   auto client = Client::New(cfg);
//   ClientRequest req;
//   req.method = "POST";
//   req.url = "https://10.0.0.2:7373/v1/rpc/vote";
//   req.body = encoded;
//   auto resp = (*client)->Do(ctx, std::move(req));
//   ... (*resp)->status(), (*resp)->Read(...)
//
// A Client is safe for concurrent use. Responses hold what they need of the
// client, so they may outlive it.
#ifndef QUARN_INTERNAL_HTTP_CLIENT_H_
#define QUARN_INTERNAL_HTTP_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/http/dial.h"
#include "internal/http/header.h"
#include "internal/http/proxy.h"
#include "internal/http/tls.h"

namespace quarn::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute "https://host[:port]/path?query" (or "http://...")
  Header header;
  // The body: `body`, or when `body_source` is set, what it yields until it
  // returns 0 (read on the caller's thread while the request is sent).
  std::string body;
  std::function<Result<size_t>(char* buf, size_t n)> body_source;
  // The declared length of a `body_source` body; -1 when unknown (chunked
  // on HTTP/1.1).
  int64_t content_length = -1;
};

// A connection to the target whose TLS session a TlsDialFunc has already
// established and verified (the hook owns the handshake: server name, ALPN,
// trust and client certificate). `fd` carries the session's plaintext: a
// connected stream socket, typically one end of a socket pair that pumps it
// to the session (see ConnBridges); no byte of the server's may have been
// read from it. `tls` describes the session for responses' tls(); its
// `alpn` decides what the client speaks: HTTP/2 for "h2", HTTP/1.1
// otherwise. The client owns `fd` and closes it on every path.
struct TlsDialResult {
  OwnedFd fd;
  TlsState tls;
};

// Called like a DialFunc (once per new connection, on a client thread, with
// the request's context and the URL's host and port); an error fails the
// request as "dial host:port: <error>".
using TlsDialFunc =
    std::function<Result<TlsDialResult>(const Context& ctx, const std::string& host, uint16_t port)>;

class ClientExchange;
class ClientConn;

class ClientResponse {
 public:
  ~ClientResponse();  // Close()
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;

  int status() const;
  // The reason phrase as an HTTP/1.1 server sent it on its status line;
  // empty on HTTP/2, which has none.
  const std::string& reason() const;
  const Header& header() const;
  int64_t content_length() const;  // -1 when unknown
  int proto_major() const;         // 1 or 2
  const TlsState& tls() const;

  // Reads body bytes: 0 at the end; an error when the stream was reset, the
  // connection broke, the body ended short of its length, or the request's
  // context ended.
  Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the body; more than `limit` bytes is an error.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  // Releases the response; an unread body resets the stream (HTTP/2) or
  // closes the connection (HTTP/1.1).
  void Close();

 private:
  friend class Client;
  struct State;
  explicit ClientResponse(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

struct ClientConfig {
  ClientTlsConfig tls;
  bool http2 = true;  // offer "h2" first

  Duration connect_timeout = Duration::Seconds(30);
  Duration keep_alive = Duration::Seconds(30);  // TCP keep-alive period
  Duration tls_handshake_timeout = Duration::Seconds(10);
  Duration idle_conn_timeout = Duration::Seconds(90);
  size_t max_idle_per_host = 50;  // HTTP/1.1 connections kept per host
  size_t max_idle_total = 0;      // 0: no overall limit
  // Bound of one whole request, reading of the reply included (0: none;
  // the caller's context still applies).
  Duration timeout;

  // HTTP/2 health checks: a ping after `read_idle_timeout` without a frame
  // from the server (0: none), the connection closed when it is not
  // answered within `ping_timeout`, and closed when pending data cannot be
  // written for `write_timeout` (0: none).
  Duration read_idle_timeout;
  Duration ping_timeout = Duration::Seconds(15);
  Duration write_timeout;

  // Proxy selection (empty: direct). Use ProxyFromEnvironment() for the
  // environment's settings.
  ProxyFunc proxy;
  // Supplies connections instead of the built-in dialer and proxies.
  DialFunc dial;
  // Supplies the connections of https:// URLs with their TLS session
  // already established, instead of `dial` (or the built-in dialer) and the
  // client's own handshake; `tls` and the handshake time-out do not apply to
  // them, and they are pooled apart from connections the client made
  // itself. http:// URLs still go through `dial` or the built-in dialer.
  TlsDialFunc dial_tls;
  int io_threads = 1;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(ClientConfig config);
  ~Client();

  // Sends one request and returns when the reply's header has arrived.
  Result<std::unique_ptr<ClientResponse>> Do(const Context& ctx, ClientRequest req);
  // Closes the pooled connections that carry no request.
  void CloseIdleConnections();

  class Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_CLIENT_H_
