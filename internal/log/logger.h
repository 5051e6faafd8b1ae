// Logger fans each log record out to a list of handlers and keeps a ring of
// recent records. One process-wide logger serves the whole program through
// the free functions below; handlers can be attached and detached at any
// time without stopping concurrent logging.
//
//   log::Infof("cluster: node %s joined", addr);
//   return log::NewError("db: enclave %q is damaged", name);  // logged once, at ERROR
//
// A disabled level costs one atomic load: nothing is formatted, no time is
// read and no stack is captured.
#ifndef QUARN_INTERNAL_LOG_LOGGER_H_
#define QUARN_INTERNAL_LOG_LOGGER_H_

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/log/handler.h"
#include "internal/log/level.h"
#include "internal/log/record.h"
#include "internal/log/ring.h"

// Placed after a call whose caller must stay on the stack while it runs,
// so that the compiler cannot turn the call into a jump.
#define QUARN_LOG_KEEP_FRAME() asm volatile("")

namespace quarn::log {

class MultiHandler;

namespace internal {

// Make a record and hand it out when some handler is enabled; the frames
// start at the caller of the inline logging call.
[[gnu::noinline]] void Emit(MultiHandler& h, Level level, std::string_view message);
[[gnu::noinline]] void EmitFormatted(MultiHandler& h, Level level, std::string_view format,
                                     std::initializer_list<FormatArg> args);

}  // namespace internal

// The handler inside every Logger: an immutable handler list replaced
// copy-on-write, and the ring of recent records.
//
// Reading the list takes no lock: a reader announces itself in a counter of
// its own (one cache line per shard of threads) for the current epoch, loads
// the list pointer, asks the handlers whether they are enabled and, if one
// is, takes a reference to the list before it leaves. Add and Remove publish
// a new list, advance the epoch and wait for the few instructions that the
// readers of the old epoch still need; the old list, and a detached handler
// with it, is released when the last call that holds it returns. Neither
// waits for a handler to finish writing.
class MultiHandler final : public Handler {
 public:
  MultiHandler() = default;
  ~MultiHandler() override;
  MultiHandler(const MultiHandler&) = delete;
  MultiHandler& operator=(const MultiHandler&) = delete;

  // True when some attached handler is enabled for the level.
  bool Enabled(Level level) const override;
  // Stores the record in the ring once, before the first enabled handler,
  // and passes it to every enabled handler in list order; gives the first
  // handler error.
  quarn::Error Handle(const Record& record) override;

  // False when no attached handler can be enabled for `level`: one load.
  bool MaybeEnabled(Level level) const { return level >= gate_.load(std::memory_order_relaxed); }

  // Attaches `h` in front of the others; false when absent or already attached.
  bool Add(std::shared_ptr<Handler> h);
  // Detaches `h`; false when absent or not attached. Calls already on their
  // way may still reach it; it stays alive until they return.
  bool Remove(const Handler* h);

  void SetRecords(std::vector<Record> records, size_t n) { ring_.Reset(std::move(records), n); }
  std::vector<Record> Records() const { return ring_.Snapshot(); }

 private:
  friend void internal::Emit(MultiHandler&, Level, std::string_view);
  friend void internal::EmitFormatted(MultiHandler&, Level, std::string_view, std::initializer_list<FormatArg>);

  struct List;
  class ReadSection;

  static constexpr int kShards = 16;
  struct alignas(64) Shard {
    std::atomic<int64_t> readers[2] = {0, 0};  // by epoch parity
  };

  static bool AnyEnabled(const List* list, Level level);
  // The current list when one of its handlers is enabled for `level`.
  std::shared_ptr<const List> Acquire(Level level) const;
  quarn::Error HandleList(const List& list, const Record& record);

  // Publishes a new list and releases the old one when no reader can hold it.
  void Publish(std::shared_ptr<const List> list) REQUIRES(change_mu_);
  // Returns once every reader that began before the call has finished.
  void WaitForReaders();

  mutable Shard shards_[kShards];  // readers announce themselves here
  std::atomic<uint64_t> epoch_{0};
  std::atomic<const List*> list_{nullptr};
  // No level below it can be enabled: the lowest LowestEnabled() of the list.
  std::atomic<Level> gate_{std::numeric_limits<Level>::max()};
  // Serialises Add and Remove so that the gate always matches the latest
  // list; logging never takes it.
  Mutex change_mu_;
  std::shared_ptr<const List> current_ GUARDED_BY(change_mu_);
  // Old lists that a change from within a read section could not wait for.
  std::vector<std::shared_ptr<const List>> retired_ GUARDED_BY(change_mu_);
  RecordRing ring_;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<MultiHandler> h) : h_(std::move(h)) {}

  // True when at least one attached handler is enabled for the level: test
  // it before building an expensive message.
  bool Enabled(Level level) const { return h_->MaybeEnabled(level) && h_->Enabled(level); }

