/*
 * Fills buffers from OpenSSL's generators, or from a source the caller passes in, and reports a
 * failure as an Error.
 */
#include "internal/crypto/random.h"

#include <algorithm>
#include <climits>

#include "internal/base/openssl.h"

#include <openssl/rand.h>

namespace quarn::crypto {

namespace {

// OpenSSL counts in int: larger requests are filled in pieces.
template <int (*kRead)(unsigned char*, int)>
bool Fill(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t n = std::min(out.size(), static_cast<size_t>(INT_MAX));
    // On failure the pieces already written stay in the buffer, so callers must not use it after
    // an error.
    if (kRead(out.data(), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace

Error RandomBytes(std::span<uint8_t> out) {
  // An empty span succeeds without touching OpenSSL.
  if (out.empty()) return Error();
  InitOpenSSL();
  if (!Fill<RAND_bytes>(out)) {
    return Error::New("crypto: random source failed: " + OpenSSLErrorText("RAND_bytes"));
  }
  return Error();
}

Error PrivateRandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Error();
  InitOpenSSL();
  if (!Fill<RAND_priv_bytes>(out)) {
    return Error::New("crypto: random source failed: " + OpenSSLErrorText("RAND_priv_bytes"));
  }
  return Error();
}

Error ReadRandom(const RandomSource& source, std::span<uint8_t> out) {
  // An empty std::function tests false; a set source is called even for an empty span.
  if (source) return source(out);
  return PrivateRandomBytes(out);
}

}  // namespace quarn::crypto
