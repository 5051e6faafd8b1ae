// tarrow against LMDB and SQLite on the same workloads, at the same
// durability (every commit synced): random point reads and empty read
// transactions from 1 to 8 threads, a 1000-entry range scan, durable
// single-put commits, a 100k-entry bulk load and a delete/reinsert churn
// that records the file size.
//
// Run: tarrow_bench [--benchmark_filter=...]; files go to $TMPDIR (or
// /tmp), which should be a real disk for the commit figures to mean
// anything. The point reads run on a file loaded with the default fill
// percent (half-full pages after a bulk load in key order) and, for
// comparison, on one loaded with full pages.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tarrow/tarrow.h"

namespace {

using quarn::Error;
namespace tarrow = quarn::tarrow;

// Loaded stores hold Key(0) to Key(99999), and the readers draw from that same range, so every
// point read finds its key. The 100k in the bulk load names is written by hand and has to follow
// this value.
constexpr int kKeys = 100000;
constexpr size_t kValueSize = 100;

// Zero padding makes byte order equal numeric order, which the in-order loads and the range scans
// depend on: Key(42) is "key0000000000042", 16 bytes. The buffer also holds the widest uint64_t: 3
// letters, 20 digits and the terminator are exactly 24.
std::string Key(uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "key%013llu", static_cast<unsigned long long>(i));
  return buf;
}

std::string Dir() {
  // The initializer of a function-local static runs once, and other threads wait for it, so all
  // stores share one directory. mkdtemp writes the final name over the X's in place, hence the
  // mutable string.
  static std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr ? t : "/tmp") + "/tarrow-bench-XXXXXX";
    std::string d = ::mkdtemp(tmpl.data());
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return d;
  }();
  return dir;
}

// Unlike assert, this stays active in every build, so callers may put the call that does the work
// inside the condition.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::abort();
  }
}

// Returns the file's length, or 0 when it cannot be examined. The SQLite churn relies on the 0
// when there is no -wal file.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// ---------------------------------------------------------------- tarrow

struct TarrowDB {
  std::unique_ptr<tarrow::DB> db;
  std::string path;
  double fill_percent;
  // Starts from a new file each time, so a benchmark that the library runs repeatedly does not
  // inherit earlier data. An Error converts to true on failure, which is why the result of Update
  // is negated for Check.
  explicit TarrowDB(const std::string& name, bool fill, double fill_percent = 0.5) : fill_percent(fill_percent) {
    path = Dir() + "/" + name + ".tarrow";
    std::filesystem::remove(path);
    tarrow::Options opts;
    opts.FreelistType = "hashmap";
    auto r = tarrow::DB::Open(path, 0600, &opts);
    Check(r.ok(), "tarrow open");
    db = std::move(*r);
    Check(!db->Update([](tarrow::Tx& tx) { return tx.CreateBucket("b").error(); }), "tarrow bucket");
    if (fill) Load(kKeys);
  }
  void Load(int n) {
    std::string value(kValueSize, 'v');
    // The whole load is one Update, hence one commit. The fill percent is set on the bucket before
    // the first Put, so it is in force for all of them; a failing Put leaves the lambda early and
    // its error reaches Check.
    Error err = db->Update([&](tarrow::Tx& tx) -> Error {
      tarrow::Bucket* b = tx.Bucket("b");
      b->FillPercent = fill_percent;
      for (int i = 0; i < n; i++) QUARN_RETURN_IF_ERROR(b->Put(Key(static_cast<uint64_t>(i)), value));
      return Error();
    });
    Check(!err, "tarrow load");
  }
};

TarrowDB& TarrowShared() {
  // The first caller creates and loads the store while other benchmark threads wait here. That
  // happens before their timing loops, so the load is not measured. The object is never deleted
  // and stays valid for every later benchmark.
  static TarrowDB* db = new TarrowDB("shared", true);
  return *db;
}

// The same data with full pages, as a bulk load in key order can make them
// (LMDB fills pages fully on appends).
TarrowDB& TarrowFull() {
  static TarrowDB* db = new TarrowDB("full", true, 1.0);
  return *db;
}

