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

EVP_CIPHER* FetchCipher(const char* name) {
  InitOpenSSL();
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) Missing(name);
  return c;
}

}  // namespace

const EVP_CIPHER* AES256GCM() {
  static const EVP_CIPHER* c = FetchCipher("AES-256-GCM");
  return c;
}

const EVP_CIPHER* ChaCha20Poly1305() {
  static const EVP_CIPHER* c = FetchCipher("ChaCha20-Poly1305");
  return c;
}

const EVP_MD* SHA256() {
  static const EVP_MD* md = [] {
    InitOpenSSL();
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) Missing("SHA256");
    return m;
  }();
  return md;
}

const EVP_MAC* HMACAlgorithm() {
  static const EVP_MAC* mac = [] {
    InitOpenSSL();
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) Missing("HMAC");
    return m;
  }();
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
