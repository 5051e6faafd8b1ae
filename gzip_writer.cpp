/*
 * Feeds input through zlib and passes each filled part of one reused buffer to the sink. Write and
 * Close share deflateAll, which records a compressor or sink failure in err_; later calls return
 * that error, so a Close after a failure adds no trailer.
 */
#include "gzip_writer.h"

#include <algorithm>
#include <limits>

namespace quarn {

namespace {
constexpr size_t kOutChunk = 64 << 10;
}  // namespace

GzipWriter::GzipWriter(Sink sink, int level) : sink_(std::move(sink)), out_(kOutChunk, '\0') {
  // 15 window bits plus 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    err_ = Error::New("gzip: failed to set up the compressor");
    return;
  }
  open_ = true;
}

GzipWriter::~GzipWriter() {
  if (open_) deflateEnd(&zs_);
}

Error GzipWriter::deflateAll(int flush) {
  for (;;) {
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) {
      err_ = Error::New("gzip: compressor failed");
      return err_;
    }
    size_t have = out_.size() - zs_.avail_out;
    if (have > 0) {
      if (Error err = sink_(std::string_view(out_.data(), have))) {
        err_ = err;
        return err_;
      }
    }
    // Finishing ends only at Z_STREAM_END. Otherwise, input used up is not enough: a completely
    // filled buffer may mean more output is pending, so deflate runs again.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return Error();
    } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
      return Error();
    }
  }
}

Error GzipWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (closed_) return Error::New("gzip: write after close");
  while (!data.empty()) {
    // zlib counts input in a uInt, so longer data is fed in several slices.
    size_t n = std::min<size_t>(data.size(), std::numeric_limits<uInt>::max());
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(n);
    QUARN_RETURN_IF_ERROR(deflateAll(Z_NO_FLUSH));
    data.remove_prefix(n);
  }
  return Error();
}

Error GzipWriter::Close() {
  if (closed_) return err_;
  closed_ = true;
  if (err_) return err_;
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  return deflateAll(Z_FINISH);
}

}  // namespace quarn
