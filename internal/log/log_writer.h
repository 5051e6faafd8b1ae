// The writer adapter: a byte sink whose every write becomes one log record,
// for libraries that report through a line-oriented text log (the HTTP
// server's error log).
#ifndef QUARN_INTERNAL_LOG_LOG_WRITER_H_
#define QUARN_INTERNAL_LOG_LOG_WRITER_H_

#include <memory>

#include "internal/log/handler.h"
#include "internal/log/io.h"
#include "internal/log/level.h"

namespace quarn::log {

// Each Write, when `h` is enabled for the level of `level` (INFO when
// absent), hands `h` one record: the current time, that level, the text
// without one trailing line feed, and the stack from the caller of Write.
// Write always takes all bytes and gives the handler's error.
std::shared_ptr<Writer> NewLogWriter(std::shared_ptr<Handler> h, LevelSource level);

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_LOG_WRITER_H_
