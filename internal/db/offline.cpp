// Operations on a database file that no server holds open.
#include <map>
#include <string>

#include "internal/db/db.h"
#include "internal/db/dblog.h"
#include "internal/db/sealed.h"
#include "internal/sys/file.h"
#include "tarrow/tarrow.h"

namespace quarn::db {

namespace {

constexpr uint32_t kFileMode = 0640;

// Offline edits work on an existing file only: a mistyped path must fail,
// not leave a new empty database behind.
tarrow::Options offlineOptions(bool read_only) {
  tarrow::Options o;
  o.Timeout = Duration::Seconds(3);
  o.ReadOnly = read_only;
  if (!read_only) o.FreelistType = "hashmap";
  // Clearing the create flag in the open hook makes a missing file an open error, whatever flags
  // the store asks for.
  o.OpenFile = [](const std::string& name, int flags, uint32_t mode) {
    return sys::OpenFile(name, flags & ~sys::kCreate, mode);
  };
  return o;
}

Result<std::unique_ptr<tarrow::DB>> openOffline(std::string_view path, bool read_only) {
  tarrow::Options opts = offlineOptions(read_only);
  auto store = tarrow::DB::Open(std::string(path), kFileMode, &opts);
  if (!store.ok()) {
    if (read_only) return Errorf("db: failed to open database: %w", store.error());
    return newError("db: failed to open database: %w", store.error());
  }
  return store;
}

Error view(tarrow::DB& store, const std::function<Error(tarrow::Tx&)>& fn) {
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<tarrow::Tx> tx, store.Begin(false));
  Error err = fn(*tx);
  Error rb = tx->Rollback();
  // The callback's error takes precedence; a rollback failure is reported only when the callback
  // succeeded.
  return err ? err : rb;
}

}  // namespace

// Checks only that the sealed root key and the cluster record are present. Nothing is decrypted,
// so no key is needed, and damaged contents under either name are not noticed here.
Error Verify(std::string_view path) {
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<tarrow::DB> store, openOffline(path, true));
  Error err = view(*store, [](tarrow::Tx& tx) -> Error {
    tarrow::Bucket* cluster = tx.Bucket(kClusterBucket);
    if (cluster == nullptr) return Error::New("db: no cluster information found");
    if (!cluster->Get(kRootKey)) return Error::New("db: no sealed root encryption keys found");
    if (!cluster->Get(kInfoKey)) return Error::New("db: no cluster information found");
    return Error();
  });
  // The store is closed on failure too, and the first error wins.
  Error close_err = store->Close();
  return err ? err : close_err;
}

Result<std::map<std::string, std::string>> ListSealedKeys(std::string_view path) {
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<tarrow::DB> store, openOffline(path, true));
  std::map<std::string, std::string> keys;
  Error err = view(*store, [&](tarrow::Tx& tx) -> Error {
    QUARN_ASSIGN_OR_RETURN(zorvasrv::kms::SealedRootKey sealed, readSealedRootKey(tx));
    for (const auto& [name, value] : sealed.keys()) {
      // Names with an empty value are left out of the result. The strings are copied into the map,
      // which outlives both transaction and store.
      if (!value.empty()) keys[name] = value;
    }
    return Error();
  });
  Error close_err = store->Close();
  if (err) return err;
  if (close_err) return close_err;
  return keys;
}

Error RemoveSealedKey(std::string_view path, std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<tarrow::DB> store, openOffline(path, false));
  Error err;
  {
    // The enclosing block ends the transaction's lifetime before the store is closed below.
    auto tx = store->Begin(true);
    if (!tx.ok()) {
      err = tx.error();
    } else {
      auto sealed = readSealedRootKey(**tx);
      if (!sealed.ok()) {
        // The assignment in the condition is intended: an error from removeSealedKey lands in err
        // and skips the write, so the stored record changes only after a successful removal.
        err = sealed.error();
      } else if ((err = removeSealedKey(*sealed, name))) {
      } else {
        err = writeSealedRootKey(**tx, *sealed);
      }
      // Either the whole change is committed or none of it. The rollback's own result is dropped
      // to keep the error that caused it.
      if (err) {
        (void)(*tx)->Rollback();
      } else {
        err = (*tx)->Commit();
      }
    }
  }
  Error close_err = store->Close();
  return err ? err : close_err;
}

}  // namespace quarn::db
