#include "internal/log/proto_handler.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/pool/pool.h"
#include "kms/protobuf/log.pb.h"

namespace quarn::log {

namespace {

// Ends a message that was cut to fit a frame.
constexpr std::string_view kCutMarker = "...";

// Makes `msg` encode to at most `limit` bytes: the message text is cut at a
// character boundary and marked, and only when the trace alone leaves no room
// for the mark are its outermost frames dropped as well.
void FitMessage(Record::Message* msg, size_t limit) {
  if (msg->ByteSizeLong() <= limit) return;
  std::string text = std::move(*msg->mutable_message());
  msg->clear_message();
  // The text field's tag and length take at most this many bytes.
  const size_t overhead = 1 + google::protobuf::io::CodedOutputStream::VarintSize64(limit);
  const size_t least = std::min(text.size(), kCutMarker.size());
  while (msg->trace_size() > 0 && msg->ByteSizeLong() + overhead + least > limit) {
    msg->mutable_trace()->RemoveLast();
  }
  size_t room = limit - std::min(limit, msg->ByteSizeLong() + overhead);
  if (text.size() > room) {
    size_t keep = room > kCutMarker.size() ? room - kCutMarker.size() : 0;
    // The text is valid UTF-8 already: step back to the start of a character.
    while (keep > 0 && (static_cast<uint8_t>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
    if (room >= kCutMarker.size()) text.append(kCutMarker);
  }
  *msg->mutable_message() = std::move(text);
}

}  // namespace

ProtoHandler::ProtoHandler(std::shared_ptr<Writer> w, HandlerOptions opts)
    : WriterHandler(std::move(w), std::move(opts)) {}

quarn::Error ProtoHandler::Handle(const Record& record) {
  Record::Message msg;
  QUARN_RETURN_IF_ERROR(MarshalRecord(record, opts_.Trace(record.level), &msg));
  FitMessage(&msg, kMaxStreamMessage);
  size_t n = msg.ByteSizeLong();
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()) - 4) return quarn::Error::New("log: record too large to encode");
  pool::ScopedBuffer buf(1024);
  buf->resize(4 + n);
  uint8_t* p = buf->data();
  if (!msg.SerializeToArray(p + 4, static_cast<int>(n))) return quarn::Error::New("log: cannot encode record");
  p[0] = static_cast<uint8_t>(n >> 24);
  p[1] = static_cast<uint8_t>(n >> 16);
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
  return w_.Write(std::string_view(reinterpret_cast<const char*>(p), buf->size()));
}

std::shared_ptr<ProtoHandler> NewProtoHandler(std::shared_ptr<Writer> w, HandlerOptions opts) {
  return std::make_shared<ProtoHandler>(std::move(w), std::move(opts));
}

}  // namespace quarn::log
