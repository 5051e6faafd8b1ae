/*
 * Keeps each enclave as a nested bucket of one top-level bucket, with its encrypted metadata under
 * a fixed key and its items in further buckets by kind. The root key opens the metadata, and the
 * enclave key found inside opens the items. Writes pass through sealRecord and then putRecord,
 * reads through getValue and then openRecord, with the record's path as associated data on both
 * sides. Everything runs in the caller's transaction and nothing here commits or rolls back, so
 * that decision stays with the caller.
 */
#include "internal/db/enclave.h"

#include <utility>

#include "internal/base/format.h"
#include "internal/db/dblog.h"
#include "internal/db/record.h"
#include "internal/protobuf/db.pb.h"
#include "key/secret_key.h"
#include "kms/error.h"
#include "tarrow/bucket.h"
#include "tarrow/cursor.h"
#include "tarrow/errors.h"
#include "tarrow/tx.h"

namespace quarn::db {

namespace {

// The protobuf runtime reports a failed parse without a reason.
const Error kErrBadRecord = Error::New("proto: cannot parse invalid wire-format data");
const Error kErrRecordTooLarge = Error::New("proto: message too large to encode");

// Overwrites the key bytes in place. It has to run before the message is cleared or destroyed,
// since protobuf drops a string's contents without erasing them. An enclave without a key is left
// alone.
void wipeEnclaveKey(zorvasrv::kms::Enclave* enclave) {
  if (!enclave->has_key()) return;
  std::string* bytes = enclave->mutable_key()->mutable_key();
  SecureWipe(bytes->data(), bytes->size());
}

}  // namespace

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Called where an error arises; callers further up return that error as it is, which keeps it to
// one log line.
Error dbError(Error err) {
  logLine(LogLevel::kError, err.message());
  return err;
}

// A null bucket can mean an absent name or a transaction stopped by damage. Asking the transaction
// first keeps a damaged file from being reported as a missing enclave.
Error missing(tarrow::Tx& tx, const Error& not_found) {
  if (Error damage = tx.Err()) return damage;
  return not_found;
}

Result<tarrow::Bucket*> findEnclave(tarrow::Tx& tx, std::string_view name) {
  tarrow::Bucket* enclaves = tx.Bucket(kEnclaveBucket);
  if (enclaves == nullptr) return missing(tx, kms::kErrEnclaveMissing);
  tarrow::Bucket* enclave = enclaves->NestedBucket(name);
  if (enclave == nullptr) return missing(tx, kms::kErrEnclaveMissing);
  return enclave;
}

// On false, the output is left untouched. On true, it views the bytes that Get returned, with no
// copy made here.
bool getValue(tarrow::Bucket& bucket, std::string_view key, std::string_view* value) {
  std::optional<std::string_view> v = bucket.Get(key);
  if (!v) return false;
  *value = *v;
  return true;
}

// The associated data is not part of the stored value, so a reader must rebuild the same string
// from the record's place. The noun and name serve only the error texts.
Result<std::vector<uint8_t>> sealRecord(const key::SecretKey& key,
                                        const google::protobuf::MessageLite& msg,
                                        std::string_view ad, std::string_view noun,
                                        std::string_view name) {
  // The encoding may hold key material: it lives in a wiped buffer.
  SecretBuffer plain(msg.ByteSizeLong());
  // Protobuf refuses to serialize a message larger than INT_MAX bytes and returns false, which is
  // why the error speaks of size.
  if (!msg.SerializeToArray(plain.data(), static_cast<int>(plain.size()))) {
    return dbError(Errorf("db: failed to marshal %s %s: %w", noun, name, kErrRecordTooLarge));
  }
  Result<std::vector<uint8_t>> sealed = key.Encrypt(plain.span(), asBytes(ad));
  if (!sealed.ok()) {
    return dbError(Errorf("db: failed to encrypt %s %s: %w", noun, name, sealed.error()));
  }
  return sealed;
}

// Decryption succeeds only with the associated data used for sealing. Metadata sealed for enclave
// "a" and copied into the bucket of enclave "b" is therefore refused, even though the root key is
// the same.
Error openRecord(const key::SecretKey& key, std::string_view value, std::string_view ad,
                 google::protobuf::MessageLite* msg, std::string_view noun, std::string_view name) {
  Result<SecretBuffer> plain = key.Decrypt(asBytes(value), ad);
  if (!plain.ok()) {
    return dbError(Errorf("db: failed to decrypt %s %s: %v", noun, name, plain.error()));
  }
  if (!msg->ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return dbError(Errorf("db: failed to unmarshal %s %s: %w", noun, name, kErrBadRecord));
  }
  return {};
}

Error putRecord(tarrow::Bucket& bucket, std::string_view key, std::span<const uint8_t> value,
                std::string_view noun, std::string_view name) {
  if (Error err = bucket.Put(key, asText(value))) {
    return dbError(Errorf("db: failed to store %s %s: %w", noun, name, err));
  }
  return {};
}

// The bucket is created before its metadata is sealed and stored, and a later failure does not
// remove it. After an error the caller must not commit the transaction, or an enclave bucket
// without metadata remains.
Error createEnclave(tarrow::Tx& tx, std::string_view name, const zorvasrv::kms::Enclave* enclave,
                    const key::SecretKey& root_key) {
  // A change always carries the metadata with its key; one that does not
  // came from a faulty or hostile peer and is refused, never asserted.
  if (enclave == nullptr || !enclave->has_key()) {
    return dbError(Error::WithStatus(400, "db: enclave metadata without enclave key"));
  }
  if (name.empty()) {
    return Error::WithStatus(
        400, Format("enclave name '%s' is empty, too long or contains invalid characters", name));
  }
  Result<tarrow::Bucket*> enclaves = tx.CreateBucketIfNotExists(kEnclaveBucket);
  if (!enclaves.ok()) {
    return dbError(Errorf("db: failed to create bucket %s: %w", kEnclaveBucket, enclaves.error()));
  }
  Result<tarrow::Bucket*> bucket = (*enclaves)->CreateBucket(name);
  if (!bucket.ok()) {
    // A duplicate name is an ordinary answer to the client, so it is returned without a log line;
    // other causes are logged.
    if (Is(bucket.error(), tarrow::kErrBucketExists)) return kms::kErrEnclaveAlreadyExists;
    return dbError(Errorf("db: failed to create bucket %s: %w", name, bucket.error()));
  }
  QUARN_ASSIGN_OR_RETURN(
      std::vector<uint8_t> sealed,
      sealRecord(root_key, *enclave, join({kEnclaveBucket, name, kMetaKey}), "enclave", name));
  return putRecord(**bucket, kMetaKey, sealed, "enclave", name);
}

// Metadata and items live inside the enclave's own bucket, so deleting that one bucket takes them
// along. No key is needed, as nothing is decrypted.
Error deleteEnclave(tarrow::Tx& tx, std::string_view name) {
  tarrow::Bucket* enclaves = tx.Bucket(kEnclaveBucket);
  if (enclaves == nullptr) return missing(tx, kms::kErrEnclaveMissing);
  if (Error err = enclaves->DeleteBucket(name)) {
    if (Is(err, tarrow::kErrBucketNotFound)) return kms::kErrEnclaveMissing;
    return dbError(Errorf("db: failed to delete bucket %s: %w", name, err));
  }
  return {};
}

// The returned message still contains the enclave's key bytes, so the receiver holds key material.
Result<zorvasrv::kms::Enclave> readEnclave(tarrow::Tx& tx, std::string_view name,
                                           const key::SecretKey& root_key) {
  QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * bucket, findEnclave(tx, name));
  std::string_view value;
  if (!getValue(*bucket, kMetaKey, &value)) {
    // The enclave's bucket exists here but has no metadata. That is logged, unlike a plain unknown
    // name, yet it wraps the same missing-enclave error.
    return dbError(
        Errorf("db: no metadata for enclave %s found: %w", name, kms::kErrEnclaveMissing));
  }
  zorvasrv::kms::Enclave enclave;
  QUARN_RETURN_IF_ERROR(openRecord(root_key, value, join({kEnclaveBucket, name, kMetaKey}),
                                   &enclave, "enclave", name));
  return enclave;
}

