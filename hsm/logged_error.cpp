/*
 * Keeps one replaceable error callback for the whole process and hands errors to it.
 */
#include "hsm/logged_error.h"

#include <memory>

#include "internal/base/mutex.h"

namespace quarn::hsm {
namespace {

Mutex g_mu;
std::shared_ptr<ErrorLogger> g_logger GUARDED_BY(g_mu);

}  // namespace

void SetErrorLogger(ErrorLogger logger) {
  MutexLock lock(&g_mu);
  g_logger = logger ? std::make_shared<ErrorLogger>(std::move(logger)) : nullptr;
}

void LogError(const Error& err) {
  std::shared_ptr<ErrorLogger> logger;
  {
    MutexLock lock(&g_mu);
    // Copying the pointer keeps the callback alive while it runs unlocked, even if another thread
    // replaces it.
    logger = g_logger;
  }
  if (logger) (*logger)(err);
}

}  // namespace quarn::hsm
