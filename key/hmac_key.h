// HMACKey: a 32-byte HMAC-SHA256 key, the MAC key of a key version.
// An immutable value, safe to share between threads.
#ifndef QUARN_KEY_HMAC_KEY_H_
#define QUARN_KEY_HMAC_KEY_H_

#include <array>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/crypto/random.h"
#include "key/key_type.h"

namespace zorvasrv::kms {
class HMACKey;
}

namespace quarn::key {

class HMACKey {
 public:
  // The empty key; Sum with it is a fatal error.
  HMACKey() = default;

  Hash hash() const { return hash_; }

  // HMAC-SHA256 of message under the key.
  std::array<uint8_t, kSumSize> Sum(std::span<const uint8_t> message) const;

  Error MarshalPB(zorvasrv::kms::HMACKey* msg) const;
  // A null message counts as the empty message.
  Error UnmarshalPB(const zorvasrv::kms::HMACKey* msg);
  Result<SecretBuffer> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);

  // Constant-time equality of hash and key bytes.
  bool Equal(const HMACKey& other) const;

 private:
  friend Result<HMACKey> NewHMACKey(Hash hash, std::span<const uint8_t> bytes);

  Hash hash_ = Hash::kUnset;
  SecretBytes<kKeySize> key_;
};

// A key over a copy of bytes; the hash is not checked (callers pass SHA256).
Result<HMACKey> NewHMACKey(Hash hash, std::span<const uint8_t> bytes);
// A key of 32 bytes from `random` (the system's secure source when empty).
Result<HMACKey> GenerateHMACKey(Hash hash, const crypto::RandomSource& random = {});

}  // namespace quarn::key

#endif  // QUARN_KEY_HMAC_KEY_H_