// Each thread seeds its generator with its index plus one, so threads read different but
// repeatable key sequences. The LMDB and SQLite versions use the same seeds and thus ask for the
// same keys. Formatting the key is part of the measured time in all three.
void TarrowPointRead(benchmark::State& state, TarrowDB& t) {
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  auto tx = t.db->Begin(false);
  Check(tx.ok(), "tarrow begin");
  tarrow::Bucket* b = (*tx)->Bucket("b");
  int n = 0;
  for (auto _ : state) {
    auto v = b->Get(Key(rng() % kKeys));
    benchmark::DoNotOptimize(v);
    if (++n == 1000) {  // renew the snapshot now and then
      n = 0;
      // The bucket pointer came from the transaction being replaced, so it must be fetched again
      // from the new one before the next Get.
      tx = t.db->Begin(false);
      b = (*tx)->Bucket("b");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Tarrow_PointRead(benchmark::State& state) { TarrowPointRead(state, TarrowShared()); }
void BM_Tarrow_PointReadFullPages(benchmark::State& state) { TarrowPointRead(state, TarrowFull()); }

void BM_Tarrow_EmptyReadTx(benchmark::State& state) {
  TarrowDB& t = TarrowShared();
  for (auto _ : state) {
    auto tx = t.db->Begin(false);
    benchmark::DoNotOptimize(tx);
    (void)(*tx)->Rollback();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Tarrow_RangeScan1000(benchmark::State& state) {
  TarrowDB& t = TarrowShared();
  std::mt19937_64 rng(1);
  auto tx = t.db->Begin(false);
  tarrow::Bucket* b = (*tx)->Bucket("b");
  for (auto _ : state) {
    tarrow::Cursor c = b->Cursor();
    int n = 0;
    // The start is at most 98999, so 1000 entries always follow: from 98999 the last one counted
    // is 99998. The bound is tested after the advance, so a full scan makes one Seek and 1000 Next
    // calls.
    for (auto [k, v] = c.Seek(Key(rng() % (kKeys - 1000))); k && n < 1000; std::tie(k, v) = c.Next()) n++;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_Tarrow_DurablePut(benchmark::State& state) {
  TarrowDB t("put", false);
  std::string value(kValueSize, 'p');
  uint64_t i = 0;
  for (auto _ : state) {
    // Each Update commits a single Put, so every iteration pays for one durable commit. The keys
    // ascend from 0 in a store that starts empty, so each insert lands at the end.
    Error err = t.db->Update([&](tarrow::Tx& tx) { return tx.Bucket("b")->Put(Key(i++), value); });
    Check(!err, "tarrow put");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Tarrow_BulkLoad100k(benchmark::State& state) {
  for (auto _ : state) {
    // Creating the file and its bucket happens while the clock is stopped; a fresh store per
    // iteration means that each load inserts into an empty bucket.
    state.PauseTiming();
    TarrowDB t("bulk", false);
    state.ResumeTiming();
    t.Load(kKeys);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// Every iteration deletes up to 1000 random keys and puts them back in one commit. The key set is
// the same afterwards, so growth of the file reflects how freed pages are reused, not more data.
void BM_Tarrow_Churn(benchmark::State& state) {
  TarrowDB t("churn", true);
  std::mt19937_64 rng(3);
  std::string value(kValueSize, 'c');
  for (auto _ : state) {
    Error err = t.db->Update([&](tarrow::Tx& tx) -> Error {
      tarrow::Bucket* b = tx.Bucket("b");
      std::vector<std::string> keys;
      for (int i = 0; i < 1000; i++) keys.push_back(Key(rng() % kKeys));
      for (const auto& k : keys) QUARN_RETURN_IF_ERROR(b->Delete(k));
      for (const auto& k : keys) QUARN_RETURN_IF_ERROR(b->Put(k, value));
      return Error();
    });
    Check(!err, "tarrow churn");
  }
  state.counters["file_MiB"] = static_cast<double>(FileSize(t.path)) / (1 << 20);
}

// ---------------------------------------------------------------- LMDB

struct LmdbDB {
  // There is no destructor: whoever creates a LmdbDB for a single benchmark must call
  // mdb_env_close on this itself. The shared one stays open for the life of the process.
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  std::string path;
  LmdbDB(const std::string& name, bool fill) {
    path = Dir() + "/" + name + ".lmdb";
    std::filesystem::remove(path);
    // With MDB_NOSUBDIR the path names the data file itself, and LMDB keeps its lock file beside
    // it under the same name plus "-lock".
    std::filesystem::remove(path + "-lock");
    Check(mdb_env_create(&env) == 0, "mdb_env_create");
    // The map size is the upper limit of the database, here 4 GiB; a put beyond it fails with
    // MDB_MAP_FULL. The size_t keeps the shift from overflowing an int.
    mdb_env_set_mapsize(env, size_t{4} << 30);
    mdb_env_set_maxreaders(env, 126);
    Check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600) == 0, "mdb_env_open");
    MDB_txn* txn;
    Check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "mdb_txn_begin");
    // A null name opens the main database. The handle is private to this transaction until the
    // commit below; only then may other transactions, including those of other threads, use it.
    Check(mdb_dbi_open(txn, nullptr, 0, &dbi) == 0, "mdb_dbi_open");
    Check(mdb_txn_commit(txn) == 0, "mdb commit");
    if (fill) Load(kKeys);
  }
  void Load(int n) {
    std::string value(kValueSize, 'v');
    MDB_txn* txn;
    Check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "mdb_txn_begin");
    for (int i = 0; i < n; i++) {
      std::string k = Key(static_cast<uint64_t>(i));
      // The MDB_vals only point at the strings, and mdb_put copies the bytes into the database.
      // With flags 0 an existing key is overwritten, which the churn needs when it draws a key
      // twice.
      MDB_val key{k.size(), k.data()}, val{value.size(), value.data()};
      Check(mdb_put(txn, dbi, &key, &val, 0) == 0, "mdb_put");
    }
    Check(mdb_txn_commit(txn) == 0, "mdb commit");
  }
};

LmdbDB& LmdbShared() {
  static LmdbDB* db = new LmdbDB("shared", true);
  return *db;
}

void BM_Lmdb_PointRead(benchmark::State& state) {
  LmdbDB& l = LmdbShared();
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  MDB_txn* txn;
  Check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn) == 0, "mdb begin");
  int n = 0;
  for (auto _ : state) {
    std::string k = Key(rng() % kKeys);
    MDB_val key{k.size(), k.data()}, val;
    int rc = mdb_get(txn, l.dbi, &key, &val);
    benchmark::DoNotOptimize(rc);
    if (++n == 1000) {
      n = 0;
      // The old transaction has to end first: without MDB_NOTLS a thread owns one reader slot, and
      // a second read transaction on the same thread would fail.
      mdb_txn_abort(txn);
      Check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn) == 0, "mdb begin");
    }
  }
  mdb_txn_abort(txn);
  state.SetItemsProcessed(state.iterations());
}

void BM_Lmdb_EmptyReadTx(benchmark::State& state) {
  LmdbDB& l = LmdbShared();
  for (auto _ : state) {
    MDB_txn* txn;
    Check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn) == 0, "mdb begin");
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Lmdb_RangeScan1000(benchmark::State& state) {
  LmdbDB& l = LmdbShared();
  std::mt19937_64 rng(1);
  MDB_txn* txn;
  Check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn) == 0, "mdb begin");
  MDB_cursor* cur;
  Check(mdb_cursor_open(txn, l.dbi, &cur) == 0, "mdb cursor");
  for (auto _ : state) {
    std::string k = Key(rng() % (kKeys - 1000));
    MDB_val key{k.size(), k.data()}, val;
    int n = 0;
    // MDB_SET_RANGE finds the first key not less than the one given and then points key and val
    // into the map, leaving k untouched. MDB_NEXT moves from the cursor's position.
    for (int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE); rc == 0 && n < 1000;
         rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
      n++;
    }
    benchmark::DoNotOptimize(n);
  }
  // Cursors of a read-only transaction are not freed with it and must be closed explicitly.
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_Lmdb_DurablePut(benchmark::State& state) {
  LmdbDB l("put", false);
  std::string value(kValueSize, 'p');
  uint64_t i = 0;
  for (auto _ : state) {
    MDB_txn* txn;
    Check(mdb_txn_begin(l.env, nullptr, 0, &txn) == 0, "mdb begin");
    std::string k = Key(i++);
    MDB_val key{k.size(), k.data()}, val{value.size(), value.data()};
    Check(mdb_put(txn, l.dbi, &key, &val, 0) == 0, "mdb_put");
    Check(mdb_txn_commit(txn) == 0, "mdb commit");
  }
  state.SetItemsProcessed(state.iterations());
  mdb_env_close(l.env);
}

void BM_Lmdb_BulkLoad100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    LmdbDB* l = new LmdbDB("bulk", false);
    state.ResumeTiming();
    l->Load(kKeys);
    // The clock stops again so that closing the environment is left out of the load time.
    state.PauseTiming();
    mdb_env_close(l->env);
    delete l;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_Lmdb_Churn(benchmark::State& state) {
  LmdbDB l("churn", true);
  std::mt19937_64 rng(3);
  std::string value(kValueSize, 'c');
  for (auto _ : state) {
    MDB_txn* txn;
    Check(mdb_txn_begin(l.env, nullptr, 0, &txn) == 0, "mdb begin");
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; i++) keys.push_back(Key(rng() % kKeys));
    // The draw may contain a key twice; the second mdb_del then returns MDB_NOTFOUND, so its
    // result is ignored.
    for (auto& k : keys) {
      MDB_val key{k.size(), k.data()};
      (void)mdb_del(txn, l.dbi, &key, nullptr);
    }
    for (auto& k : keys) {
      MDB_val key{k.size(), k.data()}, val{value.size(), value.data()};
      Check(mdb_put(txn, l.dbi, &key, &val, 0) == 0, "mdb_put");
    }
    Check(mdb_txn_commit(txn) == 0, "mdb commit");
  }
  state.counters["file_MiB"] = static_cast<double>(FileSize(l.path)) / (1 << 20);
  mdb_env_close(l.env);
}

