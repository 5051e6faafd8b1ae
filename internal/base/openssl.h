// The one header through which the project includes OpenSSL. It refuses to
// compile against anything older than 3.5 (ML-DSA), which guards against a
// target that picks up the system's 3.0 headers by accident.
#ifndef QUARN_INTERNAL_BASE_OPENSSL_H_
#define QUARN_INTERNAL_BASE_OPENSSL_H_

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <memory>
#include <string>

static_assert(OPENSSL_VERSION_NUMBER >= 0x30500000L, "OpenSSL 3.5 or newer is required");

namespace quarn {

// Initialises OpenSSL once without reading the system's openssl.cnf, whose
// restrictions (signature algorithms, security levels) would break ML-DSA
// handshakes. Safe to call from any thread, any number of times.
void InitOpenSSL();

// The text of the newest OpenSSL error on this thread's queue (and clears
// the queue); `fallback` when the queue is empty.
std::string OpenSSLErrorText(const char* fallback);

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

struct EvpPkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter>;

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;

struct EvpCipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxDeleter>;

}  // namespace quarn

#endif  // QUARN_INTERNAL_BASE_OPENSSL_H_
