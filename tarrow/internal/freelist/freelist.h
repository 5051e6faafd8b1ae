// The free-page list: which pages of the file can be handed out again,
// which were freed by committed transactions but may still be read by open
// read transactions (pending), and which transaction allocated each page
// handed out since the list was loaded, so pending pages are released as
// early as the open readers allow.
//
// Two interchangeable variants share Interface: `array` keeps the free
// pages in one ascending list and allocates first-fit; `hashMap` keeps runs
// of consecutive free pages indexed by size, first page and last page.
// The list is not synchronised: the store's writer lock covers everything
// but the reader registration and release, which run under its meta lock.
// Inconsistencies are fatal errors (common::FatalError).
#ifndef QUARN_TARROW_INTERNAL_FREELIST_FREELIST_H_
#define QUARN_TARROW_INTERNAL_FREELIST_FREELIST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarrow/internal/common/page.h"
#include "tarrow/internal/common/types.h"

namespace quarn::tarrow::freelist {

using common::Page;
using common::Pgid;
using common::Pgids;
using common::Txid;

class Interface {
 public:
  virtual ~Interface() = default;

  // Registers an open read transaction.
  virtual void AddReadonlyTXID(Txid txid) = 0;
  // Replaces the set of open read transactions.
  virtual void SetReadonlyTXIDs(std::vector<Txid> txids) = 0;
  // n consecutive free pages for txid, or 0 when there is no such run.
  virtual Pgid Allocate(Txid txid, size_t n) = 0;
  // All free and pending pages, ascending, into dst (Count() entries).
  virtual void Copyall(Pgid* dst) = 0;
  // Free plus pending pages.
  virtual size_t Count() = 0;
  // Bytes of the page image that Write would produce now.
  virtual size_t EstimatedWritePageSize() = 0;
  // Marks the page and its overflow pages pending for txid.
  virtual void Free(Txid txid, const Page& page) = 0;
  virtual size_t FreeCount() = 0;
  // Replaces the free set with the ascending ids.
  virtual void Init(const Pgids& ids) = 0;
  // Init with the ids minus every pending page.
  virtual void NoSyncReload(const Pgids& ids) = 0;
  virtual size_t PendingCount() = 0;
  // Loads the free set from a stored free-list page.
  virtual void Read(const Page& page) = 0;
  // Frees every pending page that no open reader can still see.
  virtual void ReleasePendingPages() = 0;
  // Read, keeping what is pending in memory.
  virtual void Reload(const Page& page) = 0;
  virtual void RemoveReadonlyTXID(Txid txid) = 0;
  // Undoes the frees of a transaction that will not commit.
  virtual void Rollback(Txid txid) = 0;
  // Writes the free and pending ids as a free-list page image.
  virtual void Write(Page page) = 0;
  // The free pages, ascending.
  virtual Pgids freePageIds() = 0;
  // Adds pages (any order) to the free set.
  virtual void mergeSpans(Pgids ids) = 0;
  // Pending pages by freeing transaction (for tests and the check).
  virtual std::map<Txid, Pgids> pendingPageIds() = 0;
};

// State and operations common to both variants.
class shared : public Interface {
 public:
  void AddReadonlyTXID(Txid txid) override { readonlyTXIDs_.push_back(txid); }
  void SetReadonlyTXIDs(std::vector<Txid> txids) override { readonlyTXIDs_ = std::move(txids); }
  void Copyall(Pgid* dst) override;
  size_t Count() override { return FreeCount() + PendingCount(); }
  size_t EstimatedWritePageSize() override;
  void Free(Txid txid, const Page& page) override;
  void NoSyncReload(const Pgids& ids) override;
  size_t PendingCount() override;
  void Read(const Page& page) override;
  void ReleasePendingPages() override;
  void Reload(const Page& page) override;
  void RemoveReadonlyTXID(Txid txid) override;
  void Rollback(Txid txid) override;
  void Write(Page page) override;
  std::map<Txid, Pgids> pendingPageIds() override;

  size_t readonly_count() const { return readonlyTXIDs_.size(); }
  bool cached(Pgid id) const { return cache_.count(id) != 0; }

 protected:
  struct txPending {
    std::vector<Pgid> ids;
    std::vector<Txid> alloctx;  // parallel to ids; 0 when unknown
    Txid lastReleaseBegin = 0;
  };

  void release(Txid txid);
  void releaseRange(Txid begin, Txid end);
  // cache = free pages plus every pending page.
  void reindex();

  std::vector<Txid> readonlyTXIDs_;
  std::unordered_map<Pgid, Txid> allocs_;
  std::unordered_set<Pgid> cache_;
  std::unordered_map<Txid, txPending> pending_;
};

class array final : public shared {
 public:
  Pgid Allocate(Txid txid, size_t n) override;
  size_t FreeCount() override { return ids_.size(); }
  void Init(const Pgids& ids) override;
  Pgids freePageIds() override { return ids_; }
  void mergeSpans(Pgids ids) override;

 private:
  Pgids ids_;
};

class hashMap final : public shared {
 public:
  Pgid Allocate(Txid txid, size_t n) override;
  size_t FreeCount() override;
  void Init(const Pgids& ids) override;
  Pgids freePageIds() override;
  void mergeSpans(Pgids ids) override;

 private:
  void addSpan(Pgid start, uint64_t size);
  void delSpan(Pgid start, uint64_t size);
  void mergeWithExistingSpan(Pgid first, Pgid last);
  void verifyMaps(const Pgids& ids);

  uint64_t freePagesCount_ = 0;
  std::unordered_map<uint64_t, std::unordered_set<Pgid>> freemaps_;
  std::unordered_map<Pgid, uint64_t> forwardMap_;
  std::unordered_map<Pgid, uint64_t> backwardMap_;
};

std::unique_ptr<Interface> NewArrayFreelist();
std::unique_ptr<Interface> NewHashMapFreelist();

// "[1 2 3]".
std::string PgidsString(const Pgids& ids);

// Both ascending lists merged into one ascending list.
Pgids Merge(const Pgids& a, const Pgids& b);
// Merges the ascending lists a and b into dst, which holds both.
void Mergepgids(Pgid* dst, size_t dst_len, const Pgids& a, const Pgids& b);

}  // namespace quarn::tarrow::freelist

#endif  // QUARN_TARROW_INTERNAL_FREELIST_FREELIST_H_
