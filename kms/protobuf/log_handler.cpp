/*
 * Routes the Protocol Buffers library's log messages to one sink shared by the whole process. Both
 * install functions register Handle under the state's mutex and then set the installed flag.
 * Handle looks the sink up anew for each message, so a later InstallLogHandler changes where
 * messages go from then on.
 */
#include "kms/protobuf/log_handler.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <google/protobuf/stubs/logging.h>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace quarn::kms::protobuf {
namespace {

// The sink in use; replaced whole so that a message being handled keeps
// the sink it started with.
struct SinkState {
  Mutex mu;
  std::shared_ptr<const LibraryLogSink> sink GUARDED_BY(mu);
};

SinkState& State() {
  // Allocated once and never freed, so a message logged during static destruction still finds a
  // live mutex and sink.
  static auto* state = new SinkState();
  return *state;
}

std::atomic<bool> installed{false};

LibraryLogLevel Convert(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return LibraryLogLevel::kInfo;
    case google::protobuf::LOGLEVEL_WARNING:
      return LibraryLogLevel::kWarning;
    case google::protobuf::LOGLEVEL_ERROR:
      return LibraryLogLevel::kError;
    case google::protobuf::LOGLEVEL_FATAL:
      return LibraryLogLevel::kFatal;
  }
  return LibraryLogLevel::kError;
}

void Handle(google::protobuf::LogLevel level, const char* filename, int line,
            const std::string& message) {
  std::shared_ptr<const LibraryLogSink> sink;
  {
    SinkState& s = State();
    MutexLock lock(&s.mu);
    // The copied pointer keeps the sink alive once the lock is released. Calling it outside the
    // lock lets a sink call InstallLogHandler itself without a deadlock.
    sink = s.sink;
  }
  if (sink != nullptr && *sink) {
    (*sink)(Convert(level), filename == nullptr ? "" : filename, line, message);
  }
}

}  // namespace

void InstallLogHandler(LibraryLogSink sink) {
  SinkState& s = State();
  MutexLock lock(&s.mu);
  s.sink = sink ? std::make_shared<const LibraryLogSink>(std::move(sink)) : nullptr;
  google::protobuf::SetLogHandler(&Handle);
  installed.store(true, std::memory_order_release);
}

void EnsureLogHandler() {
  if (installed.load(std::memory_order_acquire)) return;
  SinkState& s = State();
  MutexLock lock(&s.mu);
  // Second look under the lock: another thread may have finished installing since the first check,
  // and then there is nothing left to do.
  if (installed.load(std::memory_order_relaxed)) return;
  google::protobuf::SetLogHandler(&Handle);
  installed.store(true, std::memory_order_release);
}

}  // namespace quarn::kms::protobuf
