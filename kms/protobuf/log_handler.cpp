#include "kms/protobuf/log_handler.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <google/protobuf/stubs/logging.h>

namespace quarn::kms::protobuf {
namespace {

std::mutex sink_mu;
std::atomic<bool> installed{false};
std::shared_ptr<const LibraryLogSink>& CurrentSink() {
  static auto* sink = new std::shared_ptr<const LibraryLogSink>();
  return *sink;
}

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
    std::lock_guard<std::mutex> lock(sink_mu);
    sink = CurrentSink();
  }
  if (sink != nullptr && *sink) {
    (*sink)(Convert(level), filename == nullptr ? "" : filename, line, message);
  }
}

}  // namespace

void InstallLogHandler(LibraryLogSink sink) {
  {
    std::lock_guard<std::mutex> lock(sink_mu);
    CurrentSink() = sink ? std::make_shared<const LibraryLogSink>(std::move(sink)) : nullptr;
  }
  google::protobuf::SetLogHandler(&Handle);
  installed.store(true, std::memory_order_release);
}

void EnsureLogHandler() {
  if (installed.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(sink_mu);
  google::protobuf::SetLogHandler(&Handle);
  installed.store(true, std::memory_order_release);
}

}  // namespace quarn::kms::protobuf
