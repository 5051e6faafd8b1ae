/*
 * Opens the encrypted state store, applies changes to it and serves reads, listings and copies of
 * the whole file. Open runs three transactions in order: one fills a new file, one recovers the
 * root key through an HSM, and one uses that key to read the cluster information and the latest
 * commit. Apply runs under the lock apply_, stores a change with its commit record in one
 * transaction and then publishes the commit through commit_. Reads, listings and copies each use a
 * read transaction of their own. Close waits for the copies that Snapshot started before it closes
 * the store.
 */
#include "internal/db/db.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "hsm/hsm.h"
#include "internal/base/format.h"
#include "internal/crypto/random.h"
#include "internal/db/change.h"
#include "internal/db/dblog.h"
#include "internal/db/key_ring.h"
#include "internal/db/policy.h"
#include "internal/db/record.h"
#include "internal/db/sealed.h"
#include "internal/sys/buildinfo.h"
#include "internal/sys/cpu.h"
#include "key/secret_key.h"
#include "mtls/identity.h"
#include "tarrow/tarrow.h"

namespace quarn::db {

namespace {

namespace pb = zorvasrv::kms;

// Octal: the owner may read and write, the group may read, others get nothing.
constexpr uint32_t kFileMode = 0640;

tarrow::Options storeOptions() {
  tarrow::Options o;
  o.Timeout = Duration::Seconds(3);
  o.FreelistType = "hashmap";
  return o;
}

// Runs `fn` in a write transaction and commits it; any failure rolls back.
Error update(tarrow::DB& store, const std::function<Error(tarrow::Tx&)>& fn) {
  // The argument true asks for a writable transaction; reads pass false.
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<tarrow::Tx> tx, store.Begin(true));
  Error err = fn(*tx);
  if (err) {
    (void)tx->Rollback();
    // The result of the rollback is dropped so that the caller sees why fn failed.
    return err;
  }
  return tx->Commit();
}

// This and asBytes only reinterpret the pointer and copy nothing, so the result is valid no longer
// than the bytes it was made from.
std::string_view asView(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
std::span<const uint8_t> asBytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A version-4 UUID from 16 random bytes.
Result<std::string> newClusterID(const RandomSource& rand) {
  uint8_t b[16];
  Error err = crypto::ReadRandom(rand, b);
  if (err) return newError("db: failed to generate cluster ID: %v", err);
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 become
  // binary 10, the UUID variant. For example 0xab turns into 0x4b, and 0xff in byte 8 into 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += hex[b[i] >> 4];
    id += hex[b[i] & 0xf];
  }
  return id;
}

// Transaction 1: a file without root keys and cluster information gets
// both; a file with both stays as it is; a file with one of them is refused.
Error createIfNew(const Context& ctx, tarrow::Tx& tx, const DBOptions& opts) {
  auto cluster = tx.CreateBucketIfNotExists(kClusterBucket);
  if (!cluster.ok()) return newError("db: failed to create cluster bucket: %v", cluster.error());
  // Only presence is tested here; whether the entries can be read shows in the later transactions.
  bool has_root = (*cluster)->Get(kRootKey).has_value();
  bool has_info = (*cluster)->Get(kInfoKey).has_value();
  if (has_root && has_info) return Error();
  if (has_root) {
    return newError(
        "db: initialization failed: database contains root encryption keys but no cluster "
        "information");
  }
  if (has_info) {
    return newError(
        "db: initialization failed: database contains cluster information but no root "
        "encryption keys");
  }
  // Reached only for a new file. An existing file opened without HSMs gets past this function and
  // fails in unsealAndReconcile, where nothing can unseal the key.
  if (opts.HSMs.empty()) return newError("db: no HSMs provided");

  auto root_key = key::GenerateSecretKey(key::SecretKeyType::kAES256, opts.Rand);
  if (!root_key.ok()) return newError("db: failed to generate root encryption key: %v", root_key.error());
  auto encoded = root_key->MarshalBinary();
  if (!encoded.ok()) return newError("db: failed to encode root encryption key: %v", encoded.error());

  pb::SealedRootKey sealed;
  bool any = false;
  // One HSM that seals is enough. If the second of three fails, the map holds two entries, and
  // unsealAndReconcile tries the missing one again during the same Open.
  for (const auto& h : opts.HSMs) {
    std::string name = h->Name();
    logDebug("Sealing root encryption key with HSM %s", name);
    auto s = h->Seal(ctx, encoded->span());
    if (!s.ok()) {
      logWarn("db: failed to seal root encryption key with HSM %s: %v", name, s.error());
      continue;
    }
    (*sealed.mutable_keys())[name] = std::move(*s);
    any = true;
  }
  if (!any) return newError("db: failed to seal root encryption key with any HSM");
  std::string sealed_bytes;
  if (!sealed.SerializeToString(&sealed_bytes)) {
    return newError("db: failed to encode sealed root encryption keys: %v",
                    Error::New("proto: cannot encode message"));
  }
  // The key and the cluster information go into the same transaction. If a later step fails, this
  // Put is rolled back with it, and the file never reaches the state with only one of them that is
  // refused above.
  if (Error err = (*cluster)->Put(kRootKey, sealed_bytes)) {
    return newError("db: failed to store sealed root encryption keys: %v", err);
  }

  logDebug("Creating cluster information");
  Error build_err;
  const sys::BinaryInfo& build = sys::ReadBinaryInfo(&build_err);
  if (build_err) return build_err;
  QUARN_ASSIGN_OR_RETURN(std::string id, newClusterID(opts.Rand));
  Info info;
  info.ID = id;
  info.Version = build.Version;
  info.CommitID = build.CommitID;
  // The clock can be supplied through the options; without one the system time is used.
  info.InitAt = opts.Now ? opts.Now() : Time::Now();
  info.FIPS140 = sys::FIPS140();
  pb::Info msg;
  info.MarshalPB(&msg);
  std::string plain;
  if (!msg.SerializeToString(&plain)) {
    return newError("db: failed to encode cluster information: %v", Error::New("proto: cannot encode message"));
  }
  // The ciphertext is bound to its bucket and key name, and readClusterState must pass the same
  // pair to decrypt it.
  auto ciphertext = root_key->Encrypt(plain, join({kClusterBucket, kInfoKey}));
  if (!ciphertext.ok()) return newError("db: failed to encrypt cluster information: %v", ciphertext.error());
  if (Error err = (*cluster)->Put(kInfoKey, asView(*ciphertext))) {
    return newError("db: failed to store cluster information: %v", err);
  }
  return Error();
}

// Transaction 2: recovers the root key with the first backend whose entry
// unseals, drops tombstones of backends no longer configured and seals for
// configured backends without an entry.
Result<key::SecretKey> unsealAndReconcile(const Context& ctx, tarrow::Tx& tx,
                                          const DBOptions& opts) {
  tarrow::Bucket* cluster = tx.Bucket(kClusterBucket);
  if (cluster == nullptr) return newError("db: no cluster bucket found");
  auto root = cluster->Get(kRootKey);
  if (!root) return newError("db: no sealed root encryption keys found");
  pb::SealedRootKey sealed;
  if (!sealed.ParseFromArray(root->data(), static_cast<int>(root->size()))) {
    return newError("db: failed to read sealed root encryption keys");
  }
  auto& keys = *sealed.mutable_keys();

  std::optional<key::SecretKey> root_key;
  // The order of the configured HSMs decides which is tried first, not the order of the stored
  // map. An empty entry is a tombstone and holds nothing to unseal.
  for (const auto& h : opts.HSMs) {
    std::string name = h->Name();
    auto it = keys.find(name);
    if (it == keys.end() || it->second.empty()) continue;
    logDebug("Unsealing root encryption key with HSM %s", name);
    std::string entry = it->second;
    auto plain = h->Unseal(ctx, asBytes(entry));
    if (!plain.ok()) {
      // A failed Unseal only moves on to the next HSM, as another may still hold a usable entry.
      logWarn("db: failed to unseal root encryption key with HSM %s: %v", name, plain.error());
      continue;
    }
    key::SecretKey k;
    // An entry that unseals but does not decode ends the open at once, without trying the
    // remaining HSMs.
    if (Error err = k.UnmarshalBinary(plain->span())) {
      return newError("db: failed to decode root encryption key from %s: %v", name, err);
    }
    logDebug("Unsealed root encryption key successfully");
    root_key = std::move(k);
    break;
  }
  if (!root_key) return newError("db: failed to unseal root encryption key with any HSM");

  // Take entries a (sealed), b (empty) and c (empty) with a, b and d configured. The loop below
  // removes c, keeps b because it is configured, and the last loop seals for d. The names are
  // copied first because erasing from the map while iterating over it would invalidate the
  // iterator.
  std::vector<std::string> names;
  for (const auto& [name, value] : keys) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Entries with content stay even when their HSM is not configured.
    if (!keys.at(name).empty()) continue;
    bool configured = std::any_of(opts.HSMs.begin(), opts.HSMs.end(),
                                  [&](const auto& h) { return h->Name() == name; });
    if (configured) continue;
    logDebug("Removing sealed root encryption key entry for HSM %s", name);
    keys.erase(name);
  }