// Takes the enclave's bucket already looked up, so a caller that goes on to its items needs one
// lookup.
Result<key::SecretKey> decryptEnclaveKey(tarrow::Bucket& enclave_bucket, std::string_view name,
                                         const key::SecretKey& root_key) {
  std::string_view value;
  if (!getValue(enclave_bucket, kMetaKey, &value)) {
    return dbError(Errorf("db: no metadata for enclave %s found", name));
  }
  zorvasrv::kms::Enclave enclave;
  QUARN_RETURN_IF_ERROR(openRecord(root_key, value, join({kEnclaveBucket, name, kMetaKey}),
                                   &enclave, "enclave", name));
  key::SecretKey enclave_key;
  // The error is held back until after the wipe, so the key bytes are erased on failure too.
  Error err = enclave_key.UnmarshalPB(&enclave.key());
  // The decoded record holds the key bytes; wipe them before it goes.
  wipeEnclaveKey(&enclave);
  if (err) return dbError(Errorf("db: failed to unmarshal enclave key %s: %w", name, err));
  return enclave_key;
}

// The consumer gets an entry with an empty error, or null with the error that ends the listing;
// returning false stops the walk. One entry is reused throughout, so a consumer must copy what it
// wants to keep.
void listEnclaves(tarrow::Tx& tx, std::string_view start, const key::SecretKey& root_key,
                  const Consumer<zorvasrv::kms::Enclave>& consume) {
  tarrow::Bucket* enclaves = tx.Bucket(kEnclaveBucket);
  if (enclaves == nullptr) {
    // Damage, not an empty file, when the store stopped the transaction.
    if (Error damage = tx.Err()) consume(nullptr, damage);
    return;
  }
  Entry<zorvasrv::kms::Enclave> entry;
  // The entry holds each enclave's key in turn; wipe the last one on the
  // way out.
  struct Wipe {
    zorvasrv::kms::Enclave* e;
    // Declared after the entry, the guard is destroyed first and still finds the message intact,
    // whichever return is taken.
    ~Wipe() { wipeEnclaveKey(e); }
  } wipe{&entry.Value};
  tarrow::Cursor cursor = enclaves->Cursor();
  auto [k, v] = start.empty() ? cursor.First() : cursor.Seek(start);
  for (; k; std::tie(k, v) = cursor.Next()) {
    if (v) continue;  // a plain value, not an enclave
    const std::string_view name = *k;
    tarrow::Bucket* bucket = enclaves->NestedBucket(name);
    std::string_view meta;
    // A bucket without metadata is passed over silently here, whereas readEnclave reports it as an
    // error.
    if (bucket == nullptr || !getValue(*bucket, kMetaKey, &meta)) continue;
    wipeEnclaveKey(&entry.Value);
    entry.Value.Clear();
    if (Error err = openRecord(root_key, meta, join({kEnclaveBucket, name, kMetaKey}), &entry.Value,
                               "enclave", name)) {
      // The first unreadable enclave ends the listing. With a, b and c stored and b damaged, the
      // consumer sees a, then the error, and c is not visited.
      consume(nullptr, err);
      return;
    }
    entry.Key.assign(name);
    if (!consume(&entry, Error())) return;
  }
  // A walk cut short by a damaged page is no complete listing.
  if (Error damage = tx.Err()) consume(nullptr, damage);
}

