#include "internal/db/snapshot.h"

#include <algorithm>
#include <cstring>

namespace quarn::db {

const Error kErrClosedPipe = Error::New("io: read/write on closed pipe");

Error Pipe::Write(std::span<const uint8_t> p) {
  MutexLock lock(&mu_);
  // One write at a time: a second writer waits for the first to drain.
  while (!pending_.empty() && !read_closed_ && !write_closed_) cv_.Wait(&mu_);
  if (read_closed_) return read_err_ ? read_err_ : kErrClosedPipe;
  if (write_closed_) return kErrClosedPipe;
  if (p.empty()) return Error();
  pending_ = p;
  cv_.SignalAll();
  while (!pending_.empty() && !read_closed_) cv_.Wait(&mu_);
  if (!pending_.empty()) {
    pending_ = {};
    cv_.SignalAll();
    return read_err_ ? read_err_ : kErrClosedPipe;
  }
  return Error();
}

Result<size_t> Pipe::Read(std::span<uint8_t> p) {
  MutexLock lock(&mu_);
  for (;;) {
    if (read_closed_) return kErrClosedPipe;
    if (!pending_.empty()) {
      size_t n = std::min(p.size(), pending_.size());
      std::memcpy(p.data(), pending_.data(), n);
      pending_ = pending_.subspan(n);
      if (pending_.empty()) cv_.SignalAll();
      return n;
    }
    if (write_closed_) {
      if (write_err_) return write_err_;
      return size_t{0};
    }
    if (p.empty()) return size_t{0};
    cv_.Wait(&mu_);
  }
}

void Pipe::CloseWrite(Error err) {
  MutexLock lock(&mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_err_ = std::move(err);
  cv_.SignalAll();
}

void Pipe::CloseRead(Error err) {
  MutexLock lock(&mu_);
  if (read_closed_) return;
  read_closed_ = true;
  read_err_ = std::move(err);
  cv_.SignalAll();
}

SnapshotReader::~SnapshotReader() { (void)Close(); }

Result<size_t> SnapshotReader::Read(std::span<uint8_t> p) {
  if (closed_) return kErrClosedPipe;
  return pipe_->Read(p);
}

Error SnapshotReader::Close() {
  if (closed_) return Error();
  closed_ = true;
  // Closing the read end fails a write that the copy task is waiting in,
  // which ends the task and releases its transaction.
  pipe_->CloseRead();
  pipe_->CloseWrite();
  return Error();
}

}  // namespace quarn::db
