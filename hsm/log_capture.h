// A log handler for the package's tests: keeps the messages of the records
// at or above a level, so a test can check what a backend logged.
#ifndef QUARN_HSM_LOG_CAPTURE_H_
#define QUARN_HSM_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/log/handler.h"

namespace quarn::hsm::testing {

class LogCapture : public log::Handler {
 public:
  explicit LogCapture(log::Level lowest) : lowest_(lowest) {}
  bool Enabled(log::Level level) const override { return level >= lowest_; }
  quarn::Error Handle(const log::Record& r) override {
    MutexLock lock(&mu_);
    messages_.push_back(r.message);
    return quarn::Error();
  }
  std::vector<std::string> messages() {
    MutexLock lock(&mu_);
    return messages_;
  }

 private:
  const log::Level lowest_;
  Mutex mu_;
  std::vector<std::string> messages_ GUARDED_BY(mu_);
};

}  // namespace quarn::hsm::testing

#endif  // QUARN_HSM_LOG_CAPTURE_H_
