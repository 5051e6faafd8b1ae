/*
 * Reads streamed replies, either as bytes or as log records. StreamResponse reads the body
 * directly or through a GzipReadCloser, which pulls in compressed chunks with Fill and inflates
 * them into the caller's buffer; LogResponse decodes records through Source. Both response classes
 * own the reply and use closed_ to close its body just once, whether the end is reached, Close is
 * called or the object is destroyed.
 */
#include "kms/stream.h"

#include <climits>

namespace quarn::kms {

namespace {

constexpr size_t kGzipChunk = 32 * 1024;

Error ZlibError(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return Error::New(std::string("gzip: ") + zs.msg);
  return Error::New("gzip: decompression failed (" + std::to_string(rc) + ")");
}

}  // namespace

GzipReadCloser::GzipReadCloser(BodyStream* body) : body_(body), in_(kGzipChunk) {
  // 15 window bits + 16: a gzip wrapper, nothing else.
  int rc = inflateInit2(&zs_, 15 + 16);
  if (rc == Z_OK) {
    zs_open_ = true;
  } else {
    err_ = ZlibError(zs_, rc);
  }
}

GzipReadCloser::~GzipReadCloser() {
  if (zs_open_) inflateEnd(&zs_);
}

// The end of the body is not an error here: it only sets body_done_, and Read judges from
// stream_end_ whether the end came in a proper place.
Error GzipReadCloser::Fill() {
  Result<size_t> n = body_->Read(in_);
  if (!n.ok()) {
    if (Is(n.error(), kErrEOF)) {
      body_done_ = true;
      return Error();
    }
    return n.error();
  }
  zs_.next_in = in_.data();
  zs_.avail_in = static_cast<uInt>(*n);
  return Error();
}

Result<size_t> GzipReadCloser::Read(std::span<uint8_t> buf) {
  if (err_) return err_;
  if (!zs_open_) return Error::New("gzip: reader is closed");
  if (buf.empty()) return size_t{0};
  const size_t want = std::min(buf.size(), static_cast<size_t>(UINT_MAX));
  zs_.next_out = buf.data();
  zs_.avail_out = static_cast<uInt>(want);
  // Loops until at least one byte is out, so a non-empty buffer never gets a count of 0, even when
  // a chunk held only header bytes.
  while (zs_.avail_out == want) {
    if (zs_.avail_in == 0 && !body_done_) {
      if (Error e = Fill(); e) {
        err_ = e;
        return e;
      }
      continue;
    }
    if (stream_end_) {
      // Another member may follow; the stream ends only with the body.
      if (zs_.avail_in == 0 && body_done_) return kErrEOF;
      if (zs_.avail_in == 0) continue;
      // inflateReset leaves next_in and avail_in alone, so bytes of the next member that are
      // already buffered are not lost.
      inflateReset(&zs_);
      stream_end_ = false;
    }
    // The body ended inside a member or held no data at all; this must not pass for a clean end.
    if (zs_.avail_in == 0 && body_done_) {
      err_ = kErrUnexpectedEOF;
      return err_;
    }
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      stream_end_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = ZlibError(zs_, rc);
      return err_;
    }
  }
  return want - zs_.avail_out;
}

Error GzipReadCloser::Close() {
  Error body_err = body_->Close();
  Error zs_err;
  if (zs_open_) {
    int rc = inflateEnd(&zs_);
    zs_open_ = false;
    if (rc != Z_OK) zs_err = ZlibError(zs_, rc);
  }
  return body_err ? body_err : zs_err;
}

// reply_ is declared before gzip_ and so destroyed after it, which keeps the body alive for as
// long as gzip_ points to it.
StreamResponse::StreamResponse(std::unique_ptr<HttpReply> reply) : reply_(std::move(reply)) {
  body_ = &reply_->Body();
  if (reply_->Header("Content-Encoding") == "gzip") {
    gzip_ = std::make_unique<GzipReadCloser>(body_);
    body_ = gzip_.get();
  }
}

StreamResponse::~StreamResponse() { (void)Close(); }

Result<size_t> StreamResponse::Read(std::span<uint8_t> buf) {
  if (closed_) return Error::New("kms: read on closed stream");
  Result<size_t> n = body_->Read(buf);
  // Other errors leave the body open until Close or the destructor. The close result stays in
  // close_err_, where a later Close call finds it.
  if (!n.ok() && Is(n.error(), kErrEOF)) (void)Close();
  return n;
}

Error StreamResponse::Close() {
  if (!closed_) {
    closed_ = true;
    close_err_ = body_->Close();
  }
  return close_err_;
}

// The log reader reads through the reply body.
class LogResponse::Source final : public log::Reader {
 public:
  explicit Source(BodyStream* body) : body_(body) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return body_->Read(buf); }

 private:
  BodyStream* body_;
};

LogResponse::LogResponse(std::unique_ptr<HttpReply> reply)
    : reply_(std::move(reply)),
      source_(std::make_unique<Source>(&reply_->Body())),
      buf_(kBufferSize) {}

LogResponse::~LogResponse() {
  if (!closed_) (void)reply_->Body().Close();
}

bool LogResponse::Next(log::LogRecord* record) {
  if (err_) {
    *record = log::LogRecord();
    return false;
  }
  // Decoding into a local means the caller's record receives either a complete record or a blank
  // one.
  log::LogRecord next;
  Error err = log::ReadLogRecord(source_.get(), buf_, &next);
  if (err) {
    err_ = err;
    if (!closed_) {
      closed_ = true;
      (void)reply_->Body().Close();
    }
    *record = log::LogRecord();
    return false;
  }
  *record = std::move(next);
  return true;
}

Error LogResponse::Close() {
  if (!closed_) {
    closed_ = true;
    Error err = reply_->Body().Close();
    if (!err_) err_ = err;
  }
  return err_;
}

}  // namespace quarn::kms
