#include "internal/log/proto_handler.h"

#include <cstdint>
#include <limits>

#include "internal/pool/pool.h"
#include "kms/protobuf/log.pb.h"

namespace quarn::log {

ProtoHandler::ProtoHandler(std::shared_ptr<Writer> w, HandlerOptions opts)
    : w_(std::move(w), opts.write_async), opts_(std::move(opts)) {}

quarn::Error ProtoHandler::Handle(const Record& record) {
  Record::Message msg;
  QUARN_RETURN_IF_ERROR(MarshalRecord(record, opts_.Trace(record.level), &msg));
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
