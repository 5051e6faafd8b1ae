// Conn is a blocking byte stream to a remote peer (a TCP socket, a TLS
// session over another Conn, or a tunnel through a proxy), the currency of
// the dialer and its proxies. Reads and writes block until they make
// progress, the stream ends, an error occurs or the deadline passes;
// SetDeadline and Close may be called from any thread and make a pending
// read or write return at once.
#ifndef QUARN_INTERNAL_HTTP_CONN_H_
#define QUARN_INTERNAL_HTTP_CONN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/eof.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace quarn::http {

// The end of a stream ("EOF") and its early end inside a read that needed
// more bytes ("unexpected EOF").
using ::quarn::kErrEOF;
using ::quarn::kErrUnexpectedEOF;
// A read or write that ran into the deadline.
extern const Error kErrIOTimeout;

class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Conn() = default;

  // Reads at least one byte into `buf`; kErrEOF at the end of the stream.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of `data`.
  virtual Error Write(std::span<const uint8_t> data) = 0;
  // Waits until a Read would not block (data, end of stream or error), or
  // the deadline passes.
  virtual Error WaitReadable() = 0;
  // Sets the read and write deadline; Clock::time_point() clears it.
  virtual void SetDeadline(Clock::time_point deadline) = 0;
  // Ends the stream; safe to call more than once and from any thread.
  virtual void Close() = 0;
  // The ALPN protocol of a TLS session ("" otherwise).
  virtual std::string NegotiatedProtocol() const { return ""; }
  // The socket under the stream.
  virtual int fd() const = 0;

  Error Write(std::string_view data) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
};

// Reads exactly buf.size() bytes: kErrEOF when the stream ends before the
// first byte, kErrUnexpectedEOF when it ends later.
Error ReadFull(Conn* conn, std::span<uint8_t> buf);

// A TCP connection on a socket that it owns.
class TCPConn final : public Conn {
 public:
  // Takes ownership of a connected socket.
  explicit TCPConn(int fd);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  using Conn::Write;
  Error Write(std::span<const uint8_t> data) override;
  Error WaitReadable() override;
  void SetDeadline(Clock::time_point deadline) override;
  void Close() override;
  int fd() const override { return fd_; }
  // Gives up the socket (the caller closes it); the connection is then
  // closed for this object.
  int Release();

 private:
  // Waits until the socket is ready for `events`; false with *err set on
  // deadline or close.
  bool WaitReady(short events, Error* err);

  const int fd_;
  const int wake_fd_;  // eventfd that interrupts a waiting poll
  std::atomic<int64_t> deadline_ns_{0};  // steady clock, 0 = none
  std::atomic<bool> closed_{false};
  bool released_ = false;
};

// Options of a direct TCP connection.
struct TCPDialOptions {
  Duration connect_timeout = Duration::Seconds(10);
  Duration keep_alive = Duration::Seconds(30);
};

// Connects to `address` (host:port), trying each resolved address in turn,
// bounded by the connect time-out and by `ctx`. Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused".
Result<std::unique_ptr<Conn>> DialConn(const Context& ctx, std::string_view address,
                                      const TCPDialOptions& options = TCPDialOptions());

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_CONN_H_
