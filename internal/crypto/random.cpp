#include "internal/crypto/random.h"

#include "internal/base/openssl.h"

#include <openssl/rand.h>

namespace quarn::crypto {

Error RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Error();
  InitOpenSSL();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error::New("crypto: random source failed: " + OpenSSLErrorText("RAND_bytes"));
  }
  return Error();
}

Error PrivateRandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Error();
  InitOpenSSL();
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error::New("crypto: random source failed: " + OpenSSLErrorText("RAND_priv_bytes"));
  }
  return Error();
}

Error ReadRandom(const RandomSource& source, std::span<uint8_t> out) {
  if (source) return source(out);
  return PrivateRandomBytes(out);
}

}  // namespace quarn::crypto
