// SecretKeyVersion: one numbered version of a named key, with its MAC key
// and who made it when. SecretKeyRing: the versions of one named key, built
// only from its stored form (the state database adds and removes versions
// on the stored message).
#ifndef QUARN_KEY_KEY_VERSION_H_
#define QUARN_KEY_KEY_VERSION_H_

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/base/time.h"
#include "key/hmac_key.h"
#include "key/secret_key.h"
#include "mtls/identity.h"

namespace zorvasrv::kms {
class SecretKeyVersion;
class SecretKeyRing;
}  // namespace zorvasrv::kms

namespace quarn::key {

struct SecretKeyVersion {
  SecretKey key;
  HMACKey hmac_key;
  Time created_at;
  mtls::Identity created_by;  // zero: unknown
  bool is_imported = false;   // key bytes came from the caller

  Error MarshalPB(zorvasrv::kms::SecretKeyVersion* msg) const;
  // Changes the version only when every field converts. A missing creation
  // time reads as the Unix epoch.
  Error UnmarshalPB(const zorvasrv::kms::SecretKeyVersion* msg);
  Result<SecretBuffer> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

class SecretKeyRing {
 public:
  SecretKeyRing() = default;

  // Replaces the content; on failure the ring is unchanged. A null message
  // gives the empty ring.
  Error UnmarshalPB(const zorvasrv::kms::SecretKeyRing* msg);

  // The latest number and its version (an empty version when none is
  // stored under it).
  std::pair<uint32_t, SecretKeyVersion> Latest() const;
  // Version n, or the latest for 0; nullopt when not stored.
  std::optional<SecretKeyVersion> Get(uint32_t n) const;

  uint32_t total() const { return total_; }
  uint32_t latest() const { return latest_; }
  size_t size() const { return versions_.size(); }

 private:
  uint32_t total_ = 0;
  uint32_t latest_ = 0;
  std::unordered_map<uint32_t, SecretKeyVersion> versions_;
};

}  // namespace quarn::key

#endif  // QUARN_KEY_KEY_VERSION_H_
