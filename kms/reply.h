// Readers that turn a successful HTTP reply into API records:
//
//  - DecodeResponse: a batch reply, one frame (and record) per read command.
//  - DecodeResponseMessage: a reply of exactly one framed message.
//  - ReadProtoResponse / ReadResponse: one plain message, binary or JSON.
//
// A reply must announce its length (else 411 "request content length is
// negative") and may not announce more than kMaxResponseBody bytes (else
// "kms: response body too large", refused before any allocation). The
// framed readers wrap every failure in a HostError naming `host`.
#ifndef QUARN_KMS_REPLY_H_
#define QUARN_KMS_REPLY_H_

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/base/format.h"
#include "internal/base/result.h"
#include "kms/cmds/frame.h"
#include "kms/error.h"
#include "kms/http_reply.h"
#include "kms/protobuf/codec.h"

namespace quarn::kms {

namespace reply_internal {

// Reads the whole announced body into a pooled buffer and calls `decode`
// with the unread bytes until none are left; `decode` returns the rest.
// Errors come back as HostErrors of `host`.
Error ForEachFrame(
    HttpReply& reply, std::string_view host,
    const std::function<Result<std::span<const uint8_t>>(std::span<const uint8_t>)>& decode);

}  // namespace reply_internal

// One record per frame, in frame order; an empty body gives no records.
// Any failure drops every record.
template <protobuf::Record R>
Result<std::vector<R>> DecodeResponse(HttpReply& reply, std::string_view host, cmds::Command cmd) {
  std::vector<R> records;
  Error err = reply_internal::ForEachFrame(
      reply, host, [&](std::span<const uint8_t> in) -> Result<std::span<const uint8_t>> {
        R record;
        QUARN_ASSIGN_OR_RETURN(std::span<const uint8_t> rest, cmds::Decode(in, cmd, &record));
        records.push_back(std::move(record));
        return rest;
      });
  if (err) return err;
  return records;
}

// As above for a caller that pairs the i-th record with its i-th request:
// a reply with another number of frames than `want` fails.
template <protobuf::Record R>
Result<std::vector<R>> DecodeResponse(HttpReply& reply, std::string_view host, cmds::Command cmd,
                                      size_t want) {
  QUARN_ASSIGN_OR_RETURN(std::vector<R> records, DecodeResponse<R>(reply, host, cmd));
  if (records.size() != want) {
    return WrapHost(std::string(host),
                    Errorf("kms: invalid response: %d results for %d requests", records.size(),
                           want));
  }
  return records;
}

// Reads a reply that is exactly one frame of `cmd` into `msg`; bytes after
// the frame fail with "kms: response body contains additional data".
Error DecodeResponseMessage(HttpReply& reply, std::string_view host, cmds::Command cmd,
                            google::protobuf::Message* msg);

// Reads a plain message: binary when Content-Type is exactly
// "application/octet-stream", JSON (either naming) otherwise. Errors are
// returned as they are, without a HostError.
Error ReadProtoResponse(HttpReply& reply, google::protobuf::Message* msg);

// ReadProtoResponse into the record's message, then UnmarshalPB.
template <protobuf::Record R>
Error ReadResponse(HttpReply& reply, R* record) {
  typename R::Message msg;
  QUARN_RETURN_IF_ERROR(ReadProtoResponse(reply, &msg));
  return record->UnmarshalPB(msg);
}

}  // namespace quarn::kms

#endif  // QUARN_KMS_REPLY_H_
