// ProtoHandler writes the frames of the binary log stream: per record a
// 4-byte big-endian length and the LogRecord message in binary form, in
// one write. A record whose message would exceed kMaxStreamMessage bytes
// has its text cut (and marked "...") so that every frame fits the
// readers' buffer; a longer frame would end the reader's stream.
#ifndef QUARN_INTERNAL_LOG_PROTO_HANDLER_H_
#define QUARN_INTERNAL_LOG_PROTO_HANDLER_H_

#include <cstddef>
#include <memory>

#include "internal/log/handler.h"
#include "internal/log/io.h"
#include "internal/log/mutex_writer.h"

namespace quarn::log {

// The largest message of a stream frame: the buffer that the API client's
// log reader offers.
inline constexpr size_t kMaxStreamMessage = 4096;

class ProtoHandler final : public WriterHandler {
 public:
  ProtoHandler(std::shared_ptr<Writer> w, HandlerOptions opts);

  // Gives the encoding error without writing, else the write error.
  quarn::Error Handle(const Record& record) override;

};

std::shared_ptr<ProtoHandler> NewProtoHandler(std::shared_ptr<Writer> w, HandlerOptions opts = {});

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_PROTO_HANDLER_H_
