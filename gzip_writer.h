// GzipWriter compresses a byte stream into one gzip member and hands the
// compressed bytes to a sink as they come. Only Close writes the gzip
// trailer (the checksum and length): a stream that failed midway must be
// abandoned without Close, so that no reader takes a cut-off stream for a
// complete one.
#ifndef QUARN_GZIP_WRITER_H_
#define QUARN_GZIP_WRITER_H_

#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quarn {

class GzipWriter {
 public:
  using Sink = std::function<Error(std::string_view data)>;

  // `level` as zlib's: 9 is the best compression.
  GzipWriter(Sink sink, int level);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Error Write(std::string_view data);
  // Compresses what was written and ends the member; a second call does
  // nothing.
  Error Close();

 private:
  Error deflateAll(int flush);

  Sink sink_;
  z_stream zs_{};
  bool open_ = false;
  bool closed_ = false;
  Error err_;
  std::string out_;
};

}  // namespace quarn

#endif  // QUARN_GZIP_WRITER_H_
