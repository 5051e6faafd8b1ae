/*
 * Turns calls that may transfer only part of the data into whole transfers, by repeating them on
 * what is left.
 */
#include "internal/log/io.h"

#include <unistd.h>

#include <cerrno>

namespace quarn::log {


quarn::Error ReadFull(Reader* r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = r->Read(buf.subspan(got));
    if (!n.ok()) {
      if (Is(n.error(), kErrEOF)) return got == 0 ? kErrEOF : kErrUnexpectedEOF;
      return n.error();
    }
    // Checked before use: a zero would repeat the loop without progress, and a larger count would
    // push got past the buffer.
    if (*n == 0 || *n > buf.size() - got) return quarn::Error::New("log: reader returned an invalid count");
    got += *n;
  }
  return quarn::Error();
}

quarn::Error FileWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return quarn::Error::FromErrno("write", "", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return quarn::Error();
}

std::shared_ptr<Writer> Stderr() {
  // Never deleted, so the sink outlives the destruction of static objects at exit.
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FileWriter>(STDERR_FILENO));
  return *w;
}

}  // namespace quarn::log
