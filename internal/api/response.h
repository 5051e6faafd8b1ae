// Reading a peer's reply: one Protocol Buffers message from a successful
// reply, and the API error of a failed one. The node-to-node client reads
// every reply of another node with these.
#ifndef QUARN_INTERNAL_API_RESPONSE_H_
#define QUARN_INTERNAL_API_RESPONSE_H_

#include <cstdint>
#include <string>

#include <google/protobuf/message.h>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/http/client.h"

namespace quarn::api {

// The largest reply body ReadMessage reads unless told otherwise.
inline constexpr int64_t kMaxReplyBody = 16777216;
// The most ReadError reads of an error reply.
inline constexpr int64_t kMaxErrorBody = 5000;

// Reads exactly Content-Length bytes (unknown: 411 "request content length
// is negative") and decodes them into `msg`: Protocol Buffers binary when
// the reply's Content-Type is exactly "application/octet-stream", else the
// JSON mapping. A reply that announces more than `max_body` bytes is
// refused before anything is read; memory grows only with the bytes that
// actually arrive. The caller closes the response.
Error ReadMessage(http::ClientResponse& resp, google::protobuf::Message* msg,
                  int64_t max_body = kMaxReplyBody);

// The API error of a failed reply: its status and the message read with
// readErrorMessage (at most 5000 bytes); when reading fails, the message
// is the text of that failure.
Error ReadError(http::ClientResponse& resp);

// The message of an error reply, read from at most `limit` bytes (fewer
// when Content-Length says so): the text itself for "text/plain" and
// "text/html", the ErrResponse of "application/octet-stream", and for any
// other Content-Type the ErrResponse in the JSON mapping.
Result<std::string> readErrorMessage(http::ClientResponse& resp, int64_t limit);

}  // namespace quarn::api

#endif  // QUARN_INTERNAL_API_RESPONSE_H_
