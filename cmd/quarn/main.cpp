#include <cstdio>

#include "internal/base/openssl.h"

int main() {
  quarn::InitOpenSSL();
  std::printf("quarn (%s)\n", OpenSSL_version(OPENSSL_VERSION));
  return 0;
}
