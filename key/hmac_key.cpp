/*
 * Computes HMAC-SHA256 sums under a 32-byte key and converts that key to and from its stored
 * message. Bytes enter through NewHMACKey, which checks only their length, or through UnmarshalPB,
 * which also insists on the SHA-256 code. A key can therefore carry an unknown hash, so Sum and
 * MarshalPB check it again: Sum ends the process, MarshalPB returns an error.
 */
#include "key/hmac_key.h"

#include <cstring>

#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/crypto/algorithms.h"
#include "internal/protobuf/db.pb.h"
#include "key/binary.h"
#include "key/fatal.h"

namespace quarn::key {

std::array<uint8_t, kSumSize> HMACKey::Sum(std::span<const uint8_t> message) const {
  if (hash_ == Hash::kUnset) Fatal("key: usage of empty or uninitialized HMAC key detected");
  if (hash_ != Hash::kSHA256) {
    Fatal("key: unknown HMAC key hash '" + std::to_string(static_cast<uint32_t>(hash_)) + "'");
  }
  std::array<uint8_t, kSumSize> sum;
  crypto::EvpMacCtxPtr mac = crypto::NewHMACSHA256(key_.data(), kKeySize);
  size_t n = 0;
  // Each step runs only if the ones before it succeeded, so a null context never reaches OpenSSL.
  bool ok = mac != nullptr;
  // EVP_MAC_update takes any size_t length.
  ok = ok && EVP_MAC_update(mac.get(), message.data(), message.size()) == 1;
  ok = ok && EVP_MAC_final(mac.get(), sum.data(), &n, sum.size()) == 1 && n == kSumSize;
  // HMAC over a fetched SHA-256 only fails when memory runs out; a wrong MAC
  // must never be handed out in its place.
  if (!ok) Fatal("key: HMAC-SHA256 failed: " + OpenSSLErrorText("unknown error"));
  return sum;
}

Error HMACKey::MarshalPB(zorvasrv::kms::HMACKey* msg) const {
  if (hash_ == Hash::kUnset) return Error::New("key: HMAC key is not initialized");
  if (hash_ != Hash::kSHA256) {
    return Error::New("key: invalid HMAC key hash '" + std::to_string(static_cast<uint32_t>(hash_)) + "'");
  }
  msg->set_key(key_.data(), kKeySize);
  msg->set_hash(static_cast<uint32_t>(hash_));
  return Error();
}

Error HMACKey::UnmarshalPB(const zorvasrv::kms::HMACKey* msg) {
  // The default instance has an empty key, so a null message is refused below with length '0'.
  const zorvasrv::kms::HMACKey& m = msg != nullptr ? *msg : zorvasrv::kms::HMACKey::default_instance();
  if (m.key().size() != kKeySize) {
    return Error::New("key: invalid HMAC key length '" + std::to_string(m.key().size()) + "'");
  }
  if (m.hash() != static_cast<uint32_t>(Hash::kSHA256)) {
    return Error::New("key: invalid HMAC key hash '" + std::to_string(m.hash()) + "'");
  }
  // Both checks have passed by now; a refused message leaves the old key and hash in place.
  std::memcpy(key_.data(), m.key().data(), kKeySize);
  hash_ = Hash::kSHA256;
  return Error();
}

Result<SecretBuffer> HMACKey::MarshalBinary() const { return MarshalBinaryOf<zorvasrv::kms::HMACKey>(*this); }

Error HMACKey::UnmarshalBinary(std::span<const uint8_t> data) {
  return UnmarshalBinaryOf<zorvasrv::kms::HMACKey>(*this, data);
}

bool HMACKey::Equal(const HMACKey& other) const { return hash_ == other.hash_ && key_.Equal(other.key_); }

Result<HMACKey> NewHMACKey(Hash hash, std::span<const uint8_t> bytes) {
  if (bytes.size() != kKeySize) {
    return Errorf("key: invalid key length '%d' for '%s'", bytes.size(), String(hash));
  }
  HMACKey k;
  // Kept as given: code 5 with 32 bytes builds a key, which MarshalPB later refuses.
  k.hash_ = hash;
  std::memcpy(k.key_.data(), bytes.data(), kKeySize);
  return k;
}

Result<HMACKey> GenerateHMACKey(Hash hash, const crypto::RandomSource& random) {
  SecretBytes<kKeySize> bytes;
  QUARN_RETURN_IF_ERROR(crypto::ReadRandom(random, bytes.span()));
  return NewHMACKey(hash, bytes.span());
}

}  // namespace quarn::key