  [[gnu::always_inline]] void Log(Level level, std::string_view message) {
    if (h_->MaybeEnabled(level)) {
      internal::Emit(*h_, level, message);
      QUARN_LOG_KEEP_FRAME();
    }
  }
  [[gnu::always_inline]] void Debug(std::string_view message) { Log(kLevelDebug, message); }
  [[gnu::always_inline]] void Info(std::string_view message) { Log(kLevelInfo, message); }
  [[gnu::always_inline]] void Warn(std::string_view message) { Log(kLevelWarn, message); }
  [[gnu::always_inline]] void Error(std::string_view message) { Log(kLevelError, message); }

  template <typename... Args>
  [[gnu::always_inline]] void Logf(Level level, std::string_view format, const Args&... args) {
    // The full test first: arguments with a String() are turned into text
    // as soon as they are wrapped.
    if (Enabled(level)) {
      internal::EmitFormatted(*h_, level, format, {FormatArg(args)...});
      QUARN_LOG_KEEP_FRAME();
    }
  }
  template <typename... Args>
  [[gnu::always_inline]] void Debugf(std::string_view format, const Args&... args) {
    Logf(kLevelDebug, format, args...);
  }
  template <typename... Args>
  [[gnu::always_inline]] void Infof(std::string_view format, const Args&... args) {
    Logf(kLevelInfo, format, args...);
  }
  template <typename... Args>
  [[gnu::always_inline]] void Warnf(std::string_view format, const Args&... args) {
    Logf(kLevelWarn, format, args...);
  }
  template <typename... Args>
  [[gnu::always_inline]] void Errorf(std::string_view format, const Args&... args) {
    Logf(kLevelError, format, args...);
  }

  // The logger's multiHandler, e.g. for the writer adapter.
  std::shared_ptr<log::Handler> Handler() const { return h_; }

  // Attaches a handler in front of the others; false when it is absent or
  // already attached (the same handler object).
  bool Add(std::shared_ptr<log::Handler> h) { return h_->Add(std::move(h)); }
  // Detaches a handler; false when it is absent or not attached. Records
  // already on their way may still reach it.
  bool Remove(const std::shared_ptr<log::Handler>& h) { return h_->Remove(h.get()); }

  // Installs a ring of max(n, records.size()) recent records, starting with
  // `records` (oldest first); size 0 switches the ring off.
  void SetRecords(std::vector<Record> records, size_t n) { h_->SetRecords(std::move(records), n); }
  // A copy of the ring, oldest first; empty without a ring.
  std::vector<Record> Records() const { return h_->Records(); }

 private:
  std::shared_ptr<MultiHandler> h_;
};

// A logger over `h`: one that shares `h` when it is a MultiHandler, else a
// new MultiHandler with `h` attached (none when `h` is absent).
Logger New(std::shared_ptr<Handler> h);

namespace internal {
Logger* NewDefault();
}  // namespace internal

// The process-wide logger: no handlers and no ring until the program adds
// them. Never destroyed, so that logging during exit stays safe.
inline Logger& Default() {
  static Logger* const logger = internal::NewDefault();
  return *logger;
}

// The free functions log on the process-wide logger.
inline bool Enabled(Level level) { return Default().Enabled(level); }
[[gnu::always_inline]] inline void Log(Level level, std::string_view message) {
  Default().Log(level, message);
}
[[gnu::always_inline]] inline void Debug(std::string_view message) { Default().Log(kLevelDebug, message); }
[[gnu::always_inline]] inline void Info(std::string_view message) { Default().Log(kLevelInfo, message); }
[[gnu::always_inline]] inline void Warn(std::string_view message) { Default().Log(kLevelWarn, message); }
[[gnu::always_inline]] inline void Error(std::string_view message) { Default().Log(kLevelError, message); }

template <typename... Args>
[[gnu::always_inline]] inline void Debugf(std::string_view format, const Args&... args) {
  Default().Logf(kLevelDebug, format, args...);
}
template <typename... Args>
[[gnu::always_inline]] inline void Infof(std::string_view format, const Args&... args) {
  Default().Logf(kLevelInfo, format, args...);
}
template <typename... Args>
[[gnu::always_inline]] inline void Warnf(std::string_view format, const Args&... args) {
  Default().Logf(kLevelWarn, format, args...);
}
template <typename... Args>
[[gnu::always_inline]] inline void Errorf(std::string_view format, const Args&... args) {
  Default().Logf(kLevelError, format, args...);
}

// Makes the error of `format` and `args` (the first %w argument is its
// cause), logs its text once at ERROR on the process-wide logger with the
// caller's stack, and returns it for the caller to pass upwards.
template <typename... Args>
[[gnu::always_inline]] inline quarn::Error NewError(std::string_view format, const Args&... args) {
  quarn::Error err = ::quarn::Errorf(format, args...);
  Default().Log(kLevelError, err.message());
  return err;
}

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_LOGGER_H_
