/*
 * Runs a transaction from its start to the release of its lock or slot. init takes a private copy
 * of the meta record, and page ids are resolved first among the transaction's own pages and then
 * in the file mapping. A commit rebalances, spills, stores the free list, grows the file, writes
 * the pages and only then writes and publishes the meta. Nodes, buckets and arena bytes are owned
 * by the transaction and live as long as it does. Commit and Rollback turn FatalError and
 * bad_alloc into an Error, and both endings pass through close.
 */
#include "tarrow/tx.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "internal/base/eof.h"
#include "internal/base/format.h"
#include "tarrow/db.h"
#include "tarrow/internal/common/errors.h"
#include "tarrow/internal/common/fatal.h"
#include "tarrow/node.h"

namespace quarn::tarrow {

using common::FatalError;
using common::Meta;
using common::Page;
using common::Panicf;

namespace {

int64_t NanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// Small requests to Tx::alloc are carved from blocks of this size; one above a quarter of it, 4096
// bytes, gets a block of its own.
constexpr size_t kBlockSize = 16 * 1024;
constexpr size_t kMaxWriteChunk = 0x7FFFFFFE;
// A run takes no further page once it holds 4 MiB. The test comes before a page is added, so the
// last one may carry the run past this size.
constexpr size_t kMaxRunBytes = 4 << 20;

}  // namespace

namespace {

// Sanitizers must see every transaction freed and allocated for real, or a
// use after the end of one would go unnoticed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCacheTx = false;
#else
constexpr bool kCacheTx = true;
#endif

// Trivially destructible, so it stays usable while other thread-local
// objects are destroyed at thread exit; the reaper frees its blocks and
// closes it.
struct TxCache {
  static constexpr int kMax = 4;
  void* blocks[kMax];
  int n;
  // Set at thread exit, so that a Tx freed later goes to the heap and not into a cache that nobody
  // empties again.
  bool closed;
};
thread_local TxCache tx_cache = {{}, 0, false};

struct TxCacheReaper {
  ~TxCacheReaper() {
    for (int i = 0; i < tx_cache.n; i++) ::operator delete(tx_cache.blocks[i]);
    tx_cache.n = 0;
    tx_cache.closed = true;
  }
};
thread_local TxCacheReaper tx_cache_reaper;

}  // namespace

void* Tx::operator new(size_t size) {
  // Cached blocks have exactly sizeof(Tx) bytes, so a request of another size must bypass them.
  if (kCacheTx && size == sizeof(Tx) && tx_cache.n > 0) return tx_cache.blocks[--tx_cache.n];
  return ::operator new(size);
}

void Tx::operator delete(void* p, size_t size) {
  // A block joins the cache of the thread that frees it, which need not be the one that allocated
  // it.
  if (kCacheTx && size == sizeof(Tx) && !tx_cache.closed && tx_cache.n < TxCache::kMax) {
    (void)&tx_cache_reaper;  // constructs this thread's reaper
    tx_cache.blocks[tx_cache.n++] = p;
    return;
  }
  ::operator delete(p);
}

Tx::Tx() : rootBucket_(this) {}

Tx::~Tx() {
  // A transaction dropped without Commit or Rollback is rolled back here; otherwise its writer
  // lock or reader slot would stay taken.
  if (ended_) return;
  rollbackOrClose();
}

// For callers that cannot let an exception out, such as the destructor. If the rollback throws,
// close still releases the lock or slot, and it does nothing when the rollback had already got
// that far.
void Tx::rollbackOrClose() {
  try {
    rollback();
  } catch (const FatalError&) {
    close();
  } catch (const std::bad_alloc&) {
    close();
  }
}

void Tx::init(DB* db, bool writable, const Meta& meta) {
  db_ = db;
  if (db->logging()) logger_ = db->logger_;
  writable_ = writable;
  ended_ = false;
  // A commit edits this copy and publishes it at the very end, so a failed one leaves the shared
  // record as it was.
  meta_ = meta;
  root_ = &rootBucket_;
  root_->writable_ = writable;
  root_->bucket_ = meta_.root;
  // A writer works under the next id: begun on a meta with txid 7 it commits as 8, while readers
  // of that meta stay at 7.
  if (writable_) meta_.txid += 1;
}

// The returned view stays valid until the Tx is destroyed. Empty input takes no arena space and
// gives a non-null pointer of length zero.
std::string_view Tx::keep(std::string_view bytes) {
  if (bytes.empty()) return std::string_view("", 0);
  uint8_t* p = alloc(bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  return std::string_view(reinterpret_cast<const char*>(p), bytes.size());
}

// Copies only bytes that lie inside the file mapping, since a remap can take those away. Other
// bytes are returned as they are, and their lifetime remains the caller's concern.
std::string_view Tx::keepMapped(std::string_view bytes) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (db_->data_ == nullptr || p < db_->data_ || p >= db_->data_ + db_->datasz_) return bytes;
  return keep(bytes);
}

uint8_t* Tx::alloc(size_t n) {
  // Rounds up to a multiple of 8 so that the next address stays aligned: 13 + 7 = 20, which is
  // masked to 16.
  n = (n + 7) & ~size_t{7};
  // Large requests leave the current block alone, so its free space still serves small ones.
  if (n > kBlockSize / 4) {
    blocks_.push_back(std::make_unique<uint8_t[]>(n));
    return blocks_.back().get();
  }
  // The tail of the old block is given up: with 100 bytes left, a request for 104 starts a new
  // block, of which 16280 bytes then remain.
  if (n > block_left_) {
    blocks_.push_back(std::make_unique<uint8_t[]>(kBlockSize));
    block_pos_ = blocks_.back().get();
    block_left_ = kBlockSize;
  }
  uint8_t* p = block_pos_;
  block_pos_ += n;
  block_left_ -= n;
  return p;
}

// Growing the vector moves the owning pointers and not the nodes, so pointers handed out earlier
// stay valid.
node* Tx::newNode(tarrow::Bucket* b) {
  nodes_.push_back(std::make_unique<node>(b));
  return nodes_.back().get();
}

tarrow::Bucket* Tx::newBucket() {
  buckets_.push_back(std::unique_ptr<tarrow::Bucket>(new tarrow::Bucket(this)));
  return buckets_.back().get();
}

// Building the message may itself run out of memory; a ready-made error is recorded then, so the
// failure is not lost.
void Tx::fail(const std::string& message) {
  Error err;
  try {
    err = Error::New(message);
  } catch (const std::bad_alloc&) {
    err = common::kErrOutOfMemory;
  }
  failWith(err);
}

void Tx::failWith(const Error& err) {
  // The first error is kept, so that failures following from it do not hide the cause.
  if (!err_) err_ = err;
  // A failed writer is ended at once, which frees the writer lock for others. A failed reader
  // keeps its snapshot until it is ended.
  if (writable_ && !ended_) rollbackOrClose();
}

int64_t Tx::Size() const { return static_cast<int64_t>(meta_.pgid) * db_->pageSize_; }

Page Tx::page(Pgid id) {
  // The transaction's own pages come first: under the same id the mapping may still hold the bytes
  // of an older tree.
  if (writable_) {
    if (auto it = pages_.find(id); it != pages_.end()) {
      Page p(it->second.data.get(), it->second.size);
      p.FastCheck(id);
      return p;
    }
  }
  // The mark itself is the first invalid id. This test must precede the subtraction below, which
  // would wrap for a larger id. With a mark of 10, page 8 may have one overflow page, but two
  // would reach page 10 and fail.
  if (id >= meta_.pgid) Panicf("invalid database: page %d lies at or above the high water mark %d", id, meta_.pgid);
  Page p = db_->pageInMap(id);
  p.FastCheck(id);
  // Overflow pages past the high-water mark are no part of this tree;
  // freeing them would put pages the file does not hold into the free list.
  if (p.overflow() >= meta_.pgid - id) {
    Panicf("invalid database: page %d with %d overflow pages runs past the high water mark %d", id, p.overflow(),
           meta_.pgid);
  }
  return p;
}

// On failure the transaction is left open; ending it is up to the caller, as commit and
// commitFreelist do with rollback.
Result<Page> Tx::allocate(size_t count) {
  auto buf = db_->allocate(meta_.txid, count, this);
  if (!buf.ok()) {
    if (logging()) {
      logf(&Logger::Errorf, "allocating failed, txid: %d, count: %d, error: %v", meta_.txid, count,
                buf.error());
    }
    return buf.error();
  }
  Page p(buf->data.get(), buf->size);
  pages_[p.id()] = std::move(*buf);
  stats_.PageCount.fetch_add(static_cast<int64_t>(count), std::memory_order_relaxed);
  stats_.PageAlloc.fetch_add(static_cast<int64_t>(count) * db_->pageSize_, std::memory_order_relaxed);
  return p;
}

tarrow::Bucket* Tx::Bucket(std::string_view name) { return root_->NestedBucket(name); }
Result<tarrow::Bucket*> Tx::CreateBucket(std::string_view name) { return root_->CreateBucket(name); }
Result<tarrow::Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}
Error Tx::DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }
tarrow::Cursor Tx::Cursor() { return root_->Cursor(); }

