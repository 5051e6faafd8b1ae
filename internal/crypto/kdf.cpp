/*
 * Stretches a key to the requested length by running HMAC over a numbered message, block after
 * block. The overloads without a digest fix it to SHA-256 and end in the one function that does
 * the work. One keyed context serves all blocks, and an HMAC failure aborts the process instead of
 * returning a partial key.
 */
#include "internal/crypto/kdf.h"

#include <openssl/core_names.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "internal/crypto/algorithms.h"

namespace quarn::crypto {

namespace {

void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// HMAC cannot fail with a valid digest and a fetched implementation; if the
// library still refuses, there is no key to hand out.
[[noreturn]] void HMACFailed() {
  std::fprintf(stderr, "crypto: HMAC failed: %s\n", OpenSSLErrorText("unknown error").c_str());
  std::abort();
}

}  // namespace

SecretBuffer DeriveKey(const EVP_MD* hash, std::span<const uint8_t> key, uint32_t length,
                       std::span<const uint8_t> label, std::span<const uint8_t> context) {
  SecretBuffer out(length);
  if (length == 0) return out;
  InitOpenSSL();

  const size_t s = static_cast<size_t>(EVP_MD_get_size(hash));
  // Rounds up: 33 bytes with a 32-byte digest give 1 + 1 = 2 blocks.
  const size_t n = length / s + (length % s != 0 ? 1 : 0);
  // Holds raw output, including the tail of the last block that is not handed out, so it is secret
  // too.
  SecretBuffer block(s);
  uint8_t counter[4];
  uint8_t len_field[4];
  const uint8_t separator = 0;
  // The total length goes into each block, so a shorter output is not a prefix of a longer one.
  PutLE32(len_field, length);

  EvpMacCtxPtr ctx = NewHMAC(hash, key.data(), key.size());
  if (ctx == nullptr) HMACFailed();
  size_t written = 0;
  for (size_t i = 1; i <= n; ++i) {
    // The cast cannot wrap: length fits 32 bits and s is at least 1, so n fits too.
    PutLE32(counter, static_cast<uint32_t>(i));
    size_t got = 0;
    // Initialising again without a key restarts from the keyed state.
    if ((i > 1 && EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1) ||
        EVP_MAC_update(ctx.get(), counter, sizeof counter) != 1 ||
        EVP_MAC_update(ctx.get(), label.data(), label.size()) != 1 ||
        EVP_MAC_update(ctx.get(), &separator, 1) != 1 ||
        EVP_MAC_update(ctx.get(), context.data(), context.size()) != 1 ||
        EVP_MAC_update(ctx.get(), len_field, sizeof len_field) != 1 ||
        EVP_MAC_final(ctx.get(), block.data(), &got, block.size()) != 1 || got != s) {
      HMACFailed();
    }
    // For 33 bytes this takes 32, then the 1 that is left.
    size_t take = std::min(s, static_cast<size_t>(length) - written);
    std::memcpy(out.data() + written, block.data(), take);
    written += take;
  }
  return out;
}

SecretBuffer DeriveKey(std::span<const uint8_t> key, uint32_t length, std::span<const uint8_t> label,
                       std::span<const uint8_t> context) {
  return DeriveKey(SHA256(), key, length, label, context);
}

SecretBuffer DeriveKey(std::span<const uint8_t> key, uint32_t length, std::string_view label,
                       std::span<const uint8_t> context) {
  return DeriveKey(SHA256(), key, length,
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()),
                   context);
}

}  // namespace quarn::crypto
