// The byte sinks and sources that log handlers write to and that the log
// stream is read from, with a sink over a file descriptor.
#ifndef QUARN_INTERNAL_LOG_IO_H_
#define QUARN_INTERNAL_LOG_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/base/eof.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quarn::log {

// The end of a stream, and its end inside a read that needed more bytes.
using ::quarn::kErrEOF;
using ::quarn::kErrUnexpectedEOF;

// A byte sink. Write either writes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual quarn::Error Write(std::string_view data) = 0;
};

// A byte source. Read gives at least one byte, kErrEOF at the end of the
// stream, or another error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// Reads exactly buf.size() bytes: kErrEOF when the stream ends before the
// first byte, kErrUnexpectedEOF when it ends later.
quarn::Error ReadFull(Reader* r, std::span<uint8_t> buf);

// A sink over an open file descriptor, which it does not own (standard
// error, or a file the caller keeps open for the sink's lifetime).
class FileWriter final : public Writer {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  quarn::Error Write(std::string_view data) override;

 private:
  const int fd_;
};

// The process's standard error as a shared sink.
std::shared_ptr<Writer> Stderr();

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_IO_H_