// Free of the item's type: the caller supplies the message and the key string, and both are filled
// before emit is called with an empty error. Emit must use or copy them before it returns, as the
// next item overwrites them.
void listItems(tarrow::Tx& tx, std::string_view enclave, std::string_view kind,
               std::string_view noun, std::string_view start, const key::SecretKey& root_key,
               google::protobuf::MessageLite* value, std::string* key_out,
               const std::function<bool(const Error&)>& emit) {
  Result<tarrow::Bucket*> bucket = findEnclave(tx, enclave);
  if (!bucket.ok()) {
    emit(bucket.error());
    return;
  }
  // The enclave key is decrypted once for the whole walk, and before the items are looked up, so
  // unreadable metadata is reported even when this kind has no items.
  Result<key::SecretKey> enclave_key = decryptEnclaveKey(**bucket, enclave, root_key);
  if (!enclave_key.ok()) {
    emit(enclave_key.error());
    return;
  }
  tarrow::Bucket* items = (*bucket)->NestedBucket(kind);
  // A kind without a bucket is an empty listing, so emit is not called unless the transaction
  // reports damage.
  if (items == nullptr) {
    if (Error damage = tx.Err()) emit(damage);
    return;
  }
  tarrow::Cursor cursor = items->Cursor();
  auto [k, v] = start.empty() ? cursor.First() : cursor.Seek(start);
  for (; k; std::tie(k, v) = cursor.Next()) {
    if (!v) continue;  // a nested bucket, not an item
    const std::string_view name = *k;
    value->Clear();
    // The kind is part of the associated data, so a record moved between two kinds of one enclave
    // fails to open although both use the same key.
    if (Error err = openRecord(*enclave_key, *v, join({kEnclaveBucket, enclave, kind, name}), value,
                               noun, name)) {
      emit(err);
      return;
    }
    key_out->assign(name);
    if (!emit(Error())) return;
  }
  // The loop ends on a null key both at the end and after damage; only the transaction's error
  // tells them apart.
  if (Error damage = tx.Err()) emit(damage);
}

}  // namespace quarn::db
