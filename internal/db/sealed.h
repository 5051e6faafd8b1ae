// The map of sealed root keys, stored in the clear under "root" of bucket
// "cluster": backend name to what that backend's Seal returned for the
// encoded root key. An empty value is a tombstone: the backend was removed,
// and the name stays known so that opening does not seal for it again. The
// map always keeps at least one non-empty entry.
#ifndef QUARN_INTERNAL_DB_SEALED_H_
#define QUARN_INTERNAL_DB_SEALED_H_

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/protobuf/db.pb.h"

namespace quarn::tarrow {
class Tx;
}  // namespace quarn::tarrow

namespace quarn::db {

// "db: no sealed root encryption key entry found"
extern const Error kErrNoSealedKeyEntry;
// "db: cannot remove last sealed root encryption key entry"
extern const Error kErrLastSealedKeyEntry;

inline constexpr std::string_view kClusterBucket = "cluster";
inline constexpr std::string_view kRootKey = "root";
inline constexpr std::string_view kInfoKey = "info";
inline constexpr std::string_view kCommitKey = "commit";

// Reads the map inside `tx`.
Result<zorvasrv::kms::SealedRootKey> readSealedRootKey(tarrow::Tx& tx);
// Stores the whole map inside the write transaction `tx`.
Error writeSealedRootKey(tarrow::Tx& tx, const zorvasrv::kms::SealedRootKey& sealed);
// Turns the entry of `name` into a tombstone, in memory.
Error removeSealedKey(zorvasrv::kms::SealedRootKey& sealed, std::string_view name);

// The effect of the AddHSM change: sets the entry of `name` to `sealed_key`;
// without `overwrite` a non-empty entry fails with "db: sealed root
// encryption key entry already exists". A tombstone is refilled.
Error addSealedKey(tarrow::Tx& tx, std::string_view name, std::string_view sealed_key,
                   bool overwrite);
// The effect of the RemoveHSM change: turns the entry of `name` into a
// tombstone; a missing entry or a tombstone changes nothing.
Error removeSealedKeyEntry(tarrow::Tx& tx, std::string_view name);

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_SEALED_H_
