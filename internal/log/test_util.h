// Sinks, sources and handlers for the logging tests.
#ifndef QUARN_INTERNAL_LOG_TEST_UTIL_H_
#define QUARN_INTERNAL_LOG_TEST_UTIL_H_

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/log/handler.h"
#include "internal/log/io.h"

namespace quarn::log::testing {

// Collects everything written; each Write is kept as one chunk.
class StringWriter final : public Writer {
 public:
  quarn::Error Write(std::string_view data) override {
    MutexLock l(&mu_);
    chunks_.emplace_back(data);
    return err_;
  }
  std::string str() {
    MutexLock l(&mu_);
    std::string out;
    for (const auto& c : chunks_) out += c;
    return out;
  }
  std::vector<std::string> chunks() {
    MutexLock l(&mu_);
    return chunks_;
  }
  void set_error(quarn::Error err) {
    MutexLock l(&mu_);
    err_ = std::move(err);
  }

 private:
  Mutex mu_;
  std::vector<std::string> chunks_ GUARDED_BY(mu_);
  quarn::Error err_ GUARDED_BY(mu_);
};

// Reads a fixed byte string, at most `step` bytes per call.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string data, size_t step = 1 << 20) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return kErrEOF;
    size_t n = std::min({buf.size(), data_.size() - pos_, step_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
};

// Keeps copies of the records it accepts (at or above `min`).
class CaptureHandler final : public Handler {
 public:
  explicit CaptureHandler(Level min = kLevelMin, quarn::Error err = {}) : min_(min), err_(std::move(err)) {}
  bool Enabled(Level level) const override { return level >= min_; }
  quarn::Error Handle(const Record& r) override {
    MutexLock l(&mu_);
    records_.push_back(r);
    if (order_ != nullptr) order_->push_back(this);
    return err_;
  }
  Level LowestEnabled() const override { return min_; }

  std::vector<Record> records() {
    MutexLock l(&mu_);
    return records_;
  }
  // Every handler that shares `order` appends itself on each call.
  void set_order(std::vector<const Handler*>* order) {
    MutexLock l(&mu_);
    order_ = order;
  }

 private:
  const Level min_;
  const quarn::Error err_;
  Mutex mu_;
  std::vector<Record> records_ GUARDED_BY(mu_);
  std::vector<const Handler*>* order_ GUARDED_BY(mu_) = nullptr;
};

// Counts how often it is turned into text, to prove that a disabled log
// call formats nothing.
struct CountingArg {
  std::atomic<int>* count;
  std::string String() const {
    count->fetch_add(1);
    return "counted";
  }
};

}  // namespace quarn::log::testing

#endif  // QUARN_INTERNAL_LOG_TEST_UTIL_H_
