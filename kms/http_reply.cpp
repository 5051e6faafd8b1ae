#include "kms/http_reply.h"

namespace quarn::kms {

Error ReadFull(BodyStream& body, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    Result<size_t> n = body.Read(buf.subspan(done));
    if (!n.ok()) {
      if (Is(n.error(), kErrEOF)) return done == 0 ? kErrEOF : kErrUnexpectedEOF;
      return n.error();
    }
    if (*n == 0) return done == 0 ? kErrEOF : kErrUnexpectedEOF;  // a stream that stalls
    done += *n;
  }
  return Error();
}

Result<std::string> ReadAtMost(BodyStream& body, size_t limit) {
  std::string out;
  char chunk[4096];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof(chunk), limit - out.size());
    Result<size_t> n = body.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk), want));
    if (!n.ok()) {
      if (Is(n.error(), kErrEOF)) break;
      return n.error();
    }
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  return out;
}

}  // namespace quarn::kms