Error Tx::ForEach(const std::function<Error(std::string_view name, tarrow::Bucket& b)>& fn) {
  return root_->ForEachBucket([&](std::string_view name) -> Error {
    tarrow::Bucket* b = root_->NestedBucket(name);
    // A lookup can fail because of an error already recorded on the transaction, which tells more
    // than the general message.
    if (b == nullptr) return err_ ? err_ : Errorf("bucket %q vanished", name);
    return fn(name, *b);
  });
}

Error Tx::Commit() {
  if (managed_) {
    // For a writable transaction fail also rolls back, so this misuse discards its changes.
    fail("assertion failed: managed tx commit not allowed");
    return err_;
  }
  if (ended_) return err_ ? err_ : common::kErrTxClosed;
  if (!writable_) return common::kErrTxNotWritable;
  Txid txid = meta_.txid;
  if (logging()) logf(&Logger::Debugf, "Committing transaction %d", txid);
  Error err;
  try {
    err = commit();
  } catch (const FatalError& e) {
    // commit can throw while the writer lock is still held; fail records the error and rolls back,
    // which releases it. The error returned is the first one recorded, which may be older than
    // this one.
    fail(e.message());
    err = err_;
  } catch (const std::bad_alloc&) {
    failWith(common::kErrOutOfMemory);
    err = err_;
  }
  if (logging()) {
    if (err) {
      logf(&Logger::Errorf, "Committing transaction failed: %v", err);
    } else {
      logf(&Logger::Debugf, "Committing transaction %d successfully", txid);
    }
  }
  return err;
}

