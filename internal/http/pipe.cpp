/*
 * Moves body bytes through one string buffer, buf_, whose unread part starts at off_. Write pairs
 * with TryRead and Push with Read: the blocking half sleeps on cv_, while the I/O half is told of
 * progress through callbacks. The buffer and flags are guarded by mu_, and both callbacks run
 * after it is released, so they may call back into the pipe.
 */
#include "internal/http/pipe.h"

#include <algorithm>
#include <cstring>

#include "internal/base/secret.h"

namespace quarn::http {

namespace {

const Error kErrPipeClosed = Error::New("http: write on closed body");

// Bodies carry plaintexts and keys, so bytes leave the pipe's buffer wiped:
// on growth the old storage is wiped before it is freed, and consumed bytes
// are wiped when the buffer is emptied.
void AppendWiped(std::string* buf, std::string_view data) {
  // Growing by hand keeps append from reallocating, which would free the old bytes unwiped. With
  // capacity 100 and 90 bytes held, adding 20 reserves 200.
  if (buf->size() + data.size() > buf->capacity()) {
    std::string grown;
    grown.reserve(std::max(buf->capacity() * 2, buf->size() + data.size()));
    grown.append(*buf);
    SecureWipe(buf->data(), buf->size());
    buf->swap(grown);
  }
  buf->append(data);
}

void ClearWiped(std::string* buf) {
  SecureWipe(buf->data(), buf->size());
  buf->clear();
}

}  // namespace

Pipe::~Pipe() { ClearWiped(&buf_); }

Error Pipe::Write(std::string_view data) {
  bool notify = false;
  {
    MutexLock lock(&mu_);
    while (!read_closed_ && !closed_ && buf_.size() - off_ >= capacity_) cv_.Wait(&mu_);
    if (read_closed_) return read_err_ ? read_err_ : kErrPipeClosed;
    if (closed_) return kErrPipeClosed;
    // The wait tests the fill before this append, so one write may overshoot: capacity 100 with 99
    // unread accepts 50 more and holds 149.
    AppendWiped(&buf_, data);
    // An empty write leaves the waiting flag set, so the notice is kept for real data or Close.
    if (io_waiting_ && !data.empty()) {
      io_waiting_ = false;
      notify = true;
    }
  }
  if (notify && on_readable_) on_readable_();
  return Error();
}

bool Pipe::Push(std::string_view data) {
  MutexLock lock(&mu_);
  if (read_closed_ || closed_) return false;
  AppendWiped(&buf_, data);
  cv_.SignalAll();
  return true;
}

void Pipe::Close(Error err) {
  bool notify = false;
  {
    MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    close_err_ = std::move(err);
    cv_.SignalAll();
    if (io_waiting_) {
      io_waiting_ = false;
      notify = true;
    }
  }
  if (notify && on_readable_) on_readable_();
}

Result<size_t> Pipe::Read(char* buf, size_t n) {
  bool notify = false;
  size_t got = 0;
  {
    MutexLock lock(&mu_);
    while (!read_closed_ && !closed_ && off_ == buf_.size()) cv_.Wait(&mu_);
    if (read_closed_) return read_err_ ? read_err_ : kErrPipeClosed;
    // With nothing unread, the wait ended because of Close, so buffered bytes come out before the
    // end or its error.
    if (off_ == buf_.size()) {
      if (close_err_) return close_err_;
      return size_t{0};
    }
    got = std::min(n, buf_.size() - off_);
    std::memcpy(buf, buf_.data() + off_, got);
    off_ += got;
    if (off_ == buf_.size()) {
      ClearWiped(&buf_);
      off_ = 0;
    }
    consumed_ += got;
    // One notice covers further reads until TakeConsumed resets the flag.
    if (!consumed_notified_) {
      consumed_notified_ = true;
      notify = true;
    }
    cv_.SignalAll();
  }
  if (notify && on_consumed_) on_consumed_();
  return got;
}

size_t Pipe::TryRead(char* buf, size_t n, bool* done, Error* err) {
  MutexLock lock(&mu_);
  *done = false;
  if (read_closed_) {
    *done = true;
    *err = read_err_ ? read_err_ : kErrPipeClosed;
    return 0;
  }
  size_t got = std::min(n, buf_.size() - off_);
  if (got > 0) {
    std::memcpy(buf, buf_.data() + off_, got);
    off_ += got;
    if (off_ == buf_.size()) {
      ClearWiped(&buf_);
      off_ = 0;
    }
    cv_.SignalAll();
    return got;
  }
  if (closed_) {
    *done = true;
    *err = close_err_;
    return 0;
  }
  // Set under the lock that saw the buffer empty, so a Write arriving next cannot slip by without
  // a notice.
  io_waiting_ = true;
  return 0;
}

// Dropped bytes are not added to consumed_, so TakeConsumed does not report them.
void Pipe::CloseRead(Error err) {
  MutexLock lock(&mu_);
  if (read_closed_) return;
  read_closed_ = true;
  read_err_ = std::move(err);
  ClearWiped(&buf_);
  off_ = 0;
  cv_.SignalAll();
}

size_t Pipe::TakeConsumed() {
  MutexLock lock(&mu_);
  size_t n = consumed_;
  consumed_ = 0;
  consumed_notified_ = false;
  return n;
}

size_t Pipe::buffered() const {
  MutexLock lock(&mu_);
  return buf_.size() - off_;
}

bool Pipe::closed() const {
  MutexLock lock(&mu_);
  return closed_;
}

}  // namespace quarn::http