  auto encoded = root_key->MarshalBinary();
  if (!encoded.ok()) return newError("kms: failed to encode root encryption key: %w", encoded.error());
  for (const auto& h : opts.HSMs) {
    std::string name = h->Name();
    // Tests for the entry, not for its content, so a configured HSM with a tombstone is not sealed
    // for again.
    if (keys.find(name) != keys.end()) continue;
    logDebug("Sealing root encryption key with HSM %s", name);
    auto s = h->Seal(ctx, encoded->span());
    // Not fatal, as the root key is already recovered; the entry stays absent and the next Open
    // tries again.
    if (!s.ok()) {
      logWarn("failed to seal root encryption key with HSM %s: %v", name, s.error());
      continue;
    }
    keys[name] = std::move(*s);
  }
  // Written on every open, whether or not the map changed.
  QUARN_RETURN_IF_ERROR(writeSealedRootKey(tx, sealed));
  return std::move(*root_key);
}

// Reads and decrypts the latest commit; the zero commit when none is stored.
Result<Commit> readCommit(tarrow::Tx& tx, const key::SecretKey& root_key) {
  db::Commit commit;
  tarrow::Bucket* cluster = tx.Bucket(kClusterBucket);
  if (cluster == nullptr) return newError("db: no cluster bucket found");
  auto stored = cluster->Get(kCommitKey);
  // A file to which no change was ever applied. The commit returned has N = 0, so the first change
  // gets number 1.
  if (!stored) return commit;
  // The bucket and key name must match what writeCommit passed to Encrypt, or decryption fails.
  auto plain = root_key.Decrypt(asBytes(*stored), join({kClusterBucket, kCommitKey}));
  if (!plain.ok()) return newError("db: failed to decrypt latest commit: %v", plain.error());
  pb::Commit msg;
  if (!msg.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return newError("db: failed to decode latest commit: %v",
                    Error::New("proto: cannot parse invalid wire-format data"));
  }
  (void)commit.UnmarshalPB(msg);
  return commit;
}

