#include "internal/crypto/algorithms.h"

#include <openssl/core_names.h>

#include <cstdio>
#include <cstdlib>

namespace quarn::crypto {

namespace {

// A missing algorithm means a broken build of the library; nothing can work.
[[noreturn]] void Missing(const char* name) {
  std::fprintf(stderr, "crypto: algorithm %s is not available\n", name);
  std::abort();
}

// The algorithm `name` of the default library context, by the library's
// fetch function for its kind (cipher, digest, MAC).
template <typename T>
T* Fetch(T* (*fetch)(OSSL_LIB_CTX*, const char*, const char*), const char* name) {
  InitOpenSSL();
  T* algorithm = fetch(nullptr, name, nullptr);
  if (algorithm == nullptr) Missing(name);
  return algorithm;
}

}  // namespace

const EVP_CIPHER* AES256GCM() {
  static const EVP_CIPHER* c = Fetch(EVP_CIPHER_fetch, "AES-256-GCM");
  return c;
}

const EVP_CIPHER* ChaCha20Poly1305() {
  static const EVP_CIPHER* c = Fetch(EVP_CIPHER_fetch, "ChaCha20-Poly1305");
  return c;
}

const EVP_MD* SHA256() {
  static const EVP_MD* md = Fetch(EVP_MD_fetch, "SHA256");
  return md;
}

const EVP_MAC* HMACAlgorithm() {
  static const EVP_MAC* mac = Fetch(EVP_MAC_fetch, "HMAC");
  return mac;
}

const EVP_MAC_CTX* HMACSHA256Template() {
  static const EVP_MAC_CTX* tmpl = [] {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(const_cast<EVP_MAC*>(HMACAlgorithm()));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) Missing("HMAC-SHA256");
    return ctx;
  }();
  return tmpl;
}

EvpMacCtxPtr NewHMACSHA256(const uint8_t* key, size_t key_len) {
  // A null key would mean "keep the previous key", which a new context lacks.
  static const uint8_t kEmptyKey = 0;
  if (key == nullptr) key = &kEmptyKey;
  EvpMacCtxPtr ctx(EVP_MAC_CTX_dup(HMACSHA256Template()));
  if (ctx == nullptr || EVP_MAC_init(ctx.get(), key, key_len, nullptr) != 1) return nullptr;
  return ctx;
}

EvpMacCtxPtr NewHMAC(const EVP_MD* md, const uint8_t* key, size_t key_len) {
  if (md == SHA256()) return NewHMACSHA256(key, key_len);
  static const uint8_t kEmptyKey = 0;
  if (key == nullptr) key = &kEmptyKey;
  EvpMacCtxPtr ctx(EVP_MAC_CTX_new(const_cast<EVP_MAC*>(HMACAlgorithm())));
  if (ctx == nullptr) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key, key_len, params) != 1) return nullptr;
  return ctx;
}

}  // namespace quarn::crypto
