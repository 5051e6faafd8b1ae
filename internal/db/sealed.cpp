/*
 * Keeps the map of sealed root keys as one serialized record in the cluster bucket. A change reads
 * the whole map, edits it in memory and writes it back within the caller's transaction, so an
 * error before the write leaves the stored map as it was.
 */
#include "internal/db/sealed.h"

#include <string>

#include "internal/db/dblog.h"
#include "tarrow/tarrow.h"

namespace quarn::db {

const Error kErrNoSealedKeyEntry = Error::New("db: no sealed root encryption key entry found");
const Error kErrLastSealedKeyEntry =
    Error::New("db: cannot remove last sealed root encryption key entry");

Result<zorvasrv::kms::SealedRootKey> readSealedRootKey(tarrow::Tx& tx) {
  tarrow::Bucket* cluster = tx.Bucket(kClusterBucket);
  if (cluster == nullptr) return Error::New("db: no cluster information found");
  // A missing bucket and a missing key give different errors; neither is treated as an empty map.
  auto root = cluster->Get(kRootKey);
  if (!root) return Error::New("db: no sealed root encryption keys found");
  zorvasrv::kms::SealedRootKey sealed;
  if (!sealed.ParseFromArray(root->data(), static_cast<int>(root->size()))) {
    return Errorf("db: failed to unmarshal sealed root encryption keys: %w",
                  Error::New("proto: cannot parse invalid wire-format data"));
  }
  return sealed;
}

Error writeSealedRootKey(tarrow::Tx& tx, const zorvasrv::kms::SealedRootKey& sealed) {
  std::string data;
  if (!sealed.SerializeToString(&data)) {
    return Errorf("db: failed to marshal sealed root encryption keys: %w",
                  Error::New("proto: cannot encode message"));
  }
  auto cluster = tx.CreateBucketIfNotExists(kClusterBucket);
  if (!cluster.ok()) return Errorf("db: failed to open or create cluster bucket: %w", cluster.error());
  Error err = (*cluster)->Put(kRootKey, data);
  if (err) return Errorf("db: failed to store sealed root encryption keys: %w", err);
  return Error();
}

Error removeSealedKey(zorvasrv::kms::SealedRootKey& sealed, std::string_view name) {
  auto& keys = *sealed.mutable_keys();
  auto it = keys.find(std::string(name));
  // A tombstone counts as no entry, just like an unknown name.
  if (it == keys.end() || it->second.empty()) return kErrNoSealedKeyEntry;
  bool other = false;
  // Tombstones do not count as remaining keys. With a="k1" and b="", removing a fails as the last
  // entry; with b="k2" it succeeds and leaves a="".
  for (const auto& [n, v] : keys) {
    if (n != name && !v.empty()) {
      other = true;
      break;
    }
  }
  if (!other) return kErrLastSealedKeyEntry;
  // The value is emptied and the name stays in the map, which is what makes it a tombstone.
  it->second.clear();
  return Error();
}

Error addSealedKey(tarrow::Tx& tx, std::string_view name, std::string_view sealed_key,
                   bool overwrite) {
  QUARN_ASSIGN_OR_RETURN(zorvasrv::kms::SealedRootKey sealed, readSealedRootKey(tx));
  auto& keys = *sealed.mutable_keys();
  auto it = keys.find(std::string(name));
  // An empty value passes this test, so a removed name can be added again without overwrite.
  if (!overwrite && it != keys.end() && !it->second.empty()) {
    return newError("db: sealed root encryption key entry already exists");
  }
  keys[std::string(name)] = std::string(sealed_key);
  return writeSealedRootKey(tx, sealed);
}

Error removeSealedKeyEntry(tarrow::Tx& tx, std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(zorvasrv::kms::SealedRootKey sealed, readSealedRootKey(tx));
  Error err = removeSealedKey(sealed, name);
  // Nothing to remove counts as success and skips the write, so repeating the change has no
  // further effect.
  if (Is(err, kErrNoSealedKeyEntry)) return Error();
  if (err) return newError("db: failed to remove sealed root encryption key entry: %w", err);
  return writeSealedRootKey(tx, sealed);
}

}  // namespace quarn::db
