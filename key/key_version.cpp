/*
 * Converts key versions and whole key rings between their stored messages and memory, and looks
 * versions up by number. A ring converts each entry through SecretKeyVersion, which in turn hands
 * the two keys to their own classes, so an error from the innermost key travels up unchanged. Both
 * UnmarshalPB methods build the result in locals and assign members last.
 */
#include "key/key_version.h"

#include "internal/protobuf/db.pb.h"
#include "key/binary.h"

namespace quarn::key {

Error SecretKeyVersion::MarshalPB(zorvasrv::kms::SecretKeyVersion* msg) const {
  // The keys are converted into local messages first, so msg stays untouched unless both succeed.
  zorvasrv::kms::SecretKey key_msg;
  zorvasrv::kms::HMACKey hmac_msg;
  Error err = key.MarshalPB(&key_msg);
  if (!err) err = hmac_key.MarshalPB(&hmac_msg);
  if (err) {
    // When the HMAC key is the one that fails, key_msg already holds the secret key's bytes.
    WipeMessage(&key_msg);
    WipeMessage(&hmac_msg);
    return err;
  }
  msg->mutable_key()->Swap(&key_msg);
  msg->mutable_hmackey()->Swap(&hmac_msg);
  msg->mutable_createdat()->set_seconds(created_at.UnixSeconds());
  msg->mutable_createdat()->set_nanos(created_at.Nanosecond());
  msg->set_createdby(created_by.String());
  msg->set_imported(is_imported);
  return Error();
}

Error SecretKeyVersion::UnmarshalPB(const zorvasrv::kms::SecretKeyVersion* msg) {
  const zorvasrv::kms::SecretKeyVersion& m =
      msg != nullptr ? *msg : zorvasrv::kms::SecretKeyVersion::default_instance();
  SecretKey k;
  // An absent key is passed on as null, which SecretKey refuses as length '0'.
  QUARN_RETURN_IF_ERROR(k.UnmarshalPB(m.has_key() ? &m.key() : nullptr));
  HMACKey h;
  QUARN_RETURN_IF_ERROR(h.UnmarshalPB(m.has_hmackey() ? &m.hmackey() : nullptr));
  QUARN_ASSIGN_OR_RETURN(mtls::Identity creator, mtls::ParseIdentity(m.createdby()));
  key = k;
  hmac_key = h;
  created_by = creator;
  // A missing timestamp reads as zero seconds: the Unix epoch.
  created_at = Time::Unix(m.createdat().seconds(), m.createdat().nanos());
  is_imported = m.imported();
  return Error();
}

Result<SecretBuffer> SecretKeyVersion::MarshalBinary() const {
  return MarshalBinaryOf<zorvasrv::kms::SecretKeyVersion>(*this);
}

Error SecretKeyVersion::UnmarshalBinary(std::span<const uint8_t> data) {
  return UnmarshalBinaryOf<zorvasrv::kms::SecretKeyVersion>(*this, data);
}

Error SecretKeyRing::UnmarshalPB(const zorvasrv::kms::SecretKeyRing* msg) {
  const zorvasrv::kms::SecretKeyRing& m =
      msg != nullptr ? *msg : zorvasrv::kms::SecretKeyRing::default_instance();
  std::unordered_map<uint32_t, SecretKeyVersion> versions;
  versions.reserve(m.versions().size());
  for (const auto& [number, version_msg] : m.versions()) {
    // Numbers may have gaps but may not pass the total: with total 5, versions 1, 3 and 4 are
    // accepted and 6 is refused.
    if (number > m.total()) {
      return Error::New("key: secret key version '" + std::to_string(number) +
                        "' exceeds the key ring total");
    }
    SecretKeyVersion v;
    QUARN_RETURN_IF_ERROR(v.UnmarshalPB(&version_msg));
    versions.emplace(number, std::move(v));
  }
  total_ = m.total();
  latest_ = m.latest();
  versions_ = std::move(versions);
  return Error();
}

std::pair<uint32_t, SecretKeyVersion> SecretKeyRing::Latest() const {
  auto it = versions_.find(latest_);
  // The latest number is taken from the message without a lookup, so it can name a version the map
  // lacks.
  if (it == versions_.end()) return {latest_, SecretKeyVersion()};
  return {latest_, it->second};
}

std::optional<SecretKeyVersion> SecretKeyRing::Get(uint32_t n) const {
  // In an empty ring the latest number is 0 as well, so the lookup finds nothing.
  if (n == 0) n = latest_;
  auto it = versions_.find(n);
  if (it == versions_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quarn::key
