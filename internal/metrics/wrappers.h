// Counting wrappers of one HTTP exchange: ResponseWriter records the status
// a handler sends and the body bytes it writes, ReadCounter the body bytes
// read. The request-counting layers of the route table read them after the
// route returns.
#ifndef QUARN_INTERNAL_METRICS_WRAPPERS_H_
#define QUARN_INTERNAL_METRICS_WRAPPERS_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/http/header.h"
#include "internal/http/server.h"

namespace quarn::metrics {

class ResponseWriter {
 public:
  explicit ResponseWriter(http::ResponseWriter& w) : w_(&w) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  http::Header& header() { return w_->header(); }
  // Records `code` unless a status is recorded already, then passes it on.
  void WriteHeader(int code);
  // Records 200 unless a status is recorded already, passes the bytes on
  // and counts what was written.
  Error Write(std::string_view data);
  Error Flush() { return w_->Flush(); }
  void Abort() { w_->Abort(); }
  bool header_written() const { return w_->header_written(); }

  http::ResponseWriter& Unwrap() { return *w_; }
  // The recorded status; 0 while the handler has written nothing.
  uint32_t Status() const { return status_.load(std::memory_order_acquire); }

  // Body bytes written.
  int64_t N = 0;

 private:
  void Record(uint32_t code) {
    uint32_t none = 0;
    status_.compare_exchange_strong(none, code, std::memory_order_acq_rel);
  }

  http::ResponseWriter* w_;
  std::atomic<uint32_t> status_{0};
};

class ReadCounter {
 public:
  explicit ReadCounter(http::Request& r) : r_(&r) {}
  ReadCounter(const ReadCounter&) = delete;
  ReadCounter& operator=(const ReadCounter&) = delete;

  // Passes the read on and counts the bytes read.
  Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the body (bounded by the request's body limit).
  Result<std::string> ReadAll();
  // The engine owns the body; nothing to release.
  Error Close() { return Error(); }

  // Body bytes read.
  int64_t N = 0;

 private:
  http::Request* r_;
};

}  // namespace quarn::metrics

#endif  // QUARN_INTERNAL_METRICS_WRAPPERS_H_