// Transaction 3: the cluster information and the latest commit.
Error readClusterState(tarrow::Tx& tx, const key::SecretKey& root_key, Info* info,
                       Commit* commit) {
  tarrow::Bucket* cluster = tx.Bucket(kClusterBucket);
  if (cluster == nullptr) return newError("db: no cluster bucket found");
  logDebug("Decrypting cluster information");
  auto stored = cluster->Get(kInfoKey);
  if (!stored) return newError("db: failed to init DB: database contains no cluster information");
  auto plain = root_key.Decrypt(asBytes(*stored), join({kClusterBucket, kInfoKey}));
  if (!plain.ok()) {
    return newError("db: failed to decrypt database cluster information: %v", plain.error());
  }
  pb::Info msg;
  if (!msg.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return newError("db: failed to decode database cluster information: %v",
                    Error::New("proto: cannot parse invalid wire-format data"));
  }
  if (Error err = info->UnmarshalPB(msg)) {
    return newError("db: failed to decode database cluster information: %v", err);
  }
  logDebug("Decrypting latest database commit");
  QUARN_ASSIGN_OR_RETURN(*commit, readCommit(tx, root_key));
  return Error();
}

// A stored record that does not decrypt or decode is the server's fault,
// not the client's: it must not reach the client as 400 "invalid
// ciphertext". The message stays; the status goes.
Error storedRecordError(Error err) {
  if (!err) return err;
  // Only status 400 is rewritten. Others, such as a 404 for a missing record, are the client's
  // business and pass unchanged.
  Error status = FindStatus(err);
  if (status && status.status() == 400) return newError("db: stored record is unreadable: %v", err);
  return err;
}

