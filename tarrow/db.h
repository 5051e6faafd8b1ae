// DB is one open tarrow database file: the file and its advisory lock, a
// read-only shared mapping of the whole file through which committed pages
// are read, the two meta records, the free-page list and the locks that let
// one write transaction and any number of read transactions run together.
// Pages are never written through the mapping: commits write them with
// positioned writes and sync the file.
//
//   QUARN_ASSIGN_OR_RETURN(auto db, tarrow::DB::Open(path, 0640, &options));
//   Error err = db->Update([&](tarrow::Tx& tx) -> Error { ... });
//
// Lock order: rwlock (the writer), metalock, the map lock (the reader
// table), statlock. A
// thread holding a read transaction must not wait for a write transaction
// of the same DB: a write that must enlarge the mapping waits until every
// read transaction has ended.
//
// Every transaction must end before its DB is destroyed; Close waits for
// the transactions of other threads (a thread that closes while it holds a
// transaction itself waits for ever).
//
// When the meta write or a sync of a commit fails, what the disk holds is
// unknown; the DB then refuses every later write transaction (kErrFailed)
// until it is closed and reopened. Reads go on.
#ifndef QUARN_TARROW_DB_H_
#define QUARN_TARROW_DB_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/sys/file.h"
#include "tarrow/internal/common/meta.h"
#include "tarrow/internal/freelist/freelist.h"
#include "tarrow/reader_table.h"
#include "tarrow/options.h"
#include "tarrow/tx.h"

namespace quarn::tarrow {

class DB {
 public:
  // Opens (creating when missing and writable) the database file at
  // `path`. `options` may be null for the defaults.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode, const Options* options);

  // Closes the database when still open.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for every transaction to end, then closes the file. A second
  // call does nothing.
  Error Close();

  // Starts a transaction.
  Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Runs fn in a write transaction and commits it unless fn fails (the
  // transaction is then rolled back and fn's error returned).
  Error Update(const std::function<Error(Tx&)>& fn);
  // Runs fn in a read transaction.
  Error View(const std::function<Error(Tx&)>& fn);

  const std::string& Path() const { return path_; }
  // "DB<%q>".
  std::string String() const;
  bool IsReadOnly() const { return readOnly_; }
  int PageSize() const { return pageSize_; }
  // The failed state after a commit that could not reach the disk. Not to
  // be called while this thread holds a write transaction.
  Error Failed();
  Stats GetStats();

  // When set, every commit runs the consistency check and fails on any
  // finding.
  bool StrictMode = false;
  bool NoSync = false;
  bool NoFreelistSync = false;
  std::string FreelistType;
  bool NoGrowSync = false;
  bool PreLoadFreelist = false;
  int MmapFlags = 0;
  int64_t MaxSize = 0;
  bool Mlock = false;

 private:
  friend class Tx;
  friend class tarrow::Bucket;
  friend class node;
  friend struct Checker;

  DB() = default;
  static Result<std::unique_ptr<DB>> open(const std::string& path, uint32_t mode, const Options* options);

  Error init();
  Result<int> getPageSize();
  Error mmap(int64_t minsz);
  Error munmap();
  void setMapping(const uint8_t* data, int64_t size, int64_t file_size);
  Result<int64_t> mmapSize(int64_t size) const;
  Result<int64_t> fileSize();
  Error grow(int64_t size);
  // The current meta record.
  common::Meta meta() const { return metaCache_.Load(); }
  // The current meta record as the mapping holds it.
  common::Meta mappedMeta();
  // Inline: the read path calls it once per page it descends through.
  common::Page pageInMap(Pgid id) const {
    const uint64_t pages = mappedPages_;
    if (data_ == nullptr || id >= pages) [[unlikely]] pageOutsideMap(id, 0);
    const uint8_t* p = data_ + (id << pageShift_);
    uint64_t overflow = common::Load<uint32_t>(p + 12);
    if (overflow >= pages - id) [[unlikely]] pageOutsideMap(id, overflow);
    return common::Page(p, static_cast<size_t>((overflow + 1) << pageShift_));
  }
  [[noreturn]] void pageOutsideMap(Pgid id, uint64_t overflow) const;
  Result<Tx::Buf> allocate(Txid txid, size_t count, Tx* tx);
  Error loadFreelist();
  Result<common::Pgids> freepages();
  // A new transaction object; null when it cannot be allocated, so that a
  // failed allocation is an error value rather than an exception out of Begin.
  static std::unique_ptr<Tx> NewTx();
  Result<std::unique_ptr<Tx>> beginTx();
  Result<std::unique_ptr<Tx>> beginRWTx();
  // Begins a transaction and runs fn in it, where it may neither commit nor
  // roll back; when fn fails the transaction is rolled back and fn's error
  // returned, else the transaction is handed back open.
  Result<std::unique_ptr<Tx>> runManaged(bool writable, const std::function<Error(Tx&)>& fn);
  // The writer lock that beginRWTx took now belongs to the write
  // transaction it returns, whose close releases it; the analysis cannot
  // follow a lock from one object to another.
  void handWriterLockToTx() RELEASE(rwlock_) NO_THREAD_SAFETY_ANALYSIS {}
  Error close();
  void removeTx(Tx* tx);
  void putPage(std::unique_ptr<uint8_t[]> buf);
  std::unique_ptr<uint8_t[]> getPage();

  template <typename... Args>
  void logf(void (Logger::*fn)(std::string_view), std::string_view fmt, const Args&... args) {
    if (defaultLogger_ || !logger_) return;
    ((*logger_).*fn)(Format(fmt, args...));
  }
  bool logging() const { return !defaultLogger_; }

  std::shared_ptr<tarrow::Logger> logger_;
  bool defaultLogger_ = true;
  std::string path_;
  OpenFileFunc openFile_;
  std::unique_ptr<sys::File> file_;
  const uint8_t* data_ = nullptr;  // changed only under the exclusive map lock
  int64_t datasz_ = 0;
  int64_t readable_ = 0;  // bytes of the mapping backed by the file
  uint64_t mappedPages_ = 0;  // readable_ in pages
  int pageShift_ = 12;
  // Checksums of meta records rejected when mapped (their layout did not
  // fit the file), so meta() passes them over until rewritten.
  uint64_t badMeta_[2] = {0, 0};
  bool badMetaSet_[2] = {false, false};
  int pageSize_ = 0;
  bool readOnly_ = false;
  std::atomic<bool> opened_{false};
  Tx* rwtx_ = nullptr;
  bool statsOn_ = true;
  Stats stats_ GUARDED_BY(statlock_);
  MetaCache metaCache_;
  std::unique_ptr<freelist::Interface> freelist_;
  std::atomic<bool> freelistLoaded_{false};
  Mutex freelistLoad_;
  Mutex poolMu_;
  std::vector<std::unique_ptr<uint8_t[]>> pagePool_ GUARDED_BY(poolMu_);
  Error failed_ GUARDED_BY(rwlock_);

  Mutex rwlock_;
  Mutex metalock_;
  // The map lock: read transactions register here for their whole life;
  // a remap or close takes it exclusively.
  ReaderTable readers_;
  Mutex statlock_;
};

}  // namespace quarn::tarrow

#endif  // QUARN_TARROW_DB_H_
