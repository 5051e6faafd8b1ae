/*
 * Checks the caller's identity, turns a GET query or POST message into stream settings, and stays
 * in serveStream on the request's thread for the life of the stream. Two sinks sit behind the same
 * format handlers: the history replay writes straight to the response, while live records pass
 * through a StreamQueue that the logging threads fill and the request's thread empties. The order
 * of the steps matters: headers are set before the status goes out, the replay is finished before
 * the live handler is registered, and the queue is closed before that handler is removed.
 */
#include "log_route.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/api/error.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/log/io.h"
#include "internal/log/json_handler.h"
#include "internal/log/logger.h"
#include "internal/log/proto_handler.h"
#include "internal/log/term_handler.h"
#include "kms/error.h"
#include "kms/protobuf/request.pb.h"
#include "query_param.h"
#include "server.h"

namespace quarn {

namespace {

const Error kErrWriteAfterFinish = Error::New("http: write after handler finished");

enum class StreamFormat { kText, kJSON, kBinary };

// The records of one stream on their way from the logging threads to the
// request's thread. Bounded: what does not fit is dropped.
struct StreamQueue {
  Mutex mu;
  CondVar cv;
  std::deque<std::string> frames GUARDED_BY(mu);
  // The sum of the sizes in frames. Emptying frames for further use must reset it under the same
  // lock, or the byte limit stays used up.
  size_t bytes GUARDED_BY(mu) = 0;
  // Set once the stream ended; checked before the lock is taken.
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> dropped{0};
};

// The sink of an attached stream: offers each encoded record to the queue
// without waiting for the connection.
class QueueWriter final : public log::Writer {
 public:
  explicit QueueWriter(std::shared_ptr<StreamQueue> q) : q_(std::move(q)) {}

  Error Write(std::string_view data) override {
    if (q_->closed.load(std::memory_order_acquire)) return kErrWriteAfterFinish;
    MutexLock l(&q_->mu);
    // Checked again under the lock, because serveStream may have closed the queue while this
    // thread waited for it, and a frame added after that would not be taken. The mutex already
    // orders this read, so relaxed is enough.
    if (q_->closed.load(std::memory_order_relaxed)) return kErrWriteAfterFinish;
    // The byte limit may be filled exactly: with 1048000 bytes queued, a record of 576 bytes is
    // taken and one of 577 is dropped. A drop returns success, so the logger sees no failure.
    if (q_->frames.size() >= logHandler::kQueueRecords || q_->bytes + data.size() > logHandler::kQueueBytes) {
      q_->dropped.fetch_add(1, std::memory_order_relaxed);
      return Error();
    }
    q_->frames.emplace_back(data);
    q_->bytes += data.size();
    q_->cv.Signal();
    return Error();
  }

 private:
  std::shared_ptr<StreamQueue> q_;
};

// The sink of the history replay, on the request's own thread: straight to
// the response, flushed after every record.
class ResponseSink final : public log::Writer {
 public:
  explicit ResponseSink(metrics::ResponseWriter& w) : w_(w) {}
  Error Write(std::string_view data) override {
    QUARN_RETURN_IF_ERROR(w_.Write(data));
    return w_.Flush();
  }

