/*
 * Reads reply bodies into memory and hands them to the frame, binary or JSON decoders. All three
 * readers first pass the announced length through BodyLength, then read exactly that many bytes,
 * and only then decode. ForEachFrame and DecodeResponseMessage put the host's name on every error,
 * while ReadProtoResponse returns errors bare.
 */
#include "kms/reply.h"

#include "internal/base/secret.h"
#include "kms/internal/pool/pool.h"
#include "kms/protobuf/json.h"

namespace quarn::kms {
namespace {

// The announced length, checked before anything is allocated for it.
Result<size_t> BodyLength(HttpReply& reply) {
  const int64_t n = reply.ContentLength();
  // Has to precede the cast: -1 turned into a size_t would be an enormous length.
  if (n < 0) return kErrContentLengthNegative;
  if (n > kMaxResponseBody) return kErrResponseTooLarge;
  return static_cast<size_t>(n);
}

// A view only; the string must outlive it and stay unchanged.
std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

namespace reply_internal {

Error ForEachFrame(
    HttpReply& reply, std::string_view host,
    const std::function<Result<std::span<const uint8_t>>(std::span<const uint8_t>)>& decode) {
  Result<size_t> n = BodyLength(reply);
  if (!n.ok()) return WrapHost(std::string(host), n.error());
  pool::ScopedBuffer buf(static_cast<int64_t>(*n));
  // Batch replies carry plaintexts and data keys; a pooled buffer outlives
  // the call, so it goes back wiped (declared after buf, runs before it).
  struct Wipe {
    pool::Buffer* b;
    // Runs on every way out of the function, so a failed read or decode wipes the buffer too.
    ~Wipe() { SecureWipe(b->data(), b->size()); }
  } wipe{buf.get()};
  if (Error err = ReadFull(reply.Body(), *buf); err) return WrapHost(std::string(host), err);
  std::span<const uint8_t> rest(buf->data(), *n);
  while (!rest.empty()) {
    // On success decode must return a shorter tail of what it was given; returning the same bytes
    // would keep this loop running forever.
    Result<std::span<const uint8_t>> next = decode(rest);
    if (!next.ok()) return WrapHost(std::string(host), next.error());
    rest = *next;
  }
  return Error();
}

}  // namespace reply_internal

Error DecodeResponseMessage(HttpReply& reply, std::string_view host, cmds::Command cmd,
                            google::protobuf::Message* msg) {
  Result<size_t> n = BodyLength(reply);
  if (!n.ok()) return WrapHost(std::string(host), n.error());
  std::vector<uint8_t> body(*n);
  if (Error err = ReadFull(reply.Body(), body); err) return WrapHost(std::string(host), err);
  Result<std::span<const uint8_t>> rest = cmds::DecodePB(body, cmd, msg);
  if (!rest.ok()) return WrapHost(std::string(host), rest.error());
  // One frame was decoded, so leftover bytes mean that the reply is not the single message the
  // caller expects. By now msg is already filled, but the error takes precedence.
  if (!rest->empty()) {
    return WrapHost(std::string(host), Error::New("kms: response body contains additional data"));
  }
  return Error();
}

Error ReadProtoResponse(HttpReply& reply, google::protobuf::Message* msg) {
  QUARN_ASSIGN_OR_RETURN(size_t n, BodyLength(reply));
  std::string body(n, '\0');
  QUARN_RETURN_IF_ERROR(ReadFull(
      reply.Body(), std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size())));
  // Compared as a whole string, so a media type with a parameter such as "; charset=binary" takes
  // the JSON path.
  if (reply.Header("Content-Type") == "application/octet-stream") {
    return protobuf::ParseBinary(Bytes(body), msg);
  }
  return protobuf::UnmarshalJSON(body, msg);
}

}  // namespace quarn::kms
