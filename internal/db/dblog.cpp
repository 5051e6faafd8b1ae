/*
 * Hands each database log line to the test hook if one is set, otherwise to the process-wide
 * logger; a mutex guards the slot that holds the hook.
 */
#include "internal/db/dblog.h"

#include <memory>
#include <mutex>

#include "internal/log/logger.h"

namespace quarn::db {

namespace {

std::mutex hook_mu;
std::shared_ptr<const std::function<void(LogLevel, const std::string&)>>& hookSlot() {
  static auto* slot = new std::shared_ptr<const std::function<void(LogLevel, const std::string&)>>();
  return *slot;
}

}  // namespace

void SetLogHookForTesting(std::function<void(LogLevel, const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(hook_mu);
  if (hook) {
    hookSlot() = std::make_shared<const std::function<void(LogLevel, const std::string&)>>(std::move(hook));
  } else {
    hookSlot().reset();
  }
}

void logLine(LogLevel level, const std::string& message) {
  std::shared_ptr<const std::function<void(LogLevel, const std::string&)>> hook;
  {
    // Copying the pointer keeps the hook alive if another thread replaces it, and the call after
    // the unlock lets a hook log again without deadlock.
    std::lock_guard<std::mutex> lock(hook_mu);
    hook = hookSlot();
  }
  if (hook) {
    (*hook)(level, message);
    return;
  }
  log::Log(static_cast<log::Level>(level), message);
}

}  // namespace quarn::db