// The wrapper holds consume by reference, so it may be used only while the caller's consumer
// exists; makeSeq uses it just for the duration of one list call.
template <typename T>
Consumer<T> storedRecordConsumer(const Consumer<T>& consume) {
  return [&consume](const Entry<T>* entry, const Error& err) {
    return consume(entry, storedRecordError(err));
  };
}

// A listing run: one read transaction around `list`.
template <typename T, typename ListFn>
Seq<T> makeSeq(std::shared_ptr<tarrow::DB> store, ListFn list) {
  // Nothing is read until the returned function is called. Each call begins its own transaction,
  // so two runs of one listing can show different states. The captured pointer shares ownership of
  // the store object.
  return [store, list = std::move(list)](const Consumer<T>& consume) {
    // The listing was made on a closed database. The consumer hears of it through a single call
    // with a null entry.
    if (store == nullptr) {
      consume(nullptr, Error::New("database not open"));
      return;
    }
    auto tx = store->Begin(false);
    if (!tx.ok()) {
      consume(nullptr, newError("db: failed to open read-only transaction: %w", tx.error()));
      return;
    }
    // The transaction stays open while the consumer works through the entries, so a slow consumer
    // prolongs it.
    list(**tx, storedRecordConsumer(consume));
    (void)(*tx)->Rollback();
  };
}

// The listing of one kind of item of `enclave` from `start`: `list` is
// the kind's listing, run with a copy of the root key.
template <typename T>
Seq<T> makeEnclaveSeq(std::shared_ptr<tarrow::DB> store, key::SecretKey root_key,
                      std::string_view enclave, std::string_view start,
                      void (*list)(tarrow::Tx&, std::string_view, std::string_view,
                                   const key::SecretKey&, const Consumer<T>&)) {
  // Copies of the listing share one key object, which goes away with the last of them. The enclave
  // and start texts are copied into the closure because the views may be gone by the time it runs.
  auto root = std::make_shared<const key::SecretKey>(std::move(root_key));
  return makeSeq<T>(std::move(store),
                    [root, enclave = std::string(enclave), start = std::string(start), list](
                        tarrow::Tx& tx, const Consumer<T>& consume) {
                      list(tx, enclave, start, *root, consume);
                    });
}

}  // namespace

// Counts the running snapshot copies. It is shared between the DB and each copy thread, because a
// thread may still be inside SignalAll when Close has seen zero and the DB is destroyed.
struct DB::SnapshotTasks {
  Mutex mu;
  CondVar cv;
  int active GUARDED_BY(mu) = 0;
};

DB::DB() : snapshots_(std::make_shared<SnapshotTasks>()) {}

// An error from closing is lost here; callers that need it call Close themselves.
DB::~DB() { (void)Close(); }

