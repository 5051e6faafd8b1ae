// Server is the HTTPS listener of the engine: TLS 1.3 (HTTP/2 by ALPN "h2",
// else HTTP/1.1) on a small set of event loops, one thread each. Handlers
// are synchronous and may block (locks, file sync, calls to other nodes): a
// handler runs on the loop's thread right after the event that completed
// its request, and when it has not returned within `handler_handoff` a
// monitor gives the loop to a new thread, so a blocked handler keeps only
// its own thread and never holds up other requests for longer than that.
//
//   ServerConfig cfg;
//   cfg.tls = public_tls;                 // requests a client certificate
//   cfg.select_tls = [&](std::string_view name) { ... internal_tls ... };
//   cfg.handler = [](Request& req, ResponseWriter& w) { ... };
//   auto srv = Server::New(std::move(cfg));
//   (*srv)->Serve(listener);              // until Shutdown or Close
//
// A Request lives for one handler call; the handler must not keep it.
#ifndef QUARN_INTERNAL_HTTP_SERVER_H_
#define QUARN_INTERNAL_HTTP_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/http/header.h"
#include "internal/http/tls.h"

namespace quarn::http {

class Exchange;

// The error a handler sees when a body read runs past its limit.
extern const Error kErrBodyTooLarge;
// The error of reads and writes on a request whose client went away or
// whose stream was reset.
extern const Error kErrConnectionClosed;
// Shutdown's result when the bound passed and connections were closed.
extern const Error kErrShutdownTimeout;
// Serve's result after Shutdown or Close.
extern const Error kErrServerClosed;

class Request {
 public:
  const std::string& method() const;
  // The request target as sent ("/v1/kms/x?a=b"), its path and its query
  // (without the '?').
  const std::string& target() const;
  const std::string& path() const;
  const std::string& query() const;
  const std::string& host() const;  // Host header, or :authority on HTTP/2
  int proto_major() const;          // 1 or 2
  // The header lines as sent (HTTP/2 pseudo-headers excluded).
  const Header& header() const;
  // The declared body length, -1 when unknown (chunked, or HTTP/2 without
  // content-length).
  int64_t content_length() const;

  // Reads body bytes: 0 at the end, an error on a broken connection, a
  // reset stream, or once more than the limit would be read.
  Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the body (bounded by the limit).
  Result<std::string> ReadAll();
  // The body limit: a negative value is none.
  void SetBodyLimit(int64_t limit);

  // Ends when the client goes away, the stream is reset, the server is
  // forced closed or the request's deadline passes.
  const Context& context() const;
  // Replaces the request's context (the route's time-out); the engine's
  // context stays linked as the parent.
  void set_context(Context ctx);

  // Sets the request's deadline, `d` from now (0 or less: none). When it
  // passes, the request's stream (HTTP/2) or connection (HTTP/1.1) is
  // reset; other streams of the same connection carry on.
  Error SetTimeout(Duration d);

  const std::string& remote_address() const;  // "ip:port", IPv6 in brackets
  const TlsState& tls() const;

 private:
  friend class Exchange;
  explicit Request(Exchange* ex) : ex_(ex) {}
  Exchange* ex_;
  int64_t limit_ = -1;
  int64_t read_ = 0;
};

class ResponseWriter {
 public:
  // The response header lines; changes after WriteHeader (or the first
  // Write) have no effect.
  Header& header();
  // Sets the status and makes the header lines final, once; later calls
  // are ignored. They are sent with the first body bytes that leave (a
  // Flush, or more than a small buffer written) or when the handler
  // returns, so a small reply goes out whole and with its length.
  void WriteHeader(int status);
  // Writes body bytes, waiting while the client does not take them (flow
  // control). Implies WriteHeader(200) when needed.
  Error Write(std::string_view data);
  // Sends the header and what has been written so far (long streams, or a
  // stream the client should see open before its first bytes).
  Error Flush();
  // Ends the response as failed: the stream is reset (HTTP/2) or the
  // connection dropped without a final chunk (HTTP/1.1), so the client
  // never sees it as complete. Later writes fail.
  void Abort();
  bool header_written() const;

 private:
  friend class Exchange;
  explicit ResponseWriter(Exchange* ex) : ex_(ex) {}
  Exchange* ex_;
};

using Handler = std::function<void(Request& req, ResponseWriter& w)>;

struct ServerConfig {
  // The listener's configuration; `select_tls` may switch a connection to
  // another one by the server name the client sent.
  std::shared_ptr<ServerTlsContext> tls;
  TlsSelector select_tls;
  Handler handler;
  // A handler runs on the I/O thread that read its request. One that has
  // not returned after `handler_handoff` keeps that thread, and the event
  // loop moves on to another thread, so a handler that blocks holds up the
  // other requests of its loop for no longer than this. Zero or negative:
  // every handler runs on the worker pool instead.
  Duration handler_handoff = Duration::Milliseconds(2);
  // The parent of every request's context.
  Context base_context;
  // Called with the socket of each accepted connection before its TLS
  // handshake. The connection holds what it returns and releases it just
  // before its socket closes, so that a counter can read the socket's own
  // figures to the end (the connection metrics).
  std::function<std::shared_ptr<void>(int fd)> on_connection;

  Duration read_header_timeout = Duration::Seconds(5);  // TLS handshake and request header
  Duration idle_timeout = Duration::Seconds(90);        // keep-alive with no request open
  size_t max_header_bytes = 1 << 20;
  uint32_t max_concurrent_streams = 250;  // per HTTP/2 connection
  int io_threads = 0;                     // event loops; 0: one per two processors
  // Worker pool, when handler_handoff is off; never more than the
  // process's handler thread limit (SetHandlerThreadLimit).
  size_t max_workers = 10000;
  // The engine's own error log (failed handshakes, protocol errors), one
  // message per call. Empty: each message is one INFO record of the
  // process-wide logger.
  std::function<void(std::string_view message)> error_log;
};

// The most threads that the servers of this process give to handlers that
// block, on top of the event loops' own threads: a loop whose handler
// blocks moves on to a new thread only while fewer exist; past the limit
// handlers queue until a blocked one returns. Zero restores the default,
// four per processor.
void SetHandlerThreadLimit(size_t n);
size_t HandlerThreadLimit();

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(ServerConfig config);
  ~Server();  // Close() and waits for every thread

  // Opens a TCP listener on "host:port" (port 0 picks one).
  Error Listen(const std::string& address);
  // The listener's address, "ip:port"; valid after Listen.
  std::string address() const;
  // Serves until Shutdown or Close; returns kErrServerClosed then.
  Error Serve();

  // Stops accepting, lets open requests finish (HTTP/2 GOAWAY, HTTP/1.1
  // keep-alive ends) and closes idle connections; after `timeout` (negative:
  // none) closes the rest and returns kErrShutdownTimeout.
  Error Shutdown(Duration timeout);
  // Closes the listener and every connection at once; requests in flight
  // see their context cancelled.
  Error Close();

  size_t open_connections() const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_SERVER_H_
