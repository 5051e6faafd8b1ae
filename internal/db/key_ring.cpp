/*
 * Changes and reads the encrypted key rings of an enclave inside the caller's transaction.
 * Functions that need a ring's contents find the enclave, decrypt its key with the root key, then
 * open the stored record under associated data built from enclave and ring name. Changes are made
 * on the decoded ring, which is sealed again and written back whole. Existence checks come before
 * decryption, so a missing ring or a refused duplicate is reported without touching key material.
 */
#include "internal/db/key_ring.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "internal/base/format.h"
#include "internal/db/record.h"
#include "key/secret_key.h"
#include "kms/error.h"
#include "tarrow/tx.h"

namespace quarn::db {

namespace {

// Wipes the key material of a decoded ring.
void wipeRing(zorvasrv::kms::SecretKeyRing* ring) {
  for (auto& [n, v] : *ring->mutable_versions()) {
    // The presence check matters because mutable_key() on an unset field would create an empty
    // submessage in the version.
    if (v.has_key()) {
      std::string* k = v.mutable_key()->mutable_key();
      SecureWipe(k->data(), k->size());
    }
    if (v.has_hmackey()) {
      std::string* k = v.mutable_hmackey()->mutable_key();
      SecureWipe(k->data(), k->size());
    }
  }
}

// Wipes a decoded ring before it is dropped.
class RingWiper {
 public:
  explicit RingWiper(zorvasrv::kms::SecretKeyRing* ring) : ring_(ring) {}
  // Runs on every return path, early errors included. The wiper must be declared after the ring it
  // points to: locals are destroyed in reverse order, so the ring is still alive here.
  ~RingWiper() { wipeRing(ring_); }
  RingWiper(const RingWiper&) = delete;
  RingWiper& operator=(const RingWiper&) = delete;

 private:
  zorvasrv::kms::SecretKeyRing* ring_;
};

Result<tarrow::Bucket*> createKeyBucket(tarrow::Bucket& enclave) {
  Result<tarrow::Bucket*> keys = enclave.CreateBucketIfNotExists(kKeyBucket);
  if (!keys.ok()) {
    return dbError(Errorf("db: failed to create bucket %s: %w", kKeyBucket, keys.error()));
  }
  return keys;
}

}  // namespace

Error createSecretKey(tarrow::Tx& tx, std::string_view enclave, std::string_view name,
                      const zorvasrv::kms::SecretKeyVersion* version, bool must_not_exist,
                      const key::SecretKey& root_key) {
  // The change always carries a version; refuse one that does not rather
  // than store a version without key material.
  if (version == nullptr || !version->has_key()) {
    return Error::WithStatus(400, "invalid secret key version");
  }
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  // The bucket may be created here although a later step fails, so a caller that gets an error
  // should roll the transaction back.
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * keys, createKeyBucket(*bucket));

  std::string_view stored;
  const bool exists = getValue(*keys, name, &stored);
  if (exists && must_not_exist) return kms::kErrKeyAlreadyExists;

  QUARN_ASSIGN_OR_RETURN(key::SecretKey enclave_key, decryptEnclaveKey(*bucket, enclave, root_key));
  // The associated data ties the record to this enclave and name: a value copied from ring "a" to
  // ring "b" no longer decrypts.
  const std::string ad = join({kEnclaveBucket, enclave, kKeyBucket, name});

  zorvasrv::kms::SecretKeyRing ring;
  RingWiper wipe(&ring);
  if (exists) {
    QUARN_RETURN_IF_ERROR(openRecord(enclave_key, stored, ad, &ring, "secret key", name));
    // Total is the highest number ever given out. At 4294967295 the addition below would wrap to
    // 0, which deleteSecretKey reads as "the latest".
    if (ring.total() == std::numeric_limits<uint32_t>::max()) {
      return Error::WithStatus(
          409, "secret key version limit exceeded: no more secret key versions available");
    }
    // This limit counts the versions held, not the numbers used. A full ring 1 to 10000 that loses
    // version 1 has room again, and its next version is 10001.
    if (ring.versions_size() >= static_cast<int>(kMaxKeyVersions)) {
      return Error::WithStatus(409, "too many secret key versions");
    }
  }
  // A new ring has a total of 0, so its first version is 1. Counting from total and not from
  // latest keeps numbers unique: after 3 of {1, 2, 3} is deleted, the next one is 4.
  const uint32_t number = ring.total() + 1;
  (*ring.mutable_versions())[number] = *version;
  ring.set_total(number);
  ring.set_latest(number);

  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> sealed,
                         sealRecord(enclave_key, ring, ad, "secret key", name));
  return putRecord(*keys, name, sealed, "secret key", name);
}

