// Pipe carries the bytes of one message body between an I/O thread, which
// never blocks, and a caller thread (a handler or a client caller), which
// may. The blocking side waits for data or for room; the I/O side is told
// through callbacks when the blocking side has made progress, so it can
// resume reading from the network or return flow-control credit.
#ifndef QUARN_INTERNAL_HTTP_PIPE_H_
#define QUARN_INTERNAL_HTTP_PIPE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace quarn::http {

class Pipe {
 public:
  explicit Pipe(size_t capacity) : capacity_(capacity) {}
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Called (without the pipe's lock) when a blocking Read consumed bytes and
  // no earlier notice is pending; the I/O side collects them with
  // TakeConsumed. Set before the pipe is shared.
  void set_on_consumed(std::function<void()> fn) { on_consumed_ = std::move(fn); }
  // Called when data or the end arrives while the I/O side waits (TryRead
  // found nothing).
  void set_on_readable(std::function<void()> fn) { on_readable_ = std::move(fn); }

  // Blocking producer: waits while the pipe holds `capacity` bytes or more.
  // Fails once the reader has gone (CloseRead) or the pipe was closed.
  Error Write(std::string_view data);
  // Non-blocking producer for the I/O side; the caller does its own flow
  // control by looking at buffered(). False when the bytes were dropped
  // because the reader gave up or the pipe was closed, so the caller can
  // return their flow-control credit at once.
  bool Push(std::string_view data);
  // The producer's end: end of data (empty error) or a failure that the
  // reader sees after the buffered bytes. The first close wins.
  void Close(Error err = Error());

  // Blocking consumer: the number of bytes read, 0 at the end of data, or
  // the error the producer closed with.
  Result<size_t> Read(char* buf, size_t n);
  // Non-blocking consumer: copies what is there. When nothing is and the
  // producer has closed, sets *done (and *err to its error, if any).
  size_t TryRead(char* buf, size_t n, bool* done, Error* err);
  // The reader gives up: buffered data is dropped and later writes fail.
  void CloseRead(Error err);

  // Bytes consumed by blocking reads since the last call.
  size_t TakeConsumed();
  size_t buffered() const;
  bool closed() const;

 private:
  const size_t capacity_;
  std::function<void()> on_consumed_;
  std::function<void()> on_readable_;
  mutable Mutex mu_;
  CondVar cv_;
  std::string buf_ GUARDED_BY(mu_);
  size_t off_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  Error close_err_ GUARDED_BY(mu_);
  bool read_closed_ GUARDED_BY(mu_) = false;
  Error read_err_ GUARDED_BY(mu_);
  bool io_waiting_ GUARDED_BY(mu_) = false;
  size_t consumed_ GUARDED_BY(mu_) = 0;
  bool consumed_notified_ GUARDED_BY(mu_) = false;
};

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_PIPE_H_