Error Tx::commit() {
  DB* db = db_;
  auto start = std::chrono::steady_clock::now();
  root_->rebalance();
  if (stats_.Rebalance.load() > 0) stats_.RebalanceTime.fetch_add(NanosSince(start));

  // Taken before spill and the free list allocate pages, so the comparison further down tells
  // whether this commit raised the mark.
  const Pgid opgid = meta_.pgid;
  start = std::chrono::steady_clock::now();
  if (Error err = root_->spill()) {
    if (logging()) logf(&Logger::Errorf, "spilling data onto dirty pages failed: %v", err);
    rollback();
    return err;
  }
  stats_.SpillTime.fetch_add(NanosSince(start));

  // Spilling can move the root bucket to a new page, and the meta must name that one.
  meta_.root.root = root_->bucket_.root;
  // The old list's page is given up before commitFreelist sizes and writes the new list, so the
  // new list takes it into account. The sentinel means that no list was stored and there is no
  // page to free.
  if (meta_.freelist != common::kPgidNoFreelist) db->freelist_->Free(meta_.txid, page(meta_.freelist));

  if (db->NoFreelistSync) {
    meta_.freelist = common::kPgidNoFreelist;
  } else if (Error err = commitFreelist()) {
    // commitFreelist has already rolled back at this point.
    return err;
  }

  // The file grows before any page is written to it. The requested size holds one page more than
  // the mark: 21 pages for a mark of 20.
  if (meta_.pgid > opgid) {
    if (Error err = db->grow(static_cast<int64_t>(meta_.pgid + 1) * db->pageSize_)) {
      if (logging()) {
        logf(&Logger::Errorf, "growing db size failed, pgid: %d, pagesize: %d, error: %v", meta_.pgid,
                 db->pageSize_, err);
      }
      return failCommit(err, /*unknown_disk=*/true);
    }
  }

  start = std::chrono::steady_clock::now();
  bool sync_failed = false;
  if (Error err = write(&sync_failed)) {
    if (logging()) logf(&Logger::Errorf, "writing data failed: %v", err);
    // A failed sync leaves it unknown what reached the disk. A failed page write is milder: the
    // meta still names the previous tree, so a rollback is enough.
    if (sync_failed) return failCommit(err, true);
    rollback();
    return err;
  }

  // Runs after the pages are written, since Check reads them from the mapping, but before the meta
  // is. A finding thus reaches Commit's handler while the file still names the previous tree.
  if (db->StrictMode) {
    std::vector<Error> errs = Check();
    if (!errs.empty()) {
      std::string text;
      for (size_t i = 0; i < errs.size(); i++) {
        if (i > 0) text += "\n";
        text += errs[i].message();
      }
      Panicf("check fail: %s", text);
    }
  }

  // The meta makes the new pages reachable, so it goes last; with syncing on, a crash before this
  // step leaves the previous tree in force.
  if (Error err = writeMeta()) {
    if (logging()) logf(&Logger::Errorf, "writeMeta failed: %v", err);
    return failCommit(err, true);
  }
  stats_.WriteTime.fetch_add(NanosSince(start));
  close();
  return Error();
}

