/*
 * Opens and maps the database file, starts transactions on it and closes it again. An open locks
 * the file, finds or writes the meta pages, maps the file and then loads the free list, since each
 * step needs the one before. Readers enter the readers_ table and take the published meta, without
 * the writer's locks. A writer holds rwlock_ until its transaction ends, and its allocate calls
 * may replace the mapping through mmap. Where several locks are taken, the order is rwlock_,
 * metalock_, readers_.
 */
#include "tarrow/db.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "internal/base/format.h"
#include "tarrow/internal/common/errors.h"
#include "tarrow/internal/common/fatal.h"
#include "tarrow/node.h"

namespace quarn::tarrow {

using common::FatalError;
using common::Meta;
using common::Page;
using common::Panicf;

namespace {

constexpr int64_t kMaxMapSize = 0xFFFFFFFFFFFF;
constexpr int64_t kMaxMmapStep = int64_t{1} << 30;

// Tests the permission bits from the highest down, so 0600 gives "-rw-------".
std::string ModeString(uint32_t mode) {
  std::string s = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) s += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, uint32_t mode, const Options* options) {
  try {
    return open(path, mode, options);
  } catch (const std::bad_alloc&) {
    // Whatever was opened is closed again by the DB's destructor.
    return common::kErrOutOfMemory;
  }
}

Result<std::unique_ptr<DB>> DB::open(const std::string& path, uint32_t mode, const Options* options) {
  std::unique_ptr<DB> db(new DB());
  // Set before anything can fail, because close() does nothing while opened_ is false and would
  // leave the file open.
  db->opened_ = true;
  Options opts = options != nullptr ? *options : Options{};
  db->NoSync = opts.NoSync;
  db->NoGrowSync = opts.NoGrowSync;
  db->MmapFlags = opts.MmapFlags;
  db->NoFreelistSync = opts.NoFreelistSync;
  db->PreLoadFreelist = opts.PreLoadFreelist;
  db->FreelistType = opts.FreelistType;
  db->Mlock = opts.Mlock;
  db->MaxSize = opts.MaxSize;
  db->statsOn_ = !opts.NoStatistics;
  if (opts.Logger) {
    db->logger_ = opts.Logger;
    db->defaultLogger_ = false;
  }
  if (db->logging()) {
    db->logf(&Logger::Infof, "Opening db file (%s) with mode %s and with options: %s", path, ModeString(mode),
             options != nullptr ? opts.String() : std::string("{}"));
  }
  auto fail = [&](Error err) -> Error {
    (void)db->close();
    if (db->logging()) db->logf(&Logger::Errorf, "Opening tarrow db (%s) failed: %v", path, err);
    return err;
  };
  if (opts.ReadOnly) {
    db->readOnly_ = true;
  } else {
    // beginRWTx uses freelist_ without asking whether it was loaded, so a writable DB has to load
    // it here.
    db->PreLoadFreelist = true;
  }
  if (opts.Mlock) return fail(Error::New("tarrow: locking the mapping in memory is not supported"));
  db->openFile_ = opts.OpenFile ? opts.OpenFile : OpenFileFunc(sys::OpenFile);
  auto file = db->openFile_(path, db->readOnly_ ? sys::kReadOnly : (sys::kReadWrite | sys::kCreate), mode);
  if (!file.ok()) return fail(Errorf("failed to open db file (%s): %w", path, file.error()));
  db->file_ = std::move(*file);
  db->path_ = db->file_->Name();
  // The lock comes before the size is read. Otherwise two processes could both find the file empty
  // and both write its first pages.
  if (Error err = sys::LockFile(*db->file_, !db->readOnly_, opts.Timeout)) {
    return fail(Errorf("failed to lock db file (%s), readonly: %t, error: %w", path, db->readOnly_, err));
  }
  db->pageSize_ = opts.PageSize != 0 ? opts.PageSize : sys::OSPageSize();
  if (opts.PageSize != 0) {
    uint32_t ps = static_cast<uint32_t>(opts.PageSize);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3000 & 2999
    // is not.
    if (opts.PageSize < 0 || (ps & (ps - 1)) != 0 || ps < common::kMinPageSize || ps > common::kMaxPageSize) {
      return fail(Errorf("tarrow: invalid page size %d: want a power of two from 1024 to 65536", opts.PageSize));
    }
  }
  auto size = db->file_->Size();
  if (!size.ok()) return fail(Errorf("failed to get db file's stats (%s): %w", path, size.error()));
  if (*size == 0) {
    if (db->readOnly_) return fail(Errorf("failed to initialize db file (%s): %w", path, common::kErrInvalid));
    if (Error err = db->init()) return fail(Errorf("failed to initialize db file (%s): %w", path, err));
  } else {
    // An existing file decides its own page size. The option, or the system's page size, remains
    // only as the fallback when no meta record names one.
    auto ps = db->getPageSize();
    if (!ps.ok()) return fail(Errorf("failed to get page size from db file (%s): %w", path, ps.error()));
    db->pageSize_ = *ps;
  }
  // This also checks the meta pages, which loadFreelist reads next.
  if (Error err = db->mmap(opts.InitialMmapSize)) return fail(Errorf("failed to map db file (%s): %w", path, err));
  if (db->PreLoadFreelist) {
    if (Error err = db->loadFreelist()) return fail(err);
  }
  // The file has no stored free list but this DB is meant to keep one; an empty transaction is
  // committed to write it.
  if (!db->readOnly_ && !db->NoFreelistSync && db->meta().freelist == common::kPgidNoFreelist) {
    Error err = db->Update([](Tx&) { return Error(); });
    if (err) {
      if (db->logging()) db->logf(&Logger::Errorf, "starting readwrite transaction failed: %v", err);
      (void)db->close();
      return err;
    }
  }
  if (db->logging()) db->logf(&Logger::Infof, "Opening tarrow db (%s) successfully", path);
  return db;
}

// Harmless after an explicit Close, because close() returns at once when the DB is no longer open.
DB::~DB() { (void)Close(); }

std::string DB::String() const { return Format("DB<%q>", path_); }

// Takes the writer's lock, so it waits for an open write transaction to end.
Error DB::Failed() {
  MutexLock l(&rwlock_);
  return failed_;
}

// Writes the four pages of an empty database: two meta pages, an empty free list at 2 and an empty
// root leaf at 3. The high-water mark is therefore 4. The meta records have transaction ids 0 and
// 1, so page 1 counts as the newer one at first.
Error DB::init() {
  const size_t ps = static_cast<size_t>(pageSize_);
  std::vector<uint8_t> buf(4 * ps);
  for (int i = 0; i < 2; i++) {
    Page p(buf.data() + i * ps, ps);
    p.set_id(static_cast<common::Pgid>(i));
    p.set_flags(common::kMetaPageFlag);
    Meta m;
    m.magic = common::kMagic;
    m.version = common::kVersion;
    m.pageSize = static_cast<uint32_t>(pageSize_);
    m.freelist = 2;
    m.root = common::InBucket{3, 0};
    m.pgid = 4;
    m.txid = static_cast<common::Txid>(i);
    m.Write(p);
  }
  Page freelist(buf.data() + 2 * ps, ps);
  freelist.set_id(2);
  freelist.set_flags(common::kFreelistPageFlag);
  Page leaf(buf.data() + 3 * ps, ps);
  leaf.set_id(3);
  leaf.set_flags(common::kLeafPageFlag);
  QUARN_RETURN_IF_ERROR(file_->WriteAt(buf, 0));
  return file_->Sync();
}

// Tries the meta record of page 0, then looks for page 1 at 1024, 2048, 4096 and so on, since its
// offset is the page size still to be found. With 4096-byte pages and a damaged page 0, the third
// probe finds it. If data could be read but no record holds, the present pageSize_ is returned,
// and mmap then judges the meta pages.
Result<int> DB::getPageSize() {
  std::vector<uint8_t> buf(4096);
  bool readable = false;
  // A record whose page size the format does not allow names no page
  // size: using it would place page 1 outside the mapping.
  auto valid = [](const uint8_t* p) {
    Meta m = Meta::LoadFrom(p + common::kMetaOffset);
    uint32_t ps = m.pageSize;
    bool allowed = (ps & (ps - 1)) == 0 && ps >= common::kMinPageSize && ps <= common::kMaxPageSize;
    return m.Validate().ok() && allowed ? static_cast<int>(ps) : 0;
  };
  auto n = file_->ReadAt(buf, 0);
  // Even the smallest new file fills this read: four pages of 1024 bytes.
  if (n.ok() && *n == buf.size()) {
    readable = true;
    if (int ps = valid(buf.data())) return ps;
  }
  auto size = file_->Size();
  if (!size.ok()) return size.error();
  for (int i = 0; i <= 14; i++) {
    int64_t pos = int64_t{1024} << i;
    if (pos >= *size - 1024) break;
    // A short read near the end of the file must not leave bytes of the previous probe in the
    // buffer.
    std::fill(buf.begin(), buf.end(), 0);
    auto got = file_->ReadAt(buf, pos);
    if (!got.ok()) continue;
    // A short read counts only if it reached the end of the file.
    if (*got == buf.size() || static_cast<int64_t>(*got) == *size - pos) {
      readable = true;
      if (int ps = valid(buf.data())) return ps;
    }
  }
  if (readable) return pageSize_;
  return common::kErrInvalid;
}

Result<int64_t> DB::fileSize() {
  auto size = file_->Size();
  if (!size.ok()) return Errorf("file stat error: %w", size.error());
  // Both meta pages are read right after mapping, so the file must hold at least those.
  if (*size < 2 * static_cast<int64_t>(pageSize_)) return Errorf("file size too small %d", *size);
  return *size;
}

// Rounds up to a power of two from 32 KB to 1 GB, and beyond that to whole gigabytes, so a growing
// file is not remapped for each new page. 100000 bytes give 131072; 2.5 GB give 3 GB.
Result<int64_t> DB::mmapSize(int64_t size) const {
  for (int i = 15; i <= 30; i++) {
    if (size <= (int64_t{1} << i)) return int64_t{1} << i;
  }
  if (size > kMaxMapSize) return Error::New("mmap too large");
  int64_t sz = size;
  if (int64_t rem = sz % kMaxMmapStep; rem > 0) sz += kMaxMmapStep - rem;
  int64_t ps = pageSize_;
  if (sz % ps != 0) sz = (sz / ps + 1) * ps;
  return std::min(sz, kMaxMapSize);
}

// Replaces the mapping with one of at least minsz bytes and checks both meta pages in it. The
// table of readers stays locked throughout, because data_ and the sizes change; Unlocker releases
// it on every way out.
Error DB::mmap(int64_t minsz) {
  readers_.Lock();
  struct Unlocker {
    ReaderTable* l;
    ~Unlocker() { l->Unlock(); }
  } unlocker{&readers_};

  auto fsz = fileSize();
  if (!fsz.ok()) {
    if (logging()) logf(&Logger::Errorf, "getting file size failed: %w", fsz.error());
    return fsz.error();
  }
  auto size = mmapSize(std::max(*fsz, minsz));
  if (!size.ok()) {
    if (logging()) logf(&Logger::Errorf, "getting map size failed: %w", size.error());
    return size.error();
  }
  // The limit stops growth, not the opening of a file that is already large. With MaxSize 100000,
  // a file of 80000 bytes would be mapped at 131072 and is refused, while one of exactly 131072
  // bytes needs no growth and is mapped.
  if (MaxSize > 0 && MaxSize < *size && *fsz < *size) {
    if (logging()) {
      logf(&Logger::Errorf, "[linux amd64] maximum db size reached, size: %d, db.MaxSize: %d", *size, MaxSize);
    }
    return common::kErrMaxSizeReached;
  }
  // Keys and values of the open write transaction must not point into the
  // mapping about to go away.
  if (rwtx_ != nullptr && rwtx_->nodesMayReferToMap_) {
    rwtx_->root_->dereference();
    rwtx_->nodesMayReferToMap_ = false;
  }
  // The file grows before the old mapping goes: when it cannot grow, the
  // old mapping stays and the DB goes on with it.
  if (!readOnly_) {
    if (Error err = file_->Truncate(*size)) return Errorf("truncate: %s", err);
  }
  // Kept here because munmap() sets datasz_ to zero, and the fallback below needs the old length.
  const int64_t oldsz = datasz_;
  QUARN_RETURN_IF_ERROR(munmap());
  auto data = file_->Map(static_cast<size_t>(*size));
  if (!data.ok()) {
    if (logging()) {
      logf(&Logger::Errorf, "[linux amd64] mmap failed, size: %d, error: %v", *size, data.error());
    }
    // Readers go on with the mapping they had, if it can be made again.
    if (oldsz > 0) {
      if (auto old = file_->Map(static_cast<size_t>(oldsz)); old.ok()) setMapping(*old, oldsz, *fsz);
    }
    return data.error();
  }
  setMapping(*data, *size, *fsz);

  // Remembers the checksum of a rejected record, so that mappedMeta goes on refusing it. This
  // matters for the layout check: it uses the file's length before growth, and the same record
  // might pass against the longer mapping. A new record written to that page has another checksum
  // and is not held back.
  auto check = [&](int i) -> Error {
    Meta m = Meta::LoadFrom(data_ + static_cast<size_t>(i) * pageSize_ + common::kMetaOffset);
    Error err = m.Validate();
    if (!err) err = m.ValidateLayout(*fsz);
    if (!err && m.pageSize != static_cast<uint32_t>(pageSize_)) err = common::kErrInvalid;
    badMeta_[i] = err ? m.checksum : 0;
    badMetaSet_[i] = static_cast<bool>(err);
    return err;
  };
  Error err0 = check(0);
  // Both pages are checked even if the first is good, so that badMeta_ is up to date for each. One
  // good page is enough to go on.
  Error err1 = check(1);
  if (err0 && err1) {
    if (logging()) logf(&Logger::Errorf, "both meta pages are invalid, meta0: %v, meta1: %v", err0, err1);
    Error err = err0;
    if (Error uerr = munmap()) err = Errorf("%w; rollback unmap also failed: %v", err, uerr);
    return err;
  }
  // The writer remaps only inside its commit, before the new meta exists;
  // the mapping's current record is the last commit.
  if (rwtx_ == nullptr) metaCache_.Publish(mappedMeta());
  return Error();
}

void DB::setMapping(const uint8_t* data, int64_t size, int64_t file_size) {
  data_ = data;
  datasz_ = size;
  // A read-only file keeps its length; pages past its end must never be
  // touched (that would fault).
  readable_ = readOnly_ ? std::min(size, file_size) : size;
  // Only whole pages count: a read-only file of 10000 bytes with 4096-byte pages has 8192 readable
  // bytes, or two pages.
  readable_ -= readable_ % pageSize_;
  mappedPages_ = static_cast<uint64_t>(readable_) / static_cast<uint64_t>(pageSize_);
  // Page sizes are powers of two, so the count of trailing zero bits is the shift: 12 for 4096.
  pageShift_ = __builtin_ctz(static_cast<unsigned>(pageSize_));
}

// Without a mapping this succeeds and does nothing, so close() can call it after an open that
// failed early. The fields are cleared even if the unmap fails, so the old address is not used
// again.
Error DB::munmap() {
  if (data_ == nullptr) return Error();
  Error err = file_->Unmap(data_, static_cast<size_t>(datasz_));
  data_ = nullptr;
  datasz_ = 0;
  readable_ = 0;
  mappedPages_ = 0;
  if (err) {
    if (logging()) logf(&Logger::Errorf, "[linux amd64] munmap failed, db.datasz: %d, error: %v", datasz_, err);
    return Errorf("unmap error: %w", err);
  }
  return Error();
}

Meta DB::mappedMeta() {
  Meta m[2];
  bool ok[2];
  for (int i = 0; i < 2; i++) {
    m[i] = Meta::LoadFrom(data_ + static_cast<size_t>(i) * pageSize_ + common::kMetaOffset);
    ok[i] = m[i].Validate().ok() && m[i].ValidateLayout(readable_).ok() &&
            m[i].pageSize == static_cast<uint32_t>(pageSize_) && !(badMetaSet_[i] && badMeta_[i] == m[i].checksum);
  }
  // The higher transaction id is the later commit. If that record is damaged, the other one
  // serves: with ids 6 and 7 and a torn 7, the database is at 6.
  int first = m[1].txid > m[0].txid ? 1 : 0;
  if (ok[first]) return m[first];
  if (ok[1 - first]) return m[1 - first];
  Panicf("vessa.DB.meta(): invalid meta pages");
}

// Reports a failed bounds check and does not return. The first message is for a page that starts
// outside the mapping, the second for one that starts inside but runs past its end.
void DB::pageOutsideMap(common::Pgid id, uint64_t overflow) const {
  if (data_ == nullptr || id >= mappedPages_) Panicf("invalid database: page %d lies outside the mapped file", id);
  Panicf("invalid database: page %d with %d overflow pages runs past the mapped file", id, overflow);
}

// Gives a zeroed buffer for `count` adjacent pages and a page id for it, from the free list if it
// has such a run, otherwise from the high-water mark. Only the second way can need a larger
// mapping.
Result<Tx::Buf> DB::allocate(common::Txid txid, size_t count, Tx* tx) {
  const size_t ps = static_cast<size_t>(pageSize_);
  Tx::Buf buf;
  if (count == 1) {
    buf.data = getPage();
  } else {
    buf.data = std::make_unique<uint8_t[]>(count * ps);
  }
  buf.size = count * ps;
  Page p(buf.data.get(), buf.size);
  p.set_overflow(static_cast<uint32_t>(count - 1));
  // 0 can stand for "no run found" because page 0 is a meta page and is never handed out.
  if (common::Pgid id = freelist_->Allocate(txid, count); id != 0) {
    p.set_id(id);
    return buf;
  }
  common::Pgid id = tx->meta_.pgid;
  // One page more than the run itself needs. With id 7, two pages of 4096 bytes and a mapping of
  // 32768, minsz is 40960, so the file is remapped at 65536.
  int64_t minsz = static_cast<int64_t>(id + count + 1) * pageSize_;
  if (MaxSize > 0) {
    auto sz = mmapSize(minsz);
    if (!sz.ok()) return Errorf("mmap size calculation error: %w", sz.error());
    // The limit is compared with the rounded mapping size, not with the bytes asked for.
    if (MaxSize < *sz) {
      if (logging()) {
        logf(&Logger::Errorf, "[linux amd64] maximum db size reached, minSize: %d (allocSize: %d), db.MaxSize: %d",
             minsz, *sz, MaxSize);
      }
      return common::kErrMaxSizeReached;
    }
  }
  if (minsz >= datasz_) {
    if (Error err = mmap(minsz)) {
      if (Is(err, common::kErrMaxSizeReached)) return err;
      return Errorf("mmap allocate error: %s", err);
    }
  }
  // Moved only after the mapping is large enough, so a failed allocation leaves the high-water
  // mark where it was.
  tx->meta_.pgid += count;
  p.set_id(id);
  return buf;
}

// Buffers from the pool were cleared by putPage and new ones start as zeros, so callers can rely
// on an empty page. A new buffer is allocated after the pool's lock is released.
std::unique_ptr<uint8_t[]> DB::getPage() {
  {
    MutexLock l(&poolMu_);
    if (!pagePool_.empty()) {
      auto buf = std::move(pagePool_.back());
      pagePool_.pop_back();
      return buf;
    }
  }
  return std::make_unique<uint8_t[]>(static_cast<size_t>(pageSize_));
}

// The buffer must be one page long, since getPage hands it out as such. It is cleared before the
// lock is taken; once 256 are kept, a further one is freed.
void DB::putPage(std::unique_ptr<uint8_t[]> buf) {
  std::memset(buf.get(), 0, static_cast<size_t>(pageSize_));
  MutexLock l(&poolMu_);
  if (pagePool_.size() < 256) pagePool_.push_back(std::move(buf));
}

Error DB::grow(int64_t size) {
  auto fsz = file_->Size();
  if (!fsz.ok()) {
    if (logging()) logf(&Logger::Errorf, "getting file size failed: %w", fsz.error());
    return fsz.error();
  }
  if (*fsz < size && !NoGrowSync && !readOnly_) {
    if (Error err = file_->Sync()) {
      if (logging()) {
        logf(&Logger::Errorf, "[linux amd64] syncing file failed, db.datasz: %d, error: %v", datasz_, err);
      }
      return Errorf("file sync error: %s", err);
    }
  }
  return Error();
}

// Builds the list in a local object and installs it only after every check has passed, so a failed
// load leaves freelist_ as it was. freelistLoad_ makes a second caller wait and then find the work
// done.
Error DB::loadFreelist() {
  MutexLock once(&freelistLoad_);
  if (freelistLoaded_.load(std::memory_order_acquire)) return Error();
  std::unique_ptr<freelist::Interface> fl =
      FreelistType == "hashmap" ? freelist::NewHashMapFreelist() : freelist::NewArrayFreelist();
  try {
    Meta m = meta();
    if (m.freelist == common::kPgidNoFreelist) {
      auto ids = freepages();
      if (!ids.ok()) return ids.error();
      fl->Init(*ids);
    } else {
      Page p = pageInMap(m.freelist);
      p.FastCheck(m.freelist);
      if (!p.IsFreelist()) Panicf("invalid freelist page: %d, page type is %s", p.id(), p.Typ());
      // The next commit frees this page with its overflow pages: all must
      // lie below the high-water mark.
      if (p.overflow() >= m.pgid - m.freelist) {
        return Errorf("%w: free list page %d with %d overflow pages runs past the high water mark %d",
                      common::kErrInvalid, m.freelist, p.overflow(), m.pgid);
      }
      // A free list that names meta pages, pages past the high-water mark
      // or one page twice would hand out pages in use.
      common::Pgids ids = p.FreelistPageIds();
      // Sorted so that a page named twice stands next to itself.
      std::sort(ids.begin(), ids.end());
      for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] < 2 || ids[i] >= m.pgid || (i > 0 && ids[i] == ids[i - 1])) {
          return Errorf("%w: free list page %d names page %d", common::kErrInvalid, m.freelist, ids[i]);
        }
      }
      fl->Read(p);
    }
  } catch (const FatalError& e) {
    return Error::New(e.message());
  } catch (const std::bad_alloc&) {
    return common::kErrOutOfMemory;
  }
  {
    MutexLock l(&metalock_);
    freelist_ = std::move(fl);
    // Stored last with release order: a thread that reads true with acquire order also sees the
    // list.
    freelistLoaded_.store(true, std::memory_order_release);
  }
  if (statsOn_) {
    MutexLock l(&statlock_);
    stats_.FreePageN = static_cast<int64_t>(freelist_->FreeCount());
  }
  return Error();
}