Result<std::unique_ptr<DB>> DB::Open(const Context& ctx, std::string_view path,
                                     const DBOptions* options) {
  // Null options mean defaults, without any HSM or hook.
  DBOptions defaults;
  const DBOptions& opts = options != nullptr ? *options : defaults;
  tarrow::Options store_opts = storeOptions();
  if (opts.StoreOptionsForTesting) opts.StoreOptionsForTesting(store_opts);
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<tarrow::DB> store,
                         tarrow::DB::Open(std::string(path), kFileMode, &store_opts));

  // Used for each failure until the store is handed to the DB object.
  auto fail = [&store](Error err) -> Error {
    (void)store->Close();
    return err;
  };
  // Committed before any unsealing, so a new file already holds both entries if the next step
  // fails, and a later Open takes the path for existing files.
  if (Error err = update(*store, [&](tarrow::Tx& tx) { return createIfNew(ctx, tx, opts); })) {
    return fail(err);
  }
  std::optional<key::SecretKey> root_key;
  // The key leaves the transaction through root_key, but it is used only after the commit has
  // succeeded too.
  Error err = update(*store, [&](tarrow::Tx& tx) -> Error {
    auto k = unsealAndReconcile(ctx, tx, opts);
    if (!k.ok()) return k.error();
    root_key = std::move(*k);
    return Error();
  });
  if (err) return fail(err);

  std::unique_ptr<DB> db(new DB());
  db::Commit commit;
  err = update(*store, [&](tarrow::Tx& tx) {
    return readClusterState(tx, *root_key, &db->info_, &commit);
  });
  if (err) return fail(err);

  // The store moves in only once all three transactions have succeeded. Until then db_ is null, so
  // destroying the object after a failure closes nothing and the store is closed once, by fail.
  db->db_ = std::move(store);
  db->root_key_ = std::make_unique<key::SecretKey>(std::move(*root_key));
  db->before_commit_ = opts.BeforeCommit;
  db->after_commit_ = opts.AfterCommit;
  db->commit_.store(std::make_shared<const db::Commit>(std::move(commit)));
  return db;
}

Error DB::Close() {
  // Waits for an Apply in progress; a second Close finds no store and succeeds.
  MutexLock lock(&apply_);
  if (db_ == nullptr) return Error();
  {
    // The store's Close would wait for the copies' transactions as well.
    MutexLock l(&snapshots_->mu);
    while (snapshots_->active > 0) snapshots_->cv.Wait(&snapshots_->mu);
  }
  Error err = db_->Close();
  db_.reset();
  // The key's bytes are wiped when it is destroyed.
  root_key_.reset();
  // From now on Commit returns the zero commit.
  commit_.store(nullptr);
  return err;
}

// Hands out a copy, or an empty key once the database is closed.
key::SecretKey DB::RootKey() const { return root_key_ ? *root_key_ : key::SecretKey(); }

Result<std::vector<std::string>> DB::ListHSMs() const {
  std::vector<std::string> names;
  Error err = read([&](tarrow::Tx& tx) -> Error {
    QUARN_ASSIGN_OR_RETURN(pb::SealedRootKey sealed, readSealedRootKey(tx));
    for (const auto& [name, value] : sealed.keys()) {
      // Tombstones are left out: with a empty and b and c sealed, the result is b, c. The sort
      // below is needed because a protobuf map has no fixed order.
      if (!value.empty()) names.push_back(name);
    }
    return Error();
  });
  if (err) return err;
  std::sort(names.begin(), names.end());
  return names;
}

db::Commit DB::Commit() const {
  // A single load takes the whole commit, so number, type and change belong together even while
  // Apply publishes the next one.
  std::shared_ptr<const db::Commit> c = commit_.load();
  return c ? *c : db::Commit();
}

