// logHandler serves "/v1/debug/log" for the administrator: the node's log
// as it is written, while the connection lasts. GET streams terminal text
// or JSON lines from a chosen level on; POST takes a LogRequest (level,
// message filter, history since a point in time, trace level) and streams
// the binary record frames, first the buffered records it asks for, then
// live ones.
//
// The thread that logs never waits for a client: a stream's handler only
// encodes the record and offers it to the stream's small bounded queue
// (dropped for that stream alone when the queue is full or busy), and the
// request's own thread takes the queue and writes to the connection.
// Once the stream ends, a record still on its way fails with "http: write
// after handler finished"; nothing reaches the finished response.
#ifndef QUARN_LOG_ROUTE_H_
#define QUARN_LOG_ROUTE_H_

#include <memory>
#include <string>

#include "internal/api/request.h"
#include "internal/log/handler.h"

namespace quarn {

class Server;

// Passes on only the records whose message contains a text (case-sensitive).
class filterLogHandler final : public log::Handler {
 public:
  filterLogHandler(std::shared_ptr<log::Handler> h, std::string message)
      : handler_(std::move(h)), message_(std::move(message)) {}

  bool Enabled(log::Level level) const override { return handler_->Enabled(level); }
  log::Level LowestEnabled() const override { return handler_->LowestEnabled(); }
  Error Handle(const log::Record& record) override;

 private:
  std::shared_ptr<log::Handler> handler_;
  std::string message_;
};

class logHandler final : public api::Handler {
 public:
  explicit logHandler(Server& srv) : srv_(srv) {}
  void ServeAPI(api::Request& req) const override;

  // Records a stream holds for its connection before it drops new ones.
  static constexpr size_t kQueueRecords = 256;
  static constexpr size_t kQueueBytes = 1 << 20;

 private:
  Server& srv_;
};

}  // namespace quarn

#endif  // QUARN_LOG_ROUTE_H_