std::unique_ptr<Tx> DB::NewTx() {
  try {
    return std::unique_ptr<Tx>(new Tx());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  if (logging()) logf(&Logger::Debugf, "Starting a new transaction [writable: %t]", writable);
  auto tx = writable ? beginRWTx() : beginTx();
  if (logging()) {
    if (!tx.ok()) {
      logf(&Logger::Errorf, "Starting a new transaction [writable: %t] failed: %v", writable, tx.error());
    } else {
      logf(&Logger::Debugf, "Starting a new transaction [writable: %t] successfully", writable);
    }
  }
  return tx;
}

// The checks come after Enter because Close locks the table of readers before it unmaps; a check
// made earlier could be out of date by the time the reader is in.
Result<std::unique_ptr<Tx>> DB::beginTx() {
  std::unique_ptr<Tx> tx = NewTx();
  if (tx == nullptr) return common::kErrOutOfMemory;
  Meta m;
  int slot = readers_.Enter(metaCache_, &m);
  if (!opened_.load(std::memory_order_acquire) || data_ == nullptr) {
    bool open = opened_.load(std::memory_order_acquire);
    // Every failure after Enter has to give the slot back.
    readers_.Exit(slot);
    return open ? common::kErrInvalidMapping : common::kErrDatabaseNotOpen;
  }
  tx->init(this, false, m);
  tx->slot_ = slot;
  return tx;
}

// rwlock_ allows one writer at a time. It is released by hand on each failing path and kept on
// success, while metalock_ is released on return either way.
Result<std::unique_ptr<Tx>> DB::beginRWTx() {
  if (readOnly_) return common::kErrDatabaseReadOnly;
  // A failed allocation then has no lock to undo.
  std::unique_ptr<Tx> tx = NewTx();  // before the lock
  if (tx == nullptr) return common::kErrOutOfMemory;
  rwlock_.Lock();
  MutexLock meta_lock(&metalock_);
  if (!opened_.load(std::memory_order_acquire)) {
    rwlock_.Unlock();
    return common::kErrDatabaseNotOpen;
  }
  if (data_ == nullptr) {
    rwlock_.Unlock();
    return common::kErrInvalidMapping;
  }
  // Once failed_ is set no write transaction starts. beginTx does not look at it, so reads go on.
  if (failed_) {
    Error err = failed_;
    rwlock_.Unlock();
    return err;
  }
  Error failed;
  try {
    tx->init(this, true, meta());
    rwtx_ = tx.get();
    // The open readers must be known before pending pages are released, or pages they still read
    // could be reused.
    freelist_->SetReadonlyTXIDs(readers_.Snapshot());
    freelist_->ReleasePendingPages();
  } catch (const FatalError& e) {
    failed = Error::New(e.message());
  } catch (const std::bad_alloc&) {
    failed = common::kErrOutOfMemory;
  }
  if (failed) {
    // The transaction is destroyed on return, so rwtx_ must not go on pointing to it.
    rwtx_ = nullptr;
    tx->ended_ = true;
    rwlock_.Unlock();
    return failed;
  }
  handWriterLockToTx();
  return tx;
}

// On success the transaction comes back still open: Update commits it and View rolls it back. If
// fn fails, the rollback is done here and fn's error is returned. managed_ is set only while fn
// runs, so it is clear again before either call.
Result<std::unique_ptr<Tx>> DB::runManaged(bool writable, const std::function<Error(Tx&)>& fn) {
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, Begin(writable));
  tx->managed_ = true;
  Error err = fn(*tx);
  tx->managed_ = false;
  if (err) {
    (void)tx->Rollback();
    return err;
  }
  return tx;
}