// Makes one change durable and gives it the next number. Checking and encoding happen before the
// lock is taken, so bad input does not hold up other writers.
Error DB::Apply(const Change& change) {
  QUARN_RETURN_IF_ERROR(change.Validate());
  std::string encoded;
  if (!change.ProtoReflect().SerializeToString(&encoded)) {
    return Error::New("proto: cannot encode message");
  }
  // Wrapped before anything can fail below, so that the encoding is wiped on every way out once
  // its last holder lets go.
  std::shared_ptr<const std::string> shared = sharedChange(std::move(encoded));

  MutexLock lock(&apply_);
  if (db_ == nullptr) return Error::New("database not open");
  if (reread_commit_) {
    // A failed store commit may still have reached the file; number the
    // next change after what the store now holds, never twice.
    Result<db::Commit> stored = Error::New("db: no commit");
    // Say memory holds number 7 and the store commit of 8 reported a failure. If the file has 8
    // after all, the next change becomes 9; if it still has 7, the next becomes 8.
    Error err = read([&](tarrow::Tx& tx) -> Error {
      stored = readCommit(tx, *root_key_);
      return stored.ok() ? Error() : stored.error();
    });
    // The flag stays set, so the next Apply reads the commit again before it numbers anything.
    if (err) return err;
    commit_.store(std::make_shared<const db::Commit>(*stored));
    reread_commit_ = false;
  }

  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<tarrow::Tx> tx, db_->Begin(true));
  auto rollback = [&tx](Error err) {
    (void)tx->Rollback();
    return err;
  };
  // The change and its commit record share this transaction, so the file never holds one without
  // the other.
  if (Error err = change.Apply(*tx, *root_key_)) return rollback(err);

  db::Commit latest = Commit();
  // One more would wrap to 0, the number that stands for no change at all.
  if (latest.N == UINT64_MAX) return rollback(newError("db: commit number limit reached"));
  db::Commit next;
  next.N = latest.N + 1;
  next.Type = change.Type();
  next.Change = shared;
  if (Error err = writeCommit(*tx, next, *root_key_)) return rollback(err);
  // The last point at which the change can still be stopped: an error from the hook rolls back
  // both the change and its record.
  if (before_commit_) {
    if (Error err = before_commit_()) return rollback(err);
  }
  if (Error err = tx->Commit()) {
    // The outcome is unknown at this point, so the number in memory is not trusted until it has
    // been read back.
    reread_commit_ = true;
    return err;
  }
  // The file holds the new commit now: publish it before anything else can
  // fail, so that the in-memory number never falls behind the file.
  commit_.store(std::make_shared<const db::Commit>(std::move(next)));
  logDebug("Applied commit %d of type %d", commit_.load()->N, commit_.load()->Type);
  // The change is stored and published by now. An error from this hook reaches the caller but
  // undoes nothing.
  if (after_commit_) return after_commit_();
  return Error();
}

// The transaction ends with a rollback because there is nothing to commit. An error from fn takes
// precedence over one from the rollback.
Error DB::read(const std::function<Error(tarrow::Tx&)>& fn) const {
  if (db_ == nullptr) return Error::New("database not open");
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<tarrow::Tx> tx, db_->Begin(false));
  Error err = fn(*tx);
  Error rb = tx->Rollback();
  return err ? err : rb;
}

// Runs get in a read transaction and carries its result out of the lambda. The initial error is
// only a placeholder that get replaces. Failures pass through storedRecordError, so an unreadable
// record does not look like a bad request.
template <typename T, typename Get>
Result<T> DB::readRecord(const Get& get) const {
  Result<T> out = Error::New("db: no result");
  Error err = read([&](tarrow::Tx& tx) -> Error {
    out = get(tx);
    return out.ok() ? Error() : out.error();
  });
  if (err) return storedRecordError(err);
  return out;
}

Result<pb::Enclave> DB::GetEnclave(std::string_view enclave) const {
  return readRecord<pb::Enclave>(
      [&](tarrow::Tx& tx) { return readEnclave(tx, enclave, *root_key_); });
}

Result<pb::SecretKeyRing> DB::GetSecretKeyRing(std::string_view enclave,
                                               std::string_view name) const {
  return readRecord<pb::SecretKeyRing>(
      [&](tarrow::Tx& tx) { return readSecretKeyRing(tx, enclave, name, *root_key_); });
}

Result<pb::Identity> DB::GetIdentity(std::string_view enclave,
                                     const mtls::Identity& identity) const {
  // The lookup goes by the identity's text form; the string lives in this frame and so outlasts
  // the read.
  std::string id = identity.String();
  return readRecord<pb::Identity>(
      [&](tarrow::Tx& tx) { return readIdentity(tx, enclave, id, *root_key_); });
}

Result<IdentityAndPolicy> DB::GetIdentityAndPolicy(std::string_view enclave,
                                                   const mtls::Identity& identity) const {
  std::string id = identity.String();
  return readRecord<IdentityAndPolicy>(
      [&](tarrow::Tx& tx) { return readIdentityAndPolicy(tx, enclave, id, *root_key_); });
}

