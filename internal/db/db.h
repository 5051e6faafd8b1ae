// DB is the server's whole durable state on one node: one store file
// ("kms.db") whose values are encrypted records, with the root key sealed
// once per sealing backend. It is changed only by change records (Apply),
// each committed with a numbered commit record in one write transaction;
// reads and listings run in read transactions beside the writer.
//
// Lock order: the caller's own locks (the cluster state's), then the apply
// lock, then the store's locks.
#ifndef QUARN_INTERNAL_DB_DB_H_
#define QUARN_INTERNAL_DB_DB_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/db/commit.h"
#include "internal/db/enclave.h"
#include "internal/db/identity.h"
#include "internal/db/info.h"
#include "internal/db/snapshot.h"
#include "internal/protobuf/db.pb.h"

namespace quarn::tarrow {
class DB;
class Tx;
struct Options;
}  // namespace quarn::tarrow

namespace quarn::key {
class SecretKey;
}  // namespace quarn::key

namespace quarn::mtls {
class Identity;
}  // namespace quarn::mtls

namespace quarn::hsm {
class HSM;
}  // namespace quarn::hsm

namespace quarn::db {

class Change;

// Fills the span completely from a random source, or fails.
using RandomSource = std::function<Error(std::span<uint8_t>)>;

struct DBOptions {
  // The sealing backends in configured order: the order of unsealing.
  // Required for a new file and for unsealing an existing one.
  std::vector<std::shared_ptr<hsm::HSM>> HSMs;
  // The clock for the creation time of a new file; null: the system clock.
  std::function<Time()> Now;
  // The source of the new root key and cluster ID; null: the system's
  // secure random source.
  RandomSource Rand;
  // Run inside Apply under the apply lock: before the store commit (a
  // failure rolls the change back) and after it.
  std::function<Error()> BeforeCommit;
  std::function<Error()> AfterCommit;
  // Tests only: adjusts the store's options before the file is opened.
  std::function<void(tarrow::Options&)> StoreOptionsForTesting;
};

// A listing: each run walks the items from the start key in ascending byte
// order in its own read transaction and hands them to the consumer until it
// answers false.
template <typename T>
using Seq = std::function<void(const Consumer<T>&)>;

// The copy of the database that Snapshot returns, with its exact length.
struct SnapshotStream {
  std::unique_ptr<SnapshotReader> reader;
  uint64_t size = 0;
};

class DB {
 public:
  // Opens or creates the database file at `path`. A new file gets a fresh
  // root key sealed by every backend that can; an existing one is unsealed
  // by the first backend whose entry unseals, and a backend without an entry
  // gets one. `ctx` goes to every Seal and Unseal. `options` may be null.
  static Result<std::unique_ptr<DB>> Open(const Context& ctx, std::string_view path,
                                          const DBOptions* options);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Closes the store and wipes the root key; returns the store's close
  // error. Nothing may use the DB afterwards but the destructor.
  Error Close();

  // A copy of the root key.
  key::SecretKey RootKey() const;
  // The cluster information record.
  db::Info Info() const { return info_; }
  // The names of the backends holding a sealed copy, sorted.
  Result<std::vector<std::string>> ListHSMs() const;

  // Applies one change with its commit numbered one above the latest, in
  // one write transaction under the apply lock. The change's own errors
  // pass through unchanged.
  Error Apply(const Change& change);

  // The latest commit, or the zero commit when none was applied yet.
  db::Commit Commit() const;

  // Single-item reads, each in its own read transaction.
  Result<zorvasrv::kms::Enclave> GetEnclave(std::string_view enclave) const;
  Result<zorvasrv::kms::SecretKeyRing> GetSecretKeyRing(std::string_view enclave,
                                                        std::string_view name) const;
  Result<zorvasrv::kms::Identity> GetIdentity(std::string_view enclave,
                                              const mtls::Identity& identity) const;
  Result<db::IdentityAndPolicy> GetIdentityAndPolicy(std::string_view enclave,
                                                 const mtls::Identity& identity) const;
  Result<zorvasrv::kms::Policy> GetPolicy(std::string_view enclave, std::string_view name) const;

  // Listings: calling one only captures its arguments; every run of the
  // returned sequence reads the state of the last commit before the run.
  Seq<zorvasrv::kms::Enclave> ListEnclaves(std::string_view start) const;
  Seq<zorvasrv::kms::SecretKeyRing> ListSecretKeys(std::string_view enclave,
                                                   std::string_view start) const;
  Seq<zorvasrv::kms::Identity> ListIdentities(std::string_view enclave,
                                              std::string_view start) const;
  Seq<zorvasrv::kms::Policy> ListPolicies(std::string_view enclave,
                                          std::string_view start) const;

  // A stream of a consistent copy of the database file and its length. The
  // copy holds a read transaction until the stream is read to its end or
  // closed.
  Result<SnapshotStream> Snapshot() const;
  // Writes a consistent copy of the database file to `w`; returns the
  // number of bytes written.
  Result<uint64_t> WriteTo(const Writer& w) const;

 private:
  DB();

  // Runs `fn` in a read transaction that is always rolled back.
  Error read(const std::function<Error(tarrow::Tx&)>& fn) const;
  // The record `get` reads inside a read transaction; its errors are a
  // stored record's.
  template <typename T, typename Get>
  Result<T> readRecord(const Get& get) const;

  // Shared with listing sequences, which may outlive the DB: a closed store
  // refuses their transactions.
  std::shared_ptr<tarrow::DB> db_;
  std::unique_ptr<key::SecretKey> root_key_;
  db::Info info_;
  // Published after every store commit; read without the apply lock.
  std::atomic<std::shared_ptr<const db::Commit>> commit_;
  std::function<Error()> before_commit_;
  std::function<Error()> after_commit_;

  // Snapshot copies still running; Close waits for them, so that no copy
  // task outlives the store it reads.
  struct SnapshotTasks;
  std::shared_ptr<SnapshotTasks> snapshots_;

  mutable Mutex apply_;
  // Set when a store commit failed: the file may hold a commit that the
  // in-memory one does not show, so the next Apply re-reads it.
  bool reread_commit_ GUARDED_BY(apply_) = false;
};

// Checks that the file at `path` is a state database (a store file with the
// sealed root keys and the cluster information), decrypting nothing.
Error Verify(std::string_view path);

// The non-empty sealed root-key entries of the file at `path`.
Result<std::map<std::string, std::string>> ListSealedKeys(std::string_view path);

// Turns the entry of backend `name` in the file at `path` into a tombstone;
// fails with kErrNoSealedKeyEntry or kErrLastSealedKeyEntry.
Error RemoveSealedKey(std::string_view path, std::string_view name);

}  // namespace quarn::db

#endif  // QUARN_INTERNAL_DB_DB_H_