Error createSecretKeyRing(
    tarrow::Tx& tx, std::string_view enclave, std::string_view name,
    const google::protobuf::Map<uint32_t, zorvasrv::kms::SecretKeyVersion>& versions,
    const key::SecretKey& root_key) {
  // The input is checked in full before the store is touched, so a bad ring gives 400 even when
  // the enclave does not exist.
  if (versions.empty()) return Error::WithStatus(400, "secret key ring has no key versions");
  if (versions.size() > kMaxKeyVersions)
    return Error::WithStatus(400, "too many secret key versions");
  uint32_t highest = 0;
  for (const auto& [number, version] : versions) {
    // A map entry without a value decodes as an empty version; it carries
    // no key, so it is as good as missing.
    if (number == 0 || !version.has_key()) {
      return Error::WithStatus(400, "invalid secret key version");
    }
    highest = std::max(highest, number);
  }

  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * keys, createKeyBucket(*bucket));
  std::string_view stored;
  if (getValue(*keys, name, &stored)) return kms::kErrKeyAlreadyExists;
  QUARN_ASSIGN_OR_RETURN(key::SecretKey enclave_key, decryptEnclaveKey(*bucket, enclave, root_key));

  zorvasrv::kms::SecretKeyRing ring;
  RingWiper wipe(&ring);
  *ring.mutable_versions() = versions;
  // Gaps in the imported numbers stay: {5, 7} gives total 7 and latest 7, and the next created
  // version is 8.
  ring.set_total(highest);
  ring.set_latest(highest);
  const std::string ad = join({kEnclaveBucket, enclave, kKeyBucket, name});
  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> sealed,
                         sealRecord(enclave_key, ring, ad, "secret key", name));
  return putRecord(*keys, name, sealed, "secret key", name);
}

Error deleteSecretKey(tarrow::Tx& tx, std::string_view enclave, std::string_view name,
                      uint32_t version, const key::SecretKey& root_key) {
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  tarrow::Bucket* keys = bucket->NestedBucket(kKeyBucket);
  std::string_view stored;
  // A lookup can also find nothing because a page is damaged. The transaction is passed along so
  // that such a failure is reported as the store's error and not as a missing key.
  if (keys == nullptr || !getValue(*keys, name, &stored)) return missing(tx, kms::kErrKeyMissing);

  QUARN_ASSIGN_OR_RETURN(key::SecretKey enclave_key, decryptEnclaveKey(*bucket, enclave, root_key));
  const std::string ad = join({kEnclaveBucket, enclave, kKeyBucket, name});
  zorvasrv::kms::SecretKeyRing ring;
  RingWiper wipe(&ring);
  QUARN_RETURN_IF_ERROR(openRecord(enclave_key, stored, ad, &ring, "secret key ring", name));

  // From here on version holds a real number, which the comparison with latest and the error
  // message rely on.
  if (version == 0) version = ring.latest();
  auto* versions = ring.mutable_versions();
  auto it = versions->find(version);
  if (it == versions->end()) return Error::WithStatus(404, "key version does not exist");
  versions->erase(it);

  // The ring's total goes with it, so a ring created later under this name starts again at version
  // 1.
  if (versions->empty()) {
    if (Error err = keys->Delete(name)) {
      return dbError(
          Errorf("db: failed to delete secret key version %s v%d: %w", name, version, err));
    }
    return {};
  }
  // Latest must name a version that is present. Deleting 4 from {1, 2, 4} moves it to 2, while
  // total stays 4 and the next version becomes 5. Deleting 1 instead leaves latest alone.
  if (version >= ring.latest()) {
    uint32_t highest = 0;
    for (const auto& [number, v] : *versions) highest = std::max(highest, number);
    ring.set_latest(highest);
  }
  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> sealed,
                         sealRecord(enclave_key, ring, ad, "secret key ring", name));
  return putRecord(*keys, name, sealed, "secret key ring", name);
}

Error deleteSecretKeyRing(tarrow::Tx& tx, std::string_view enclave, std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  tarrow::Bucket* keys = bucket->NestedBucket(kKeyBucket);
  std::string_view stored;
  // Only the presence of the value is checked, so a ring that no longer decrypts can still be
  // removed.
  if (keys == nullptr || !getValue(*keys, name, &stored)) return missing(tx, kms::kErrKeyMissing);
  if (Error err = keys->Delete(name)) {
    return dbError(Errorf("db: failed to delete secret key ring %s: %w", name, err));
  }
  return {};
}

Result<zorvasrv::kms::SecretKeyRing> readSecretKeyRing(tarrow::Tx& tx, std::string_view enclave,
                                                       std::string_view name,
                                                       const key::SecretKey& root_key) {
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, enclave));
  tarrow::Bucket* keys = bucket->NestedBucket(kKeyBucket);
  std::string_view stored;
  if (keys == nullptr || !getValue(*keys, name, &stored)) return missing(tx, kms::kErrKeyMissing);
  QUARN_ASSIGN_OR_RETURN(key::SecretKey enclave_key, decryptEnclaveKey(*bucket, enclave, root_key));
  zorvasrv::kms::SecretKeyRing ring;
  QUARN_RETURN_IF_ERROR(openRecord(enclave_key, stored,
                                   join({kEnclaveBucket, enclave, kKeyBucket, name}), &ring,
                                   "secret key ring", name));
  // The ring is handed over with its key material in plaintext, so no RingWiper is set here and
  // wiping is left to the caller.
  return ring;
}

void listSecretKeys(tarrow::Tx& tx, std::string_view enclave, std::string_view start,
                    const key::SecretKey& root_key,
                    const Consumer<zorvasrv::kms::SecretKeyRing>& consume) {
  Entry<zorvasrv::kms::SecretKeyRing> entry;
  // Every ring of the enclave passes through the entry in turn: each one's
  // key material is wiped once its consumer is done with it, before the
  // next decode frees it.
  listItems(tx, enclave, kKeyBucket, "secret key ring", start, root_key, &entry.Value, &entry.Key,
            [&](const Error& err) {
              // On an error there is no entry to look at, so the consumer gets a null pointer with
              // it.
              if (err) return consume(nullptr, err);
              // The consumer's answer is kept until after the wipe. The entry is valid only during
              // this call, so a consumer must copy whatever it wants to keep.
              const bool more = consume(&entry, err);
              wipeRing(&entry.Value);
              return more;
            });
}

}  // namespace quarn::db
