/*
 * Holds back freed pages until no registered reader can need them. A page freed by a transaction
 * waits in pending_ under that transaction's id and moves to the free set through mergeSpans.
 * allocs_ remembers who allocated a page, so one that was both allocated and freed between two
 * readers can be released early. cache_ contains free and pending ids alike and exposes double
 * frees. How free pages are stored is left to Init, mergeSpans and freePageIds.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "tarrow/internal/common/fatal.h"
#include "tarrow/internal/common/verify.h"
#include "tarrow/internal/freelist/freelist.h"

namespace quarn::tarrow::freelist {

using common::AssertFailed;
using common::Panicf;

// dst must have room for all free and pending ids: the length passed on is computed from the two
// lists, so it cannot reveal a short buffer. The result no longer tells pending pages from free
// ones.
void shared::Copyall(Pgid* dst) {
  Pgids pend;
  for (const auto& [txid, txp] : pending_) pend.insert(pend.end(), txp.ids.begin(), txp.ids.end());
  std::sort(pend.begin(), pend.end());
  Pgids free = freePageIds();
  Mergepgids(dst, free.size() + pend.size(), free, pend);
}

// Must agree with Write: from kFreelistCountEscape ids on, the count takes an 8-byte slot of its
// own ahead of the ids.
size_t shared::EstimatedWritePageSize() {
  size_t n = Count();
  if (n >= common::kFreelistCountEscape) n++;
  return common::kPageHeaderSize + 8 * n;
}

// Queues the page together with its overflow pages: id 10 with overflow 2 adds 10, 11 and 12, all
// with the same allocator. An allocator of 0 means that none was on record.
void shared::Free(Txid txid, const Page& page) {
  Pgid id = page.id();
  if (id <= 1) Panicf("cannot free page 0 or 1: %d", id);
  txPending& txp = pending_[txid];
  // Room first: the two lists must stay the same length even when memory
  // runs out (Rollback walks them side by side).
  txp.ids.reserve(txp.ids.size() + page.overflow() + 1);
  txp.alloctx.reserve(txp.alloctx.size() + page.overflow() + 1);
  Txid alloc = 0;
  if (auto it = allocs_.find(id); it != allocs_.end()) {
    alloc = it->second;
    if (alloc == txid && common::IsVerificationEnabled(common::kVerifyAssert)) {
      Panicf("free: freed page (%d) was allocated by the same transaction (%d)", id, txid);
    }
    allocs_.erase(it);
  }
  for (Pgid p = id; p <= id + page.overflow(); p++) {
    if (!cache_.insert(p).second) Panicf("page %d already freed", p);
    txp.ids.push_back(p);
    txp.alloctx.push_back(alloc);
  }
}

// ids must be ascending for Init. Pending pages are filtered out, or they would be allocatable
// while readers may still use them.
void shared::NoSyncReload(const Pgids& ids) {
  std::unordered_set<Pgid> pend;
  for (const auto& [txid, txp] : pending_) pend.insert(txp.ids.begin(), txp.ids.end());
  Pgids a;
  a.reserve(ids.size());
  for (Pgid id : ids) {
    if (!pend.count(id)) a.push_back(id);
  }
  Init(a);
}

size_t shared::PendingCount() {
  size_t n = 0;
  for (const auto& [txid, txp] : pending_) n += txp.ids.size();
  return n;
}

void shared::Read(const Page& page) {
  if (!page.IsFreelist()) Panicf("invalid freelist page: %d, page type is %s", page.id(), page.Typ());
  Pgids ids = page.FreelistPageIds();
  std::sort(ids.begin(), ids.end());
  Init(ids);
}

// The stored list mixes free and pending pages, so Read alone would make pending ones allocatable.
// The second step takes them out again.
void shared::Reload(const Page& page) {
  Read(page);
  NoSyncReload(freePageIds());
}

// Removes one occurrence only, so other readers on the same id stay registered. Moving the last
// entry into the gap breaks the order, which ReleasePendingPages restores by sorting.
void shared::RemoveReadonlyTXID(Txid txid) {
  for (size_t i = 0; i < readonlyTXIDs_.size(); i++) {
    if (readonlyTXIDs_[i] == txid) {
      readonlyTXIDs_[i] = readonlyTXIDs_.back();
      readonlyTXIDs_.pop_back();
      return;
    }
  }
}

// Readers 5 and 9 lead to release(4) and then to the gaps 6..8 and 10..max. The first loop step
// asks for 5..4, which releaseRange ignores as empty.
void shared::ReleasePendingPages() {
  std::sort(readonlyTXIDs_.begin(), readonlyTXIDs_.end());
  Txid minid = readonlyTXIDs_.empty() ? std::numeric_limits<Txid>::max() : readonlyTXIDs_[0];
  if (minid > 0) release(minid - 1);
  for (Txid t : readonlyTXIDs_) {
    if (t > 0) releaseRange(minid, t - 1);
    minid = t + 1;
  }
  releaseRange(minid, std::numeric_limits<Txid>::max());
}

// Takes whole entries whoever allocated the pages, so it is right only when every reader is newer
// than txid.
void shared::release(Txid txid) {
  Pgids m;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->first <= txid) {
      m.insert(m.end(), it->second.ids.begin(), it->second.ids.end());
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  mergeSpans(std::move(m));
}

// The range must contain no reader. For 6..8, a page allocated by 6 and freed by 8 is released,
// while one allocated by 3 stays, since reader 5 may see it.
void shared::releaseRange(Txid begin, Txid end) {
  if (begin > end) return;
  Pgids m;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Txid tid = it->first;
    txPending& txp = it->second;
    if (tid < begin || tid > end || txp.lastReleaseBegin == begin) {
      ++it;
      continue;
    }
    for (size_t i = 0; i < txp.ids.size();) {
      Txid atx = txp.alloctx[i];
      if (atx < begin || atx > end) {
        i++;
        continue;
      }
      m.push_back(txp.ids[i]);
      // Both lists get the same swap and pop, so alloctx[i] still belongs to ids[i]. i does not
      // advance, because the entry moved in has yet to be checked.
      txp.ids[i] = txp.ids.back();
      txp.ids.pop_back();
      txp.alloctx[i] = txp.alloctx.back();
      txp.alloctx.pop_back();
    }
    txp.lastReleaseBegin = begin;
    if (txp.ids.empty()) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  mergeSpans(std::move(m));
}

// Takes back the frees of txid: the pages leave cache_ and regain their earlier allocator, so they
// count as in use again.
void shared::Rollback(Txid txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end()) return;
  txPending& txp = it->second;
  for (size_t i = 0; i < txp.ids.size(); i++) {
    Pgid id = txp.ids[i];
    cache_.erase(id);
    Txid a = txp.alloctx[i];
    if (a == 0) continue;
    if (a == txid) AssertFailed("rollback: freed page (%d) was allocated by the same transaction (%d)", id, txid);
    allocs_[id] = a;
  }
  pending_.erase(it);
  // Only the allocation records of txid are dropped here; the pages behind them are not put back
  // into the free set.
  for (auto a = allocs_.begin(); a != allocs_.end();) {
    if (a->second == txid) {
      a = allocs_.erase(a);
    } else {
      ++a;
    }
  }
}

// The page needs room for EstimatedWritePageSize bytes. For long lists the count field holds just
// the escape value, and the real count comes first in the data.
void shared::Write(Page page) {
  page.set_flags(common::kFreelistPageFlag);
  size_t n = Count();
  if (n == 0) {
    page.set_count(0);
    return;
  }
  Pgids all(n);
  Copyall(all.data());
  size_t off = common::kPageHeaderSize;
  if (n < common::kFreelistCountEscape) {
    page.set_count(static_cast<uint16_t>(n));
  } else {
    page.set_count(common::kFreelistCountEscape);
    common::Store<uint64_t>(page.data() + off, n);
    off += 8;
  }
  std::memcpy(page.data() + off, all.data(), 8 * n);
}

std::map<Txid, Pgids> shared::pendingPageIds() {
  std::map<Txid, Pgids> out;
  for (const auto& [txid, txp] : pending_) out[txid] = txp.ids;
  return out;
}

void shared::reindex() {
  cache_.clear();
  for (Pgid id : freePageIds()) cache_.insert(id);
  for (const auto& [txid, txp] : pending_) cache_.insert(txp.ids.begin(), txp.ids.end());
}

std::string PgidsString(const Pgids& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

Pgids Merge(const Pgids& a, const Pgids& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  Pgids merged(a.size() + b.size());
  Mergepgids(merged.data(), merged.size(), a, b);
  return merged;
}

// Both inputs must be ascending for the result to be. An id present in both is kept twice, so
// exactly a.size() + b.size() entries are written.
void Mergepgids(Pgid* dst, size_t dst_len, const Pgids& a, const Pgids& b) {
  if (dst_len < a.size() + b.size()) Panicf("mergepgids bad len %d < %d + %d", dst_len, a.size(), b.size());
  if (a.empty()) {
    std::copy(b.begin(), b.end(), dst);
    return;
  }
  if (b.empty()) {
    std::copy(a.begin(), a.end(), dst);
    return;
  }
  std::merge(a.begin(), a.end(), b.begin(), b.end(), dst);
}

std::unique_ptr<Interface> NewArrayFreelist() { return std::make_unique<array>(); }
std::unique_ptr<Interface> NewHashMapFreelist() { return std::make_unique<hashMap>(); }

}  // namespace quarn::tarrow::freelist