Error Tx::failCommit(const Error& err, bool unknown_disk) {
  if (unknown_disk) {
    db_->rwlock_.AssertHeld();  // a commit runs in the write transaction
    // After a failed sync or meta write the disk may hold either tree, and
    // a retried sync can report success for data that never arrived: stop
    // writing until the file is reopened. The transaction's pages stay out
    // of the free list, as they may be what the disk now names.
    db_->failed_ = Error::Wrap(Format("%s: %s", common::kErrFailed.message(), err.message()), common::kErrFailed);
    nonPhysicalClose();
    return err;
  }
  rollback();
  return err;
}

Error Tx::commitFreelist() {
  DB* db = db_;
  // The added page makes room for the remainder: an estimate of 5000 bytes with 4096-byte pages
  // gives 1 + 1 = 2 pages.
  auto p = allocate(db->freelist_->EstimatedWritePageSize() / static_cast<size_t>(db->pageSize_) + 1);
  if (!p.ok()) {
    rollback();
    if (logging()) logf(&Logger::Errorf, "committing freelist failed: %v", p.error());
    return p.error();
  }
  // Must follow the allocation, which may itself take pages out of the free list.
  db->freelist_->Write(*p);
  meta_.freelist = p->id();
  return Error();
}

Error Tx::write(bool* sync_failed) {
  DB* db = db_;
  std::vector<std::pair<Pgid, Buf>> pages;
  pages.reserve(pages_.size());
  // The buffers move out of the map, so from here on page() finds these ids only in the mapping.
  for (auto& [id, buf] : pages_) pages.emplace_back(id, std::move(buf));
  pages_.clear();
  // Runs are found by comparing neighbours, which needs the pages in id order.
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t ps = static_cast<size_t>(db->pageSize_);
  auto writeChunks = [&](const uint8_t* data, size_t remaining, int64_t offset) -> Error {
    size_t written = 0;
    while (remaining > 0) {
      size_t n = std::min(remaining, kMaxWriteChunk);
      Error err = db->file_->WriteAt(std::span<const uint8_t>(data + written, n), offset);
      if (err) {
        if (logging()) logf(&Logger::Errorf, "writeAt failed, offset: %d: %w", offset, err);
        return err;
      }
      // Counts write calls and not pages: a run of many pages within one chunk adds one.
      stats_.Write.fetch_add(1, std::memory_order_relaxed);
      remaining -= n;
      written += n;
      offset += static_cast<int64_t>(n);
    }
    return Error();
  };
  // Pages that follow each other in the file go out in one write: a bulk
  // load makes thousands of them.
  std::vector<uint8_t> run;
  for (size_t i = 0; i < pages.size();) {
    Page first(pages[i].second.data.get(), pages[i].second.size);
    // The header counts the pages beyond the first, so an overflow of 2 with 4096-byte pages means
    // 3 * 4096 = 12288 bytes.
    size_t first_bytes = (static_cast<size_t>(first.overflow()) + 1) * ps;
    size_t j = i + 1;
    Pgid end = pages[i].first + first.overflow() + 1;
    size_t bytes = first_bytes;
    // end is the id that would follow without a gap. Page 5 with one overflow page is joined by
    // page 7, as 5 + 1 + 1 = 7; end is then 8 if page 7 has no overflow, and a page 9 starts a new
    // run.
    while (j < pages.size() && pages[j].first == end && bytes < kMaxRunBytes) {
      Page p(pages[j].second.data.get(), pages[j].second.size);
      bytes += (static_cast<size_t>(p.overflow()) + 1) * ps;
      end += p.overflow() + 1;
      j++;
    }
    int64_t offset = static_cast<int64_t>(pages[i].first) * db->pageSize_;
    // A page without a neighbour is written from its own buffer, which saves the copy.
    if (j == i + 1) {
      QUARN_RETURN_IF_ERROR(writeChunks(pages[i].second.data.get(), first_bytes, offset));
    } else {
      run.resize(bytes);
      size_t at = 0;
      for (size_t k = i; k < j; k++) {
        Page p(pages[k].second.data.get(), pages[k].second.size);
        size_t n = (static_cast<size_t>(p.overflow()) + 1) * ps;
        std::memcpy(run.data() + at, pages[k].second.data.get(), n);
        at += n;
      }
      QUARN_RETURN_IF_ERROR(writeChunks(run.data(), bytes, offset));
    }
    i = j;
  }
  // The pages must be durable before writeMeta names them, or a crash could leave a meta that
  // points at pages never stored.
  if (!db->NoSync) {
    if (Error err = db->file_->Sync()) {
      if (logging()) logf(&Logger::Errorf, "[linux amd64] fdatasync failed: %w", err);
      *sync_failed = true;
      return err;
    }
  }
  // Only single-page buffers are handed back for reuse; larger ones are freed with the vector, as
  // all of them are on an early return.
  for (auto& [id, buf] : pages) {
    if (buf.size == ps) db->putPage(std::move(buf.data));
  }
  return Error();
}

