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

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quarn::tarrow {
class Tx;
class Bucket;
}  // namespace quarn::tarrow

namespace quarn::key {
class SecretKey;
}  // namespace quarn::key

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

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

// Helpers that the operations on the items of an enclave share.

// `not_found`, or the store's error when a lookup found nothing because the
// transaction met a damaged page: damage is never reported as a missing
// item.
Error missing(tarrow::Tx& tx, const Error& not_found);

// The bucket of enclave `name`, or 404 "enclave does not exist".
Result<tarrow::Bucket*> findEnclave(tarrow::Tx& tx, std::string_view name);

// Byte views of texts and back, for the store's and the keys' interfaces.
std::span<const uint8_t> asBytes(std::string_view s);
std::string_view asText(std::span<const uint8_t> b);

// Sets `value` to the value stored under `key` in `bucket`; false when
// there is none or `key` names a nested bucket.
bool getValue(tarrow::Bucket& bucket, std::string_view key, std::string_view* value);

// Encodes `msg` and encrypts it with `key` and the associated data `ad`.
// Errors read "db: failed to marshal <noun> <name>: ..." and
// "db: failed to encrypt <noun> <name>: ...".
Result<std::vector<uint8_t>> sealRecord(const key::SecretKey& key,
                                        const google::protobuf::MessageLite& msg,
                                        std::string_view ad, std::string_view noun,
                                        std::string_view name);

// Decrypts `value` with `key` and `ad` and decodes it into `msg`. Errors read
// "db: failed to decrypt <noun> <name>: ..." and
// "db: failed to unmarshal <noun> <name>: ...". A stored record that does
// not decrypt is damage or tampering, not a client's bad ciphertext, so the
// decryption error is kept as text only and its 400 status is dropped.
Error openRecord(const key::SecretKey& key, std::string_view value, std::string_view ad,
                 google::protobuf::MessageLite* msg, std::string_view noun, std::string_view name);

// Stores `value` under `key`: "db: failed to store <noun> <name>: ...".
Error putRecord(tarrow::Bucket& bucket, std::string_view key, std::span<const uint8_t> value,
                std::string_view noun, std::string_view name);

// An error of this package: made through the logging core, so it is logged
// once where it arises.
Error dbError(Error err);

// One run of an item listing of enclave `enclave` over its bucket `kind`,
// decoding each value into `value` and its key into `key_out`; `emit` is
// called after each item (with an empty error) or once with the error that
// ends the run, and returns false to stop.
void listItems(tarrow::Tx& tx, std::string_view enclave, std::string_view kind,
               std::string_view noun, std::string_view start, const key::SecretKey& root_key,
               google::protobuf::MessageLite* value, std::string* key_out,
               const std::function<bool(const Error&)>& emit);

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_ENCLAVE_H_
