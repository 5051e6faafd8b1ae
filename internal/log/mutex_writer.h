// MutexWriter serialises whole writes to a sink, so that the lines of
// concurrent records never interleave. Every handler over one sink shares
// the sink's lock. In async mode a write that finds the lock taken is
// dropped and reported as done, so a slow sink never holds up logging.
#ifndef QUARN_INTERNAL_LOG_MUTEX_WRITER_H_
#define QUARN_INTERNAL_LOG_MUTEX_WRITER_H_

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/log/handler.h"
#include "internal/log/io.h"

namespace quarn::log {

class MutexWriter {
 public:
  MutexWriter(std::shared_ptr<Writer> w, bool async);
  ~MutexWriter();
  MutexWriter(const MutexWriter&) = delete;
  MutexWriter& operator=(const MutexWriter&) = delete;

  quarn::Error Write(std::string_view data);
  const Writer* sink() const { return sink_.get(); }

 private:
  const bool async_;
  std::shared_ptr<Mutex> mu_;  // the sink's lock, shared with other handlers on it
  const std::shared_ptr<Writer> sink_;  // keeps the sink alive
  // The sink itself, written under its lock. A plain pointer because the
  // analysis cannot see through a shared_ptr's pointee.
  Writer* const w_ PT_GUARDED_BY(*mu_);
};

// The shape the terminal, JSON and stream handlers share: options that
// decide which levels are written, and one locked write per record to a
// sink that other handlers may share.
class WriterHandler : public Handler {
 public:
  bool Enabled(Level level) const override { return opts_.Enabled(level); }
  Level LowestEnabled() const override { return opts_.LowestEnabled(); }

 protected:
  WriterHandler(std::shared_ptr<Writer> w, HandlerOptions opts)
      : w_(std::move(w), opts.write_async), opts_(std::move(opts)) {}

  MutexWriter w_;
  const HandlerOptions opts_;
};

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_MUTEX_WRITER_H_