// ---------------------------------------------------------------- SQLite

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* del = nullptr;
  sqlite3_stmt* scan = nullptr;
  std::string path;
  explicit Sqlite(const std::string& p) : path(p) {
    // SQLITE_OPEN_NOMUTEX drops the connection's own locking, so a connection must not be used by
    // two threads at once. The threaded benchmarks therefore open one Sqlite per thread.
    Check(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr) == SQLITE_OK,
          "sqlite open");
    sqlite3_busy_timeout(db, 10000);
    Exec("PRAGMA journal_mode=WAL");
    // In WAL mode, FULL syncs the log at every commit; NORMAL would not, and the commit figures
    // would no longer compare with the other stores.
    Exec("PRAGMA synchronous=FULL");
    // WITHOUT ROWID stores the rows in the primary key's own tree, so a lookup needs no second
    // step through a separate index. The table must exist before the statements below can be
    // prepared.
    Exec("CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    Prepare("SELECT v FROM kv WHERE k = ?", &get);
    Prepare("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", &put);
    Prepare("DELETE FROM kv WHERE k = ?", &del);
    Prepare("SELECT k, v FROM kv WHERE k >= ? ORDER BY k LIMIT 1000", &scan);
  }
  ~Sqlite() {
    // Statements go first, since sqlite3_close refuses to close a connection that still has any.
    // Finalizing a null statement does nothing.
    for (sqlite3_stmt* s : {get, put, del, scan}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  void Exec(const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  void Prepare(const char* sql, sqlite3_stmt** s) {
    Check(sqlite3_prepare_v2(db, sql, -1, s, nullptr) == SQLITE_OK, sql);
  }
  // SQLITE_STATIC makes SQLite keep the pointers without copying, so k and v must live until the
  // step is done. The reset is needed before the statement can be bound again.
  void Put(const std::string& k, const std::string& v) {
    sqlite3_bind_blob(put, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    Check(sqlite3_step(put) == SQLITE_DONE, "sqlite put");
    sqlite3_reset(put);
  }
  void Load(int n) {
    std::string value(kValueSize, 'v');
    // Without the explicit transaction each row would commit, and sync, on its own: 100000 syncs
    // instead of one commit.
    Exec("BEGIN");
    for (int i = 0; i < n; i++) Put(Key(static_cast<uint64_t>(i)), value);
    Exec("COMMIT");
  }
};

std::string SqliteSharedPath() {
  static std::string path = [] {
    std::string p = Dir() + "/shared.sqlite";
    // The connection closes when the lambda returns, so the loaded data is committed and the
    // writer gone before a reader gets the path.
    Sqlite s(p);
    s.Load(kKeys);
    return p;
  }();
  return path;
}

void BM_Sqlite_PointRead(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, [] { SqliteSharedPath(); });
  Sqlite s(SqliteSharedPath());
  std::mt19937_64 rng(static_cast<uint64_t>(state.thread_index()) + 1);
  // This BEGIN is deferred: the snapshot is taken by the first SELECT after it. The COMMIT and
  // BEGIN every 1000 reads renew it, as in the other two stores.
  s.Exec("BEGIN");
  int n = 0;
  for (auto _ : state) {
    std::string k = Key(rng() % kKeys);
    sqlite3_bind_blob(s.get, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    int rc = sqlite3_step(s.get);
    benchmark::DoNotOptimize(rc);
    sqlite3_reset(s.get);
    if (++n == 1000) {
      n = 0;
      s.Exec("COMMIT");
      s.Exec("BEGIN");
    }
  }
  s.Exec("COMMIT");
  state.SetItemsProcessed(state.iterations());
}

// A deferred BEGIN takes no lock or snapshot until something is read, and nothing is read here, so
// the time is that of running the two prepared statements.
void BM_Sqlite_EmptyReadTx(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, [] { SqliteSharedPath(); });
  Sqlite s(SqliteSharedPath());
  sqlite3_stmt* begin;
  sqlite3_stmt* commit;
  s.Prepare("BEGIN", &begin);
  s.Prepare("COMMIT", &commit);
  for (auto _ : state) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_step(commit);
    sqlite3_reset(commit);
  }
  // The destructor of Sqlite knows only its own four statements, so these two must be finalized
  // here, before the connection closes.
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  state.SetItemsProcessed(state.iterations());
}

void BM_Sqlite_RangeScan1000(benchmark::State& state) {
  Sqlite s(SqliteSharedPath());
  std::mt19937_64 rng(1);
  s.Exec("BEGIN");
  for (auto _ : state) {
    std::string k = Key(rng() % (kKeys - 1000));
    sqlite3_bind_blob(s.scan, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    // The statement's LIMIT ends the scan, so the loop takes 1000 steps that return a row and one
    // more that reports the end.
    int n = 0;
    while (sqlite3_step(s.scan) == SQLITE_ROW) n++;
    sqlite3_reset(s.scan);
    benchmark::DoNotOptimize(n);
  }
  s.Exec("COMMIT");
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_Sqlite_DurablePut(benchmark::State& state) {
  std::string path = Dir() + "/put.sqlite";
  std::filesystem::remove(path);
  Sqlite s(path);
  std::string value(kValueSize, 'p');
  uint64_t i = 0;
  for (auto _ : state) s.Put(Key(i++), value);  // autocommit: one synced transaction each
  state.SetItemsProcessed(state.iterations());
}

void BM_Sqlite_BulkLoad100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = Dir() + "/bulk.sqlite";
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    auto* s = new Sqlite(path);
    state.ResumeTiming();
    s->Load(kKeys);
    state.PauseTiming();
    // Closing the last connection moves the contents of the WAL into the database file; that work
    // falls within the pause.
    delete s;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_Sqlite_Churn(benchmark::State& state) {
  std::string path = Dir() + "/churn.sqlite";
  std::filesystem::remove(path);
  Sqlite s(path);
  s.Load(kKeys);
  std::mt19937_64 rng(3);
  std::string value(kValueSize, 'c');
  for (auto _ : state) {
    s.Exec("BEGIN");
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; i++) keys.push_back(Key(rng() % kKeys));
    for (auto& k : keys) {
      sqlite3_bind_blob(s.del, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      sqlite3_step(s.del);
      sqlite3_reset(s.del);
    }
    for (auto& k : keys) s.Put(k, value);
    s.Exec("COMMIT");
  }
  // Committed pages stay in the -wal file until a checkpoint copies them over, so both files are
  // counted, while the connection is still open.
  state.counters["file_MiB"] =
      static_cast<double>(FileSize(path) + FileSize(path + "-wal")) / (1 << 20);
}

}  // namespace

// ThreadRange(1, 8) runs 1, 2, 4 and 8 threads. Real time makes the item rate the combined
// throughput of the threads over elapsed time.
BENCHMARK(BM_Tarrow_PointRead)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Tarrow_PointReadFullPages)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Lmdb_PointRead)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Sqlite_PointRead)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Tarrow_EmptyReadTx)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Lmdb_EmptyReadTx)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Sqlite_EmptyReadTx)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Tarrow_RangeScan1000);
BENCHMARK(BM_Lmdb_RangeScan1000);
BENCHMARK(BM_Sqlite_RangeScan1000);
// A fixed count gives each store the same 300 commits, however long its syncs take.
BENCHMARK(BM_Tarrow_DurablePut)->Iterations(300);
BENCHMARK(BM_Lmdb_DurablePut)->Iterations(300);
BENCHMARK(BM_Sqlite_DurablePut)->Iterations(300);
BENCHMARK(BM_Tarrow_BulkLoad100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lmdb_BulkLoad100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_BulkLoad100k)->Unit(benchmark::kMillisecond);
// The fixed count matters for file_MiB: each store goes through the same 100 rounds of 1000 draws,
// so the final sizes can be compared. With a count chosen by speed, a faster store would churn
// more.
BENCHMARK(BM_Tarrow_Churn)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lmdb_Churn)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_Churn)->Iterations(100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
