// TermHandler writes one human-readable line per record, for the operator's
// terminal and the plain-text log stream:
//
//   2026-03-01 17:05:09 INFO  cluster: node 10.0.0.2:7373 joined
//
// The time is UTC, the level padded to five characters; records at or above
// the trace level add one line per call frame. Colours are used only when
// the sink is a terminal and NO_COLOR is unset or empty. Control characters
// in the text are escaped, so that text from clients, peers or outside
// services can neither forge log lines nor drive the terminal.
#ifndef QUARN_INTERNAL_LOG_TERM_HANDLER_H_
#define QUARN_INTERNAL_LOG_TERM_HANDLER_H_

#include <atomic>
#include <memory>
#include <string_view>

#include "internal/log/handler.h"
#include "internal/pool/pool.h"
#include "internal/log/io.h"
#include "internal/log/mutex_writer.h"

namespace quarn::log {

class TermHandler final : public WriterHandler {
 public:
  TermHandler(std::shared_ptr<Writer> w, HandlerOptions opts, bool colorize);

  quarn::Error Handle(const Record& record) override;

  bool colorize() const { return colorize_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> colorize_;
};

// A terminal handler over `w` with `opts` (all defaults when omitted);
// colours when `w` is a FileWriter on a terminal.
std::shared_ptr<TermHandler> NewTermHandler(std::shared_ptr<Writer> w, HandlerOptions opts = {});

// Appends the terminal text of one record (its line and, when `trace`, its
// frame lines) to `out`.
void AppendTermRecord(pool::Buffer* out, const Record& record, bool colorize, bool trace);

// Appends `text` with the control characters escaped: "\n", "\r", "\t",
// "\xNN" for the other C0 codes and DEL (ESC is "\x1b"), "\u00NN" for the
// C1 controls U+0080 to U+009F, and "\xNN" for each byte that is not part
// of valid UTF-8. Printable text, UTF-8 included, is unchanged.
void AppendEscaped(pool::Buffer* out, std::string_view text);

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_TERM_HANDLER_H_
