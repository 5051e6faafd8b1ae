/*
 * Runs library setup at most once per process and turns the newest queued error into text,
 * emptying the queue only when it held something.
 */
#include "internal/base/openssl.h"

#include <mutex>

namespace quarn {

void InitOpenSSL() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  });
}

std::string OpenSSLErrorText(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace quarn
