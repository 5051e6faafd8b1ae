// The HTTP reply as the API client's readers see it: a status, the header
// lines, a content length that may be unknown, and a body stream that can
// end early or fail. The HTTPS client implements it; tests use a fake.
#ifndef QUARN_KMS_HTTP_REPLY_H_
#define QUARN_KMS_HTTP_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/log/io.h"

namespace quarn::kms {

// The end of a body (or a stream) before anything more was read. The same
// values as the log stream's, so one Is() test serves both.
inline const Error& kErrEOF = log::kErrEOF;
// A body that ended inside something that had to be read whole.
inline const Error& kErrUnexpectedEOF = log::kErrUnexpectedEOF;

// A readable, closable byte stream.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  // Reads up to buf.size() bytes into buf and returns how many (at least 1
  // for a non-empty buf), kErrEOF at the end of the stream, or the failure.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Releases the stream; later reads fail.
  virtual Error Close() = 0;
};

class HttpReply {
 public:
  virtual ~HttpReply() = default;

  virtual int StatusCode() const = 0;
  // Every value of the header `name` (compared without letter case), one
  // per header line, in the order received.
  virtual std::vector<std::string> HeaderValues(std::string_view name) const = 0;
  // The announced body length, or -1 when it is unknown (chunked).
  virtual int64_t ContentLength() const = 0;
  virtual BodyStream& Body() = 0;

  // The first value of the header, or "" when it is absent.
  std::string Header(std::string_view name) const {
    std::vector<std::string> values = HeaderValues(name);
    return values.empty() ? std::string() : values.front();
  }
};

// Fills `buf` completely: kErrEOF when the stream ends before the first
// byte, kErrUnexpectedEOF when it ends later, else the stream's failure.
Error ReadFull(BodyStream& body, std::span<uint8_t> buf);

// Reads at most `limit` bytes, stopping early at the end of the stream.
Result<std::string> ReadAtMost(BodyStream& body, size_t limit);

}  // namespace quarn::kms

#endif  // QUARN_KMS_HTTP_REPLY_H_
