// JSONHandler writes one JSON object per record and line: the LogRecord
// message in the Protocol Buffers JSON mapping with the schema's JSON names
// ("level", "time", "message", "trace"), zero fields left out.
#ifndef QUARN_INTERNAL_LOG_JSON_HANDLER_H_
#define QUARN_INTERNAL_LOG_JSON_HANDLER_H_

#include <memory>

#include "internal/log/handler.h"
#include "internal/log/io.h"
#include "internal/log/mutex_writer.h"

namespace quarn::log {

class JSONHandler final : public WriterHandler {
 public:
  JSONHandler(std::shared_ptr<Writer> w, HandlerOptions opts);

  // Gives the encoding error without writing, else the write error.
  quarn::Error Handle(const Record& record) override;

};

std::shared_ptr<JSONHandler> NewJSONHandler(std::shared_ptr<Writer> w, HandlerOptions opts = {});

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_JSON_HANDLER_H_
