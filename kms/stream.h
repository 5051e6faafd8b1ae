// Streamed replies: the database backup and the profile archive (raw
// bytes, gzip-compressed when the reply says "Content-Encoding: gzip"),
// and the live log stream (length-prefixed log records).
#ifndef QUARN_KMS_STREAM_H_
#define QUARN_KMS_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <zlib.h>

#include "internal/base/result.h"
#include "internal/log/log_record.h"
#include "kms/http_reply.h"

namespace quarn::kms {

// Decompresses a gzip body (several members are read one after another).
// Close closes the body first, then the decompressor, and reports the
// body's close error before the decompressor's.
class GzipReadCloser final : public BodyStream {
 public:
  explicit GzipReadCloser(BodyStream* body);
  ~GzipReadCloser() override;
  GzipReadCloser(const GzipReadCloser&) = delete;
  GzipReadCloser& operator=(const GzipReadCloser&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Close() override;

 private:
  Error Fill();

  BodyStream* body_;  // not owned
  z_stream zs_{};
  bool zs_open_ = false;
  bool body_done_ = false;
  bool stream_end_ = false;
  Error err_;  // sticky failure
  std::vector<uint8_t> in_;
};

// A raw byte stream reply: the backup (ReadDBResponse) or the profile
// archive (ProfileResponse). Read passes the body's result through and
// closes the body when it reports the end.
class StreamResponse {
 public:
  explicit StreamResponse(std::unique_ptr<HttpReply> reply);
  ~StreamResponse();
  StreamResponse(const StreamResponse&) = delete;
  StreamResponse& operator=(const StreamResponse&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf);
  Error Close();

 private:
  std::unique_ptr<HttpReply> reply_;
  std::unique_ptr<GzipReadCloser> gzip_;
  BodyStream* body_;
  bool closed_ = false;
  Error close_err_;
};

using ReadDBResponse = StreamResponse;
using ProfileResponse = StreamResponse;

// The live log of a server, one record at a time.
class LogResponse {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit LogResponse(std::unique_ptr<HttpReply> reply);
  ~LogResponse();
  LogResponse(const LogResponse&) = delete;
  LogResponse& operator=(const LogResponse&) = delete;

  // The next record, or false once the stream has ended or failed (and
  // at once on every later call); the body is then closed.
  bool Next(log::LogRecord* record);
  // Closes the body; gives the error that ended the stream (kErrEOF after
  // a clean end), else the close error.
  Error Close();
  // The error that ended the stream, empty while it runs.
  const Error& err() const { return err_; }

 private:
  class Source;

  std::unique_ptr<HttpReply> reply_;
  std::unique_ptr<Source> source_;
  std::vector<uint8_t> buf_;
  Error err_;
  bool closed_ = false;
};

}  // namespace quarn::kms

#endif  // QUARN_KMS_STREAM_H_
