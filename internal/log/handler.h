// Handler turns log records into output; HandlerOptions are the settings
// that the concrete handlers share.
#ifndef QUARN_INTERNAL_LOG_HANDLER_H_
#define QUARN_INTERNAL_LOG_HANDLER_H_

#include "internal/base/error.h"
#include "internal/log/level.h"
#include "internal/log/record.h"

namespace quarn::log {

// Handlers are called concurrently from every thread that logs and are
// shared-owned: a handler that is detached while a record is on its way to
// it stays alive until that call returns.
class Handler {
 public:
  virtual ~Handler() = default;

  // True when the handler wants records of `level`.
  virtual bool Enabled(Level level) const = 0;
  // Writes one record; the error is the write or encoding error.
  virtual quarn::Error Handle(const Record& record) = 0;

  // A level below which Enabled is false now and will stay false. The
  // logger uses it to turn disabled levels away with a single load; a
  // handler whose threshold may change keeps the default.
  virtual Level LowestEnabled() const { return kLevelMin; }
};

struct HandlerOptions {
  LevelSource level;        // records below it are not handled; absent: INFO
  bool write_async = false;  // drop a write that finds the output busy instead of waiting
  LevelSource trace_level;  // records at or above it carry their frames; absent: ERROR

  bool Enabled(Level l) const { return l >= level.Get(kLevelInfo); }
  bool Trace(Level l) const { return l >= trace_level.Get(kLevelError); }
  Level LowestEnabled() const { return level.fixed() ? level.Get(kLevelInfo) : kLevelMin; }
};

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_HANDLER_H_
