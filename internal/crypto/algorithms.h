// The OpenSSL algorithm objects of the hot paths, fetched once per process
// so that no message pays for a provider lookup. They hold no key material.
#ifndef QUARN_INTERNAL_CRYPTO_ALGORITHMS_H_
#define QUARN_INTERNAL_CRYPTO_ALGORITHMS_H_

#include "internal/base/openssl.h"

namespace quarn::crypto {

const EVP_CIPHER* AES256GCM();
const EVP_CIPHER* ChaCha20Poly1305();
const EVP_MD* SHA256();
const EVP_MAC* HMACAlgorithm();

// A keyless HMAC-SHA256 context to duplicate: EVP_MAC_CTX_dup of it plus
// EVP_MAC_init with a key avoids fetching the digest on every message.
const EVP_MAC_CTX* HMACSHA256Template();

struct EvpMacCtxDeleter {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, EvpMacCtxDeleter>;

// A fresh HMAC-SHA256 context of the template, keyed with key (which may be
// empty); null on failure.
EvpMacCtxPtr NewHMACSHA256(const uint8_t* key, size_t key_len);
// A fresh HMAC context over any digest; SHA-256 takes the template path.
EvpMacCtxPtr NewHMAC(const EVP_MD* md, const uint8_t* key, size_t key_len);

}  // namespace quarn::crypto

#endif  // QUARN_INTERNAL_CRYPTO_ALGORITHMS_H_