Error Tx::writeMeta() {
  DB* db = db_;
  const size_t ps = static_cast<size_t>(db->pageSize_);
  // make_unique zeroes the buffer, so no stray heap contents reach the file around the record.
  std::unique_ptr<uint8_t[]> buf = std::make_unique<uint8_t[]>(ps);
  Page p(buf.get(), ps);
  // The offset below is taken from the id in this page, so the page must be filled in first.
  meta_.Write(p);
  {
    MutexLock l(&db->metalock_);
    std::span<const uint8_t> page(buf.get(), ps);
    int64_t offset = static_cast<int64_t>(p.id()) * db->pageSize_;
    // The meta write and its sync in one call: durable when it returns.
    if (Error err = db->NoSync ? db->file_->WriteAt(page, offset) : db->file_->WriteAtDurable(page, offset)) {
      if (logging()) {
        logf(&Logger::Errorf, "writeAt failed, pgid: %d, pageSize: %d, error: %v", p.id(), db->pageSize_,
                 err);
      }
      return err;
    }
  }
  // Only a record known to be on disk becomes what new readers see.
  {
    MutexLock l(&db->metalock_);
    db->metaCache_.Publish(meta_);
  }
  stats_.Write.fetch_add(1, std::memory_order_relaxed);
  return Error();
}

Error Tx::Rollback() {
  if (managed_) {
    fail("assertion failed: managed tx rollback not allowed");
    return err_;
  }
  if (ended_) return common::kErrTxClosed;
  try {
    // Nothing has been written to the file yet, so undoing this txid in the free list is enough
    // and the list need not be read again.
    if (writable_) db_->freelist_->Rollback(meta_.txid);
  } catch (const FatalError& e) {
    if (!err_) err_ = Error::New(e.message());
    // The free list no longer matches the file: read it again.
    rollback();
    return err_;
  } catch (const std::bad_alloc&) {
    if (!err_) err_ = common::kErrOutOfMemory;
    rollback();
    return err_;
  }
  close();
  return Error();
}

