/*
 * Turns a peer's reply into either a decoded message or an API error. A reader takes the body in
 * one pass from the response stream into a temporary buffer, then picks the decoder from the
 * Content-Type. ReadError builds on readErrorMessage and always yields an error, while the other
 * two report their own failures to the caller.
 */
#include "internal/api/response.h"

#include <algorithm>
#include <string_view>

#include "internal/api/body.h"
#include "internal/base/format.h"
#include "internal/pool/pool.h"
#include "kms/error.h"
#include "kms/protobuf/codec.h"
#include "kms/protobuf/json.h"
#include "kms/protobuf/response.pb.h"

namespace quarn::api {

Error ReadMessage(http::ClientResponse& resp, google::protobuf::Message* msg, int64_t max_body) {
  const int64_t n = resp.content_length();
  if (n < 0) return kms::kErrContentLengthNegative;
  // A negative `max_body` switches the cap off; a body of exactly `max_body` bytes still passes.
  if (max_body >= 0 && n > max_body) {
    return Errorf("api: reply body of %d bytes exceeds the limit of %d bytes", n, max_body);
  }
  body_internal::WipedBuffer buf(n);
  QUARN_RETURN_IF_ERROR(body_internal::ReadExactly(
      [&resp](char* p, size_t len) { return resp.Read(p, len); }, n, buf.get()));
  if (resp.header().Get("Content-Type") == "application/octet-stream") {
    return kms::protobuf::ParseBinary(buf.bytes(), msg);
  }
  std::span<const uint8_t> b = buf.bytes();
  return kms::protobuf::UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                      msg);
}

Error ReadError(http::ClientResponse& resp) {
  Result<std::string> message = readErrorMessage(resp, kMaxErrorBody);
  return Error::WithStatus(resp.status(), message.ok() ? std::move(*message) : message.error().message());
}

Result<std::string> readErrorMessage(http::ClientResponse& resp, int64_t limit) {
  // A negative limit counts as 0, which keeps the cast to size_t below from turning it into a huge
  // size.
  int64_t n = std::max<int64_t>(limit, 0);
  const int64_t declared = resp.content_length();
  // With a limit of 5000, a declared 120 lowers n to 120; an unknown length (-1) or a declared
  // 7000 leaves it at 5000, and the rest stays unread.
  if (declared >= 0 && declared <= n) n = declared;

  pool::ScopedBuffer buf(n);
  buf->resize(static_cast<size_t>(n));
  size_t have = 0;
  // One Read may deliver only part of the body, so the loop goes on until the buffer is full or
  // the peer ends early; `have` then marks the valid bytes.
  while (have < buf->size()) {
    QUARN_ASSIGN_OR_RETURN(size_t got,
                           resp.Read(reinterpret_cast<char*>(buf->data()) + have, buf->size() - have));
    if (got == 0) break;
    have += got;
  }
  const std::string_view body(reinterpret_cast<const char*>(buf->data()), have);

  const std::string_view type = resp.header().Get("Content-Type");
  // The text is copied because `body` points into `buf`, which ends with this function.
  if (type == "text/plain" || type == "text/html") return std::string(body);
  zorva::kms::ErrResponse msg;
  if (type == "application/octet-stream") {
    QUARN_RETURN_IF_ERROR(kms::protobuf::ParseBinary(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), &msg));
  } else {
    QUARN_RETURN_IF_ERROR(kms::protobuf::UnmarshalJSON(body, &msg));
  }
  return std::string(msg.message());
}

}  // namespace quarn::api
