// The streams behind database copies: a synchronous in-memory pipe, the
// reader of a snapshot, and the writer that WriteTo hands the copy to.
//
// A snapshot's copy runs on its own task and writes into the pipe; a write
// waits until reads have taken all of its bytes, so nothing is buffered
// and the copy never holds the file in memory.
#ifndef QUARN_INTERNAL_DB_SNAPSHOT_H_
#define QUARN_INTERNAL_DB_SNAPSHOT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"

namespace quarn::db {

// Takes the whole span or fails.
using Writer = std::function<Error(std::span<const uint8_t>)>;

// "io: read/write on closed pipe".
extern const Error kErrClosedPipe;

// A synchronous pipe between one writing and one reading task.
class Pipe {
 public:
  // Blocks until readers have taken all of `p`, or the read end closes
  // (kErrClosedPipe, or the error the read end was closed with).
  Error Write(std::span<const uint8_t> p);
  // Blocks until a write arrives; 0 bytes at the end of the stream (write end
  // closed without error), the write end's error otherwise.
  Result<size_t> Read(std::span<uint8_t> p);
  // Closes the write end; `err` empty means a clean end of stream.
  void CloseWrite(Error err = Error());
  // Closes the read end; a waiting or later write fails.
  void CloseRead(Error err = Error());

 private:
  Mutex mu_;
  CondVar cv_;
  std::span<const uint8_t> pending_ GUARDED_BY(mu_);
  bool write_closed_ GUARDED_BY(mu_) = false;
  Error write_err_ GUARDED_BY(mu_);
  bool read_closed_ GUARDED_BY(mu_) = false;
  Error read_err_ GUARDED_BY(mu_);
};

// The readable end of a snapshot. Read it to its end or Close it: until
// then the copy holds a read transaction of the store.
class SnapshotReader {
 public:
  explicit SnapshotReader(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;
  // Closes the stream when the holder forgot to.
  ~SnapshotReader();

  // 0 bytes at the end of the copy; the copy's error when it failed.
  Result<size_t> Read(std::span<uint8_t> p);
  // Ends the copy early and releases its transaction.
  Error Close();

 private:
  std::shared_ptr<Pipe> pipe_;
  bool closed_ = false;
};

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_SNAPSHOT_H_