 private:
  metrics::ResponseWriter& w_;
};

// The filter wraps the format handler, so a record it rejects is not encoded at all. An empty
// message adds no filter.
std::shared_ptr<log::Handler> newFormatHandler(StreamFormat f, std::shared_ptr<log::Writer> w,
                                               const log::HandlerOptions& opts, const std::string& message) {
  std::shared_ptr<log::Handler> h;
  switch (f) {
    case StreamFormat::kText:
      h = log::NewTermHandler(std::move(w), opts);
      break;
    case StreamFormat::kJSON:
      h = log::NewJSONHandler(std::move(w), opts);
      break;
    case StreamFormat::kBinary:
      h = log::NewProtoHandler(std::move(w), opts);
      break;
  }
  if (!message.empty()) h = std::make_shared<filterLogHandler>(std::move(h), message);
  return h;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct StreamSettings {
  StreamFormat format = StreamFormat::kText;
  log::HandlerOptions opts;
  std::string message;
  std::vector<log::Record> history;
};

// Sends the stream: headers, history, then live records until the
// request's context ends.
void serveStream(api::Request& req, const StreamSettings& s) {
  metrics::ResponseWriter& w = req.response();
  w.WriteHeader(200);
  (void)w.Flush();  // the client sees the stream open before the first record

  if (!s.history.empty()) {
    std::shared_ptr<log::Handler> replay =
        newFormatHandler(s.format, std::make_shared<ResponseSink>(w), s.opts, s.message);
    for (const log::Record& r : s.history) {
      // Handle is called directly here and the filter's Handle looks at the message alone, so the
      // level has to be tested first.
      if (!replay->Enabled(r.level)) continue;
      // A failed write ends the request before the live handler is registered, so there is nothing
      // to remove yet.
      if (replay->Handle(r)) return;
    }
  }

  auto q = std::make_shared<StreamQueue>();
  std::shared_ptr<log::Handler> live =
      newFormatHandler(s.format, std::make_shared<QueueWriter>(q), s.opts, s.message);
  const Context& ctx = req.context();
  // Taking the lock before signalling closes a gap: without it the context could end between the
  // loop's test of Done and its Wait, and the wake-up would be lost.
  Context::Registration wake = ctx.OnDone([q] {
    MutexLock l(&q->mu);
    q->cv.SignalAll();
  });
  log::Default().Add(live);

  bool broken = false;  // a client that stopped reading: drop until the end
  std::deque<std::string> batch;
  for (;;) {
    {
      MutexLock l(&q->mu);
      while (q->frames.empty() && !ctx.Done()) q->cv.Wait(&q->mu);
      if (ctx.Done()) break;
      // batch is empty here, so the swap empties the queue and the slow writes below run without
      // the lock. Loggers can refill the queue meanwhile, so a stream may hold up to two queues of
      // frames.
      batch.swap(q->frames);
      q->bytes = 0;
    }
    for (const std::string& frame : batch) {
      if (broken) break;
      // Flush runs when Write succeeded. After a failure the loop goes on emptying the queue, and
      // discards the frames, until the context ends.
      if (w.Write(frame) || w.Flush()) broken = true;
    }
    batch.clear();
  }

  {
    MutexLock l(&q->mu);
    // Set under the lock, so no writer stands between its check and its append when the frames are
    // cleared. A log call still using the handler keeps the queue alive through its shared_ptr.
    q->closed.store(true, std::memory_order_release);
    q->frames.clear();
  }
  log::Default().Remove(live);
}

}  // namespace

Error filterLogHandler::Handle(const log::Record& record) {
  if (!message_.empty() && record.message.find(message_) == std::string::npos) return Error();
  return handler_->Handle(record);
}

void logHandler::ServeAPI(api::Request& req) const {
  if (req.identity != srv_.admin()) {
    (void)req.Error(kms::kErrAccessDenied);
    return;
  }
  const std::string& m = req.method();
  StreamSettings s;
  s.opts.write_async = true;

  if (m == "GET") {
    std::optional<std::string> level = QueryParam(req.query(), "level");
    if (level && !level->empty()) {
      const std::string l = lower(*level);
      if (l == "info") {
        s.opts.level = log::kLevelInfo;
      } else if (l == "warn") {
        s.opts.level = log::kLevelWarn;
      } else if (l == "debug") {
        s.opts.level = log::kLevelDebug;
      } else if (l == "error") {
        s.opts.level = log::kLevelError;
      } else {
        (void)req.Failf(400, "invalid log level '%s'", *level);
        return;
      }
    }
    std::vector<std::string_view> accept = req.header().Values("Accept");
    // The first Accept line is compared as a whole, so "application/json;q=0.9" gets text.
    if (!accept.empty() && (accept.front() == "application/json" || accept.front() == "application/x-ndjson")) {
      s.format = StreamFormat::kJSON;
      req.response().header().Set("Content-Type", "application/x-ndjson");
    } else {
      s.format = StreamFormat::kText;
      req.response().header().Set("Content-Type", "text/plain");
    }
    serveStream(req, s);
    return;
  }

  if (m == "POST") {
    zorva::kms::LogRequest in;
    if (Error err = req.ReadMessage(&in)) {
      if (api::IsError(err)) {
        (void)req.Error(err);
      } else {
        (void)req.FailText(400, err.message());
      }
      return;
    }
    s.format = StreamFormat::kBinary;
    s.opts.level = static_cast<log::Level>(in.level());
    s.opts.trace_level = static_cast<log::Level>(in.tracelevel());
    s.message = in.message();
    // A request without the field replays everything; the zero time
    // (what a client sends for "no history") and future times nothing.
    const Time since = in.has_since() ? Time::Unix(in.since().seconds(), in.since().nanos()) : Time::Unix(0);
    if (!since.IsZero() && since < Time::Now()) {
      std::vector<log::Record> records = log::Default().Records();
      // Keeps everything from the first record at or after `since`, which relies on the records
      // being in time order: with times 1, 3, 5 and since 3, the last two are replayed.
      auto first = std::find_if(records.begin(), records.end(),
                                [&since](const log::Record& r) { return !(r.time < since); });
      s.history.assign(std::make_move_iterator(first), std::make_move_iterator(records.end()));
    }
    req.response().header().Set("Content-Type", "application/octet-stream");
    serveStream(req, s);
    return;
  }

  req.response().header().Set("Allow", "GET, POST");
  (void)req.Failf(405, "invalid HTTP method '%s' for route", m);
}

}  // namespace quarn