Result<pb::Policy> DB::GetPolicy(std::string_view enclave, std::string_view name) const {
  return readRecord<pb::Policy>(
      [&](tarrow::Tx& tx) { return readPolicy(tx, enclave, name, *root_key_); });
}

Seq<pb::Enclave> DB::ListEnclaves(std::string_view start) const {
  // There is no enclave argument to bind, so this listing builds its own closure instead of going
  // through makeEnclaveSeq.
  auto root = std::make_shared<const key::SecretKey>(RootKey());
  return makeSeq<pb::Enclave>(
      db_, [root, start = std::string(start)](tarrow::Tx& tx,
                                                    const Consumer<pb::Enclave>& consume) {
        listEnclaves(tx, start, *root, consume);
      });
}

Seq<pb::SecretKeyRing> DB::ListSecretKeys(std::string_view enclave,
                                          std::string_view start) const {
  // On a closed database the store is null and the key empty, but makeSeq reports the null store
  // before the key is used. The other two listings by enclave behave the same.
  return makeEnclaveSeq<pb::SecretKeyRing>(db_, RootKey(), enclave, start, listSecretKeys);
}

Seq<pb::Identity> DB::ListIdentities(std::string_view enclave, std::string_view start) const {
  return makeEnclaveSeq<pb::Identity>(db_, RootKey(), enclave, start, listIdentities);
}

Seq<pb::Policy> DB::ListPolicies(std::string_view enclave, std::string_view start) const {
  return makeEnclaveSeq<pb::Policy>(db_, RootKey(), enclave, start, listPolicies);
}

// Streams a consistent copy of the file from a background thread through a pipe, while the caller
// reads the other end.
Result<SnapshotStream> DB::Snapshot() const {
  if (db_ == nullptr) return Error::New("database not open");
  auto pipe = std::make_shared<Pipe>();
  // The transaction begins here, on the caller's thread, so the copy shows
  // the state at the time of the call; the copy task ends it.
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<tarrow::Tx> tx, db_->Begin(false));
  SnapshotStream stream;
  // Taken from the transaction that does the copying, so later changes do not alter it.
  stream.size = static_cast<uint64_t>(tx->Size());
  {
    // Counted before the thread exists. If the thread counted itself, Close could run in between
    // and miss it.
    MutexLock l(&snapshots_->mu);
    ++snapshots_->active;
  }
  // The closure owns the transaction and shares the pipe and the counter. It does not capture the
  // DB object, so the thread never touches it.
  auto copy = [tx = std::move(tx), pipe, tasks = snapshots_]() mutable {
    auto written = tx->WriteTo([&pipe](std::span<const uint8_t> p) { return pipe->Write(p); });
    // The transaction ends before the reader sees the end of the stream, so
    // a reader that has the whole copy may close the database at once.
    (void)tx->Rollback();
    tx.reset();
    {
      MutexLock l(&tasks->mu);
      --tasks->active;
      tasks->cv.SignalAll();
    }
    // A failed copy is passed on through the pipe, so the reader gets an error in place of a
    // normal end.
    pipe->CloseWrite(written.ok() ? Error() : written.error());
  };
  try {
    std::thread(std::move(copy)).detach();
  } catch (const std::system_error& e) {
    // The copy never ran; its transaction ended with it.
    MutexLock l(&snapshots_->mu);
    // No thread will ever decrease the count, so it is taken back here; otherwise Close would wait
    // forever.
    --snapshots_->active;
    snapshots_->cv.SignalAll();
    return newError("db: failed to start snapshot copy: %s", e.what());
  }
  stream.reader = std::make_unique<SnapshotReader>(std::move(pipe));
  return stream;
}

// Copies in the caller's own thread, without a pipe, and returns the number of bytes written.
// Snapshot's counter does not include it.
Result<uint64_t> DB::WriteTo(const Writer& w) const {
  if (db_ == nullptr) return Error::New("database not open");
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<tarrow::Tx> tx, db_->Begin(false));
  auto written = tx->WriteTo(w);
  (void)tx->Rollback();
  if (!written.ok()) return written.error();
  return static_cast<uint64_t>(*written);
}

}  // namespace quarn::db
