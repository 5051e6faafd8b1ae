// Reading a message body to its end, for every body reader of the engine
// and its wrappers: anything with Result<size_t> Read(char* buf, size_t n)
// that returns 0 at the end.
#ifndef QUARN_INTERNAL_HTTP_READ_ALL_H_
#define QUARN_INTERNAL_HTTP_READ_ALL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quarn::http {

// Reads `body` to its end; fails with `over_limit` once it holds more than
// `limit` bytes.
template <typename Body>
Result<std::string> ReadToEnd(Body& body, size_t limit = SIZE_MAX, const char* over_limit = "") {
  std::string out;
  char buf[16384];
  for (;;) {
    QUARN_ASSIGN_OR_RETURN(size_t n, body.Read(buf, sizeof buf));
    if (n == 0) return out;
    if (out.size() + n > limit) return Error::New(over_limit);
    out.append(buf, n);
  }
}

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_READ_ALL_H_
