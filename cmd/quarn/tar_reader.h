// TarReader reads a tar archive from a byte stream entry by entry: ustar
// and plain headers, with PAX ("x") records and GNU long names ("L") for
// the name of the entry that follows. Only regular files are handed out;
// other entries are skipped. The stream ends with the archive's end blocks
// or the end of the stream at an entry boundary.
#ifndef QUARN_CMD_QUARN_TAR_READER_H_
#define QUARN_CMD_QUARN_TAR_READER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "internal/base/result.h"

namespace quarn::cli {

class TarReader {
 public:
  // Reads up to buf.size() bytes: 0 only at the end of the stream.
  using Source = std::function<Result<size_t>(std::span<uint8_t> buf)>;

  explicit TarReader(Source source) : source_(std::move(source)) {}

  struct Entry {
    std::string name;
    int64_t size = 0;
  };
  // The next regular file, nullopt at the archive's end, or the error.
  // The rest of the previous entry's content is skipped.
  Result<std::optional<Entry>> Next();
  // Reads the current entry's content: 0 at its end.
  Result<size_t> Read(std::span<uint8_t> buf);

 private:
  // Fills p; with `ended`, a stream that ends before the first byte sets it
  // instead of failing.
  Error ReadFull(uint8_t* p, size_t n, bool* ended = nullptr);
  Error Skip(int64_t n);
  Result<std::string> ReadText(int64_t size);

  Source source_;
  int64_t remaining_ = 0;  // of the current entry's content
  int64_t padding_ = 0;    // after it, to the next block
};

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_TAR_READER_H_