// Does more than Rollback: a commit that failed midway may have changed the free list, so after
// undoing this txid the list is rebuilt from the committed meta. If that fails, failed_ is set and
// the transaction is still closed.
void Tx::rollback() {
  if (ended_) return;
  if (writable_) {
    DB* db = db_;
    db->rwlock_.AssertHeld();  // held by the write transaction until close
    {
      // Failed state: keep the free list as it is; nothing writes again.
      if (db->failed_) {
        close();
        return;
      }
    }
    try {
      db->freelist_->Rollback(meta_.txid);
      if (db->data_ != nullptr) {
        Meta m = db->meta();
        // The committed tree has no stored list, so the free ids are worked out again.
        if (m.freelist == common::kPgidNoFreelist) {
          auto ids = db->freepages();
          if (!ids.ok()) Panicf("%s", ids.error().message());
          db->freelist_->NoSyncReload(*ids);
        } else {
          Page p = db->pageInMap(m.freelist);
          p.FastCheck(m.freelist);
          db->freelist_->Reload(p);
        }
      }
    } catch (const FatalError& e) {
      db->failed_ = Error::Wrap(Format("%s: free list: %s", common::kErrFailed.message(), e.message()),
                                common::kErrFailed);
    } catch (const std::bad_alloc&) {
      // The free list may be half reloaded: no write may trust it again.
      db->failed_ = common::kErrFailed;
    }
  }
  close();
}

// Ends the transaction without touching the free list, unlike rollback.
void Tx::nonPhysicalClose() { close(); }

void Tx::close() {
  if (ended_) return;
  // Set first, so that a second call returns early and the lock or slot is not released twice.
  ended_ = true;
  DB* db = db_;
  // The writer lock or the reader slot is released last: once it is free,
  // Close may run and the DB may be destroyed, so nothing of the DB is
  // touched after it.
  if (writable_) {
    // Read while the writer lock still guards the free list. An exception here must not stop the
    // transaction from ending, so counts not reached stay 0.
    int64_t freen = 0, pendn = 0, inuse = 0;
    try {
      freen = static_cast<int64_t>(db->freelist_->FreeCount());
      pendn = static_cast<int64_t>(db->freelist_->PendingCount());
      inuse = static_cast<int64_t>(db->freelist_->EstimatedWritePageSize());
    } catch (const FatalError&) {
    } catch (const std::bad_alloc&) {
    }
    pages_.clear();
    if (db->statsOn_) {
      MutexLock l(&db->statlock_);
      db->stats_.FreePageN = freen;
      db->stats_.PendingPageN = pendn;
      db->stats_.FreeAlloc = (freen + pendn) * db->pageSize_;
      db->stats_.FreelistInuse = inuse;
      db->stats_.TxStats.add(stats_);
    }
    // Cleared while the lock is held, as afterwards it could wipe the pointer of the next writer.
    db->rwtx_ = nullptr;
    db->rwlock_.AssertHeld();  // taken by beginRWTx for this transaction
    db->rwlock_.Unlock();
  } else {
    // A reader that used no cursor ends without taking the shared statistics lock.
    if (db->statsOn_ && stats_.CursorCount.load(std::memory_order_relaxed) != 0) {
      MutexLock l(&db->statlock_);
      db->stats_.TxStats.add(stats_);
    }
    int slot = slot_;
    // Forgotten before Exit, because the slot may belong to another reader as soon as it is free.
    slot_ = -1;
    db->readers_.Exit(slot);
  }
}

WriteResult Tx::WriteTo(const WriteFunc& w) {
  if (ended_) return {0, common::kErrTxClosed};
  try {
    return writeTo(w);
  } catch (const std::bad_alloc&) {
    return {0, common::kErrOutOfMemory};
  }
}

