// Enclaves: the isolated namespaces of the state database.
//
// Every enclave is one nested bucket of the top-level bucket "enclave",
// named by the enclave name. It holds its metadata under ".meta" (the
// Enclave record with the enclave key, encrypted under the root key with
// the associated data enclave/<name>/.meta) and the nested buckets "key",
// "identity" and "policy", each made on first use. Everything inside an
// enclave is encrypted under the enclave key, so reading any item first
// decrypts the enclave key with the root key (decryptEnclaveKey).
//
// All operations run inside a store transaction that the caller owns.
#ifndef QUARN_INTERNAL_DB_ENCLAVE_H_
#define QUARN_INTERNAL_DB_ENCLAVE_H_

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quarn::tarrow {
class Tx;
class Bucket;
}  // namespace quarn::tarrow

namespace quarn::key {
class SecretKey;
}  // namespace quarn::key

namespace zorvasrv::kms {
class Enclave;
}  // namespace zorvasrv::kms

namespace quarn::db {

// Bucket and key names of the enclave layout.
inline constexpr std::string_view kEnclaveBucket = "enclave";
inline constexpr std::string_view kMetaKey = ".meta";
inline constexpr std::string_view kKeyBucket = "key";
inline constexpr std::string_view kIdentityBucket = "identity";
inline constexpr std::string_view kPolicyBucket = "policy";

// One item of a listing: its key in its bucket and the decrypted, decoded
// record. A listing run owns one Entry and refills it for every item, so a
// consumer copies what it keeps.
template <typename T>
struct Entry {
  std::string Key;
  T Value;
};

// A listing consumer: called with (entry, empty error) per item, or once with
// (nullptr, error) when the run fails. Returns false to stop the run.
template <typename T>
using Consumer = std::function<bool(const Entry<T>*, const Error&)>;

// Creates the enclave `name` with its metadata (which carries the enclave
// key), encrypted under `root_key`. 409 "enclave already exists" when it
// exists.
Error createEnclave(tarrow::Tx& tx, std::string_view name, const zorvasrv::kms::Enclave* enclave,
                    const key::SecretKey& root_key);

// Deletes the enclave `name` with everything stored in it. Needs no key.
// 404 "enclave does not exist" when it is missing.
Error deleteEnclave(tarrow::Tx& tx, std::string_view name);

// Reads and decrypts the metadata of enclave `name`.
Result<zorvasrv::kms::Enclave> readEnclave(tarrow::Tx& tx, std::string_view name,
                                           const key::SecretKey& root_key);

// Decrypts the enclave key from the ".meta" record of `enclave_bucket`, the
// bucket of enclave `name`.
Result<key::SecretKey> decryptEnclaveKey(tarrow::Bucket& enclave_bucket, std::string_view name,
                                         const key::SecretKey& root_key);

// One run of the enclave listing inside the read transaction `tx`: every
// enclave whose name is at or after `start`, in ascending byte order, until
// `consume` answers false. Buckets without ".meta" are skipped. The caller
// begins and rolls back `tx`.
void listEnclaves(tarrow::Tx& tx, std::string_view start, const key::SecretKey& root_key,
                  const Consumer<zorvasrv::kms::Enclave>& consume);

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_ENCLAVE_H_
