/*
 * Converts a record to its protobuf message, prints that as JSON and passes the line to the shared
 * writer.
 */
#include "internal/log/json_handler.h"

#include <google/protobuf/util/json_util.h>

#include <string>

#include "internal/base/format.h"
#include "internal/pool/pool.h"
#include "kms/protobuf/log.pb.h"

namespace quarn::log {

JSONHandler::JSONHandler(std::shared_ptr<Writer> w, HandlerOptions opts)
    : WriterHandler(std::move(w), std::move(opts)) {}

quarn::Error JSONHandler::Handle(const Record& record) {
  Record::Message msg;
  // Frames go into the message only when the record's level reaches the trace level.
  QUARN_RETURN_IF_ERROR(MarshalRecord(record, opts_.Trace(record.level), &msg));
  std::string json;
  google::protobuf::util::JsonPrintOptions options;  // compact; zero fields left out; JSON names
  auto status = google::protobuf::util::MessageToJsonString(msg, &json, options);
  if (!status.ok()) {
    return quarn::Errorf("log: cannot encode record as JSON: %s", std::string(status.message()));
  }
  // Text and line feed are joined first so that they leave in one Write; otherwise another handler
  // on the same sink could write between them.
  pool::ScopedBuffer buf(1024);
  buf->clear();
  buf->insert(buf->end(), json.begin(), json.end());
  buf->push_back('\n');
  return w_.Write(std::string_view(reinterpret_cast<const char*>(buf->data()), buf->size()));
}

std::shared_ptr<JSONHandler> NewJSONHandler(std::shared_ptr<Writer> w, HandlerOptions opts) {
  return std::make_shared<JSONHandler>(std::move(w), std::move(opts));
}

}  // namespace quarn::log