// A write transaction streams the tree it began from: before Commit its
// meta still names the committed root and high-water mark (pages are
// allocated and written only by Commit, which this transaction's own
// thread would be running), and it holds the writer lock, so no commit
// changes those pages while they are copied.
WriteResult Tx::writeTo(const WriteFunc& w) {
  DB* db = db_;
  sys::File* src = db->file_.get();
  std::unique_ptr<sys::File> own;
  Error close_err;
  // The copy reads through a handle of its own, opened by path. The path may name another file by
  // now, so the ids are compared, and on a mismatch the handle the DB already holds is used.
  if (WriteFlag != 0) {
    auto f = db->openFile_(db->path_, sys::kReadOnly, 0);
    if (!f.ok()) return {0, f.error()};
    auto id1 = src->ID();
    auto id2 = (*f)->ID();
    Error check;
    if (!id1.ok()) {
      check = Errorf("failed to get fileInfo of the first file (%s): %w", db->path_, id1.error());
    } else if (!id2.ok()) {
      check = Errorf("failed to get fileInfo of the second file (%s): %w", db->path_, id2.error());
    }
    // check is set when either id failed, so both results hold a value when they are compared.
    if (!check && *id1 == *id2) {
      own = std::move(*f);
      src = own.get();
    } else {
      if (Error err = (*f)->Close(); err && logging()) {
        logf(&Logger::Errorf, "failed to close the file (%s): %v", db->path_, err);
      }
      if (logging()) {
        logf(&Logger::Warningf, "The underlying file has changed, so reuse the already opened file (%s): %v",
                 db->path_, check);
      }
    }
  }
  const size_t ps = static_cast<size_t>(db->pageSize_);
  std::vector<uint8_t> buf(ps);
  int64_t total = 0;
  Meta m = meta_;
  // The meta pages are built from the snapshot and not copied, since those in the file may belong
  // to other commits. The second gets the lower txid, for example 9 and 8, so the first counts as
  // the newer.
  for (int i = 0; i < 2; i++) {
    std::fill(buf.begin(), buf.end(), 0);
    Page p(buf.data(), ps);
    p.set_id(static_cast<Pgid>(i));
    p.set_flags(common::kMetaPageFlag);
    if (i == 1) m.txid -= 1;
    // Computed after the txid is set, or the second page would carry the sum of the first.
    m.checksum = m.Sum64();
    m.StoreTo(buf.data() + common::kMetaOffset);
    if (Error err = w(buf)) return {total, Errorf(i == 0 ? "meta 0 copy: %s" : "meta 1 copy: %s", err)};
    total += static_cast<int64_t>(ps);
  }
  // Data starts behind the two meta pages and ends at the snapshot's mark, which leaves out pages
  // added later: a mark of 10 with 4096-byte pages copies bytes 8192 to 40959.
  int64_t offset = 2 * static_cast<int64_t>(ps);
  const int64_t end = static_cast<int64_t>(meta_.pgid) * static_cast<int64_t>(ps);
  std::vector<uint8_t> chunk(std::max<size_t>(ps, 1 << 20));
  while (offset < end) {
    size_t n = static_cast<size_t>(std::min<int64_t>(end - offset, static_cast<int64_t>(chunk.size())));
    auto got = src->ReadAt(std::span<uint8_t>(chunk.data(), n), offset);
    if (!got.ok()) return {total, got.error()};
    // The file ends before the mark. The total returned counts only bytes that w has accepted.
    if (*got < n) return {total, kErrUnexpectedEOF};
    if (Error err = w(std::span<const uint8_t>(chunk.data(), n))) return {total, err};
    offset += static_cast<int64_t>(n);
    total += static_cast<int64_t>(n);
  }
  if (own) close_err = own->Close();
  return {total, close_err};
}

void Tx::forEachPage(Pgid pgid, const std::function<void(const Page&, int)>& fn, int depth) {
  // In a damaged file a branch can point back to one of its ancestors; the limit ends such a cycle
  // before the stack runs out.
  if (depth > common::kMaxDepth) Panicf("invalid database: tree below page %d is too deep", pgid);
  Page p = page(pgid);
  fn(p, depth);
  if (p.IsBranch()) {
    for (size_t i = 0; i < p.count(); i++) forEachPage(p.BranchPgid(i), fn, depth + 1);
  }
}

}  // namespace quarn::tarrow
