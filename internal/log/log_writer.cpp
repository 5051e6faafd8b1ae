/*
 * Turns each write into one record for a handler, or drops it with success when the level is
 * disabled.
 */
#include "internal/log/log_writer.h"

#include <string>

#include "internal/base/time.h"
#include "internal/log/record.h"

namespace quarn::log {

namespace {

class HandlerWriter final : public Writer {
 public:
  HandlerWriter(std::shared_ptr<Handler> h, LevelSource level) : h_(std::move(h)), level_(std::move(level)) {}

  // Needs a stack frame of its own: if inlined, the skip count below would drop the caller
  // instead.
  [[gnu::noinline]] quarn::Error Write(std::string_view data) override {
    // Read once, so that the test and the record agree even if the level changes meanwhile.
    Level level = level_.Get(kLevelInfo);
    if (h_ == nullptr || !h_->Enabled(level)) return quarn::Error();
    if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
    // Skip 1 leaves out Write: the first frame is the code that called it.
    Record r = NewRecord(Time::Now(), level, std::string(data), 1);
    quarn::Error err = h_->Handle(r);
    asm volatile("");
    return err;
  }

 private:
  const std::shared_ptr<Handler> h_;
  const LevelSource level_;
};

}  // namespace

std::shared_ptr<Writer> NewLogWriter(std::shared_ptr<Handler> h, LevelSource level) {
  return std::make_shared<HandlerWriter>(std::move(h), std::move(level));
}

}  // namespace quarn::log
