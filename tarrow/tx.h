// Tx is a read or write transaction of a DB. A read transaction sees the
// database as the last commit before it began, for as long as it stays
// open. The one write transaction changes nodes in memory and, at Commit,
// writes every changed node to pages no committed state uses, then the
// free list, then the meta record that makes the new tree current.
//
// Destroying a Tx that has not ended rolls it back. A Tx is used by one
// thread at a time; a read transaction may end on another thread than the
// one that began it. A damaged page or a broken internal invariant stops
// the transaction: the failing call returns (or Err() holds) an error whose
// text begins "assertion failed: " or names the damage; a write
// transaction is then rolled back at once.
#ifndef QUARN_TARROW_TX_H_
#define QUARN_TARROW_TX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/result.h"
#include "tarrow/bucket.h"
#include "tarrow/cursor.h"
#include "tarrow/internal/common/errors.h"
#include "tarrow/internal/common/fatal.h"
#include "tarrow/internal/common/meta.h"
#include "tarrow/options.h"

namespace quarn::tarrow {

class DB;
class node;

using common::Pgid;
using common::Txid;

// Receives the snapshot stream of WriteTo.
using WriteFunc = std::function<Error(std::span<const uint8_t> data)>;

// What WriteTo did: the bytes handed to the writer, also when it failed,
// and the failure. Reads like a Result<int64_t>.
struct WriteResult {
  int64_t n = 0;
  Error err;

  bool ok() const { return !err; }
  const Error& error() const { return err; }
  int64_t value() const { return n; }
  int64_t operator*() const { return n; }
};

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Writes the changes; the transaction has ended afterwards, also on
  // failure (it is then rolled back).
  Error Commit();
  // Ends the transaction, discarding its changes.
  Error Rollback();

  // The top-level bucket `name`, or null.
  tarrow::Bucket* Bucket(std::string_view name);
  Result<tarrow::Bucket*> CreateBucket(std::string_view name);
  Result<tarrow::Bucket*> CreateBucketIfNotExists(std::string_view name);
  Error DeleteBucket(std::string_view name);
  // Calls fn for every top-level bucket in name order.
  Error ForEach(const std::function<Error(std::string_view name, tarrow::Bucket& b)>& fn);
  // A cursor over the top-level bucket names.
  tarrow::Cursor Cursor();
  // The root bucket, whose entries are the top-level buckets.
  tarrow::Bucket* Root() { return root_; }

  bool Writable() const { return writable_; }
  Txid ID() const { return meta_.txid; }
  DB* db() const { return db_; }
  // Byte length of the WriteTo stream: page size times the high-water mark.
  int64_t Size() const;
  // Writes a complete, consistent database file of Size() bytes, read with
  // positioned reads of the file (never through the mapping). Safe while
  // other transactions run. The byte count is there also on failure.
  // A write transaction streams the state it began from, without its own
  // uncommitted changes.
  WriteResult WriteTo(const WriteFunc& w);
  // Walks the whole database as this transaction sees it and reports every
  // inconsistency.
  std::vector<Error> Check();
  // The fatal error that stopped this transaction, if any.
  Error Err() const { return err_; }
  const TxStats& Stats() const { return stats_; }

  // Open flags for WriteTo: 0 reads through the DB's own file.
  int WriteFlag = 0;

  // Transactions are made and dropped at a high rate: recycle their memory
  // through a small per-thread cache.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

 private:
  friend class DB;
  friend class tarrow::Bucket;
  friend class tarrow::Cursor;
  friend class node;
  friend struct Checker;

  struct Buf {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
  };

  Tx();
  void init(DB* db, bool writable, const common::Meta& meta);
  // Page `id` (dirty page or mapping), checked.
  common::Page page(Pgid id);
  Result<common::Page> allocate(size_t count);
  void rollback();
  // rollback, falling back to close when the rollback itself meets a
  // fatal error or runs out of memory.
  void rollbackOrClose();
  void nonPhysicalClose();
  void close();
  Error commit();
  Error failCommit(const Error& err, bool unknown_disk);
  Error write(bool* sync_failed);
  Error writeMeta();
  Error commitFreelist();
  WriteResult writeTo(const WriteFunc& w);
  // Runs fn, turning a fatal error into a stopped transaction, and then
  // gives what `stopped` makes of it.
  template <typename F, typename S>
  auto guardOr(F&& fn, S&& stopped) -> std::decay_t<decltype(fn())> {
    try {
      return fn();
    } catch (const common::FatalError& e) {
      fail(e.message());
    } catch (const std::bad_alloc&) {
      failWith(common::kErrOutOfMemory);
    }
    return stopped();
  }
  // guardOr for an operation with an error result: a stop gives the
  // transaction's error.
  template <typename F>
  Error guard(F&& fn) {
    return guardOr(std::forward<F>(fn), [this] { return err_; });
  }
  void fail(const std::string& message);
  // fail with a ready error value (allocates nothing itself).
  void failWith(const Error& err);
  // Memory that lives until the transaction ends.
  std::string_view keep(std::string_view bytes);
  // keep, for bytes that lie in the mapping; others are already owned.
  std::string_view keepMapped(std::string_view bytes);
  uint8_t* alloc(size_t n);
  node* newNode(tarrow::Bucket* b);
  tarrow::Bucket* newBucket();
  void forEachPage(Pgid pgid, const std::function<void(const common::Page&, int)>& fn, int depth);
  // The transaction logs through its own reference to the DB's logger, so
  // the lines written after it ended never touch a DB that may be gone.
  bool logging() const { return logger_ != nullptr; }
  template <typename... Args>
  void logf(void (Logger::*fn)(std::string_view), std::string_view fmt, const Args&... args) const {
    if (logger_) ((*logger_).*fn)(Format(fmt, args...));
  }

  bool writable_ = false;
  bool managed_ = false;
  bool ended_ = true;
  int slot_ = -1;  // the reader table slot of a read transaction
  // Whether a node was read since the last detach from the mapping; only
  // then must a remap copy keys and values out.
  bool nodesMayReferToMap_ = false;
  DB* db_ = nullptr;
  std::shared_ptr<Logger> logger_;  // null with the default logger
  common::Meta meta_;
  tarrow::Bucket* root_ = nullptr;
  std::unordered_map<Pgid, Buf> pages_;
  TxStats stats_;
  Error err_;

  tarrow::Bucket rootBucket_;
  std::vector<std::unique_ptr<node>> nodes_;
  std::vector<std::unique_ptr<tarrow::Bucket>> buckets_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint8_t* block_pos_ = nullptr;
  size_t block_left_ = 0;
};

}  // namespace quarn::tarrow

#endif  // QUARN_TARROW_TX_H_