Error DB::Update(const std::function<Error(Tx&)>& fn) {
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, runManaged(true, fn));
  return tx->Commit();
}

Error DB::View(const std::function<Error(Tx&)>& fn) {
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, runManaged(false, fn));
  // A cursor move that fails only returns nothing, so fn may not have noticed. The recorded error
  // is returned here instead of success.
  if (tx->err_) {
    (void)tx->Rollback();
    return tx->err_;
  }
  return tx->Rollback();
}

Stats DB::GetStats() {
  MutexLock l(&statlock_);
  Stats s = stats_;
  // The transaction counts are kept by the table of readers and added to the copy, not to stats_.
  s.TxN = readers_.Started();
  s.OpenTxN = readers_.Open();
  return s;
}

// Takes every lock, the writer's first, so it waits for an open write transaction. beginRWTx takes
// the first two in the same order, which keeps the two from blocking each other.
Error DB::Close() {
  rwlock_.Lock();
  metalock_.Lock();
  readers_.Lock();
  Error err = close();
  readers_.Unlock();
  metalock_.Unlock();
  rwlock_.Unlock();
  return err;
}

// The caller holds the locks, or is open() before the DB is shared. Later steps run even if an
// earlier one fails, and the first error is returned. The mapping goes before the file, because
// unmapping is done through file_.
Error DB::close() {
  if (!opened_.load()) return Error();
  opened_.store(false);
  freelistLoaded_.store(false);
  freelist_.reset();
  Error first = munmap();
  if (file_) {
    if (!readOnly_) {
      if (Error err = file_->Unlock(); err && !first) first = Errorf("vessa.Close(): funlock error: %w", err);
    }
    if (Error err = file_->Close(); err && !first) first = Errorf("db file close: %w", err);
    file_.reset();
  }
  path_.clear();
  return first;
}

}  // namespace quarn::tarrow
