// Key rings: the named secret keys of an enclave.
//
// A ring is stored in the "key" bucket of its enclave under its name, as a
// SecretKeyRing record (numbered versions, Total, Latest) encrypted with the
// enclave key under the associated data enclave/<enclave>/key/<name>. A ring
// holds versions 1 to kMaxKeyVersions; numbers are never given out twice
// while the ring exists, and a ring without versions is never stored.
//
// All operations run inside a store transaction that the caller owns.
#ifndef QUARN_INTERNAL_DB_KEY_RING_H_
#define QUARN_INTERNAL_DB_KEY_RING_H_

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/db/enclave.h"
#include "internal/protobuf/db.pb.h"

namespace quarn::db {

// The most versions one ring holds.
inline constexpr uint32_t kMaxKeyVersions = 10000;

// Adds `version` as the next version of ring `name`, creating the ring when
// needed. With `must_not_exist`, an existing ring gives 409 "key already
// exists".
Error createSecretKey(tarrow::Tx& tx, std::string_view enclave, std::string_view name,
                      const zorvasrv::kms::SecretKeyVersion* version, bool must_not_exist,
                      const key::SecretKey& root_key);

// Imports a whole ring with the given version numbers. Never merges into an
// existing ring.
Error createSecretKeyRing(
    tarrow::Tx& tx, std::string_view enclave, std::string_view name,
    const google::protobuf::Map<uint32_t, zorvasrv::kms::SecretKeyVersion>& versions,
    const key::SecretKey& root_key);

// Deletes one version of ring `name`; 0 means the latest. Deleting the last
// version deletes the ring.
Error deleteSecretKey(tarrow::Tx& tx, std::string_view enclave, std::string_view name,
                      uint32_t version, const key::SecretKey& root_key);

// Deletes the whole ring `name` without decrypting anything.
Error deleteSecretKeyRing(tarrow::Tx& tx, std::string_view enclave, std::string_view name);

// Reads and decrypts ring `name`.
Result<zorvasrv::kms::SecretKeyRing> readSecretKeyRing(tarrow::Tx& tx, std::string_view enclave,
                                                       std::string_view name,
                                                       const key::SecretKey& root_key);

// One run of the key-ring listing of `enclave` inside the read transaction
// `tx`, from the first name at or after `start`. The caller begins and rolls
// back `tx`.
void listSecretKeys(tarrow::Tx& tx, std::string_view enclave, std::string_view start,
                    const key::SecretKey& root_key,
                    const Consumer<zorvasrv::kms::SecretKeyRing>& consume);

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_KEY_RING_H_
