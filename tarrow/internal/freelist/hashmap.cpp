/*
 * Keeps free pages as spans of consecutive ids, each recorded three ways: by its first page, by
 * its last page and by its length. Allocation looks a span up by length, while merging finds the
 * neighbour on either side with a single lookup. Entries are added and removed one at a time only
 * through addSpan and delSpan, which keeps the three maps and the page total in step. Released
 * pages come in through mergeSpans, and Init rebuilds everything from a sorted id list.
 */
#include <algorithm>
#include <set>

#include "tarrow/internal/common/fatal.h"
#include "tarrow/internal/common/verify.h"
#include "tarrow/internal/freelist/freelist.h"

namespace quarn::tarrow::freelist {

using common::AssertFailed;
using common::Panicf;

// Returns the first of n consecutive pages, or 0 when no single span is long enough, even if the
// free pages together would do. An exact fit is tried first because it leaves no remainder behind.
Pgid hashMap::Allocate(Txid txid, size_t n) {
  if (n == 0) return 0;
  auto take = [&](Pgid pid) {
    // Allocated pages must leave cache_, or a later Free of them would panic as a double free.
    // allocs_ gets only the first page of the run, which is the id Free looks up.
    for (Pgid p = pid; p < pid + n; p++) cache_.erase(p);
    allocs_[pid] = txid;
    return pid;
  };
  if (auto it = freemaps_.find(n); it != freemaps_.end() && !it->second.empty()) {
    Pgid pid = *it->second.begin();
    delSpan(pid, n);
    return take(pid);
  }
  for (auto& [size, set] : freemaps_) {
    if (size <= n || set.empty()) continue;
    Pgid pid = *set.begin();
    uint64_t span = size;  // delSpan may drop the set that `size` lives in
    delSpan(pid, span);
    // The front is handed out and the rest stays free: n = 3 from a span of 10 starting at 20
    // returns 20 and leaves 7 pages starting at 23.
    addSpan(pid + n, span - n);
    return take(pid);
  }
  return 0;
}

size_t hashMap::FreeCount() {
  if (common::IsVerificationEnabled(common::kVerifyAssert)) {
    uint64_t sum = 0;
    for (const auto& [start, size] : forwardMap_) sum += size;
    if (sum != freePagesCount_) {
      AssertFailed("freePagesCount (%d) is out of sync with free pages map (%d)", freePagesCount_, sum);
    }
  }
  return freePagesCount_;
}

// Equal neighbours are accepted, a descending pair is not: 3 4 4 5 9 becomes the spans 3..5 and
// 9..9.
void hashMap::Init(const Pgids& ids) {
  for (size_t i = 1; i < ids.size(); i++) {
    if (ids[i] < ids[i - 1]) Panicf("pgids not sorted");
  }
  freePagesCount_ = 0;
  freemaps_.clear();
  forwardMap_.clear();
  backwardMap_.clear();
  if (!ids.empty()) {
    Pgid start = ids[0];
    uint64_t size = 1;
    for (size_t i = 1; i < ids.size(); i++) {
      if (ids[i] == ids[i - 1]) continue;  // a duplicate adds no page
      if (ids[i] == ids[i - 1] + 1) {
        size++;
      } else {
        addSpan(start, size);
        start = ids[i];
        size = 1;
      }
    }
    // No gap follows the last run to trigger the add inside the loop, so it is added here.
    addSpan(start, size);
  }
  // Has to come last, since it reads the new spans back to fill cache_.
  reindex();
}

// Spans do not overlap, so expanding them by ascending start yields fully sorted ids, which
// Mergepgids relies on.
Pgids hashMap::freePageIds() {
  Pgids starts;
  starts.reserve(forwardMap_.size());
  for (const auto& [start, size] : forwardMap_) starts.push_back(start);
  std::sort(starts.begin(), starts.end());
  Pgids out;
  out.reserve(freePagesCount_);
  for (Pgid s : starts) {
    uint64_t size = forwardMap_[s];
    for (uint64_t i = 0; i < size; i++) out.push_back(s + i);
  }
  return out;
}

// ids must be sorted, because duplicates are found by comparing neighbours. The sets expand every
// span page by page, so the cost grows with the number of free pages.
void hashMap::verifyMaps(const Pgids& ids) {
  std::set<Pgid> fm, fw, bw;
  for (const auto& [size, set] : freemaps_) {
    for (Pgid start : set) {
      for (uint64_t i = 0; i < size; i++) {
        if (!fm.insert(start + i).second) {
          Panicf("detected duplicated free page ID: %d in f.freemaps: %v", start + i, PgidsString(ids));
        }
      }
    }
  }
  for (const auto& [start, size] : forwardMap_) {
    for (uint64_t i = 0; i < size; i++) {
      if (!fw.insert(start + i).second) {
        Panicf("detected duplicated free page ID: %d in f.forwardMap: %v", start + i, PgidsString(ids));
      }
    }
  }
  for (const auto& [last, size] : backwardMap_) {
    for (uint64_t i = 0; i < size; i++) {
      if (!bw.insert(last - i).second) {
        Panicf("detected duplicated free page ID: %d in f.backwardMap: %v", last - i, PgidsString(ids));
      }
    }
  }
  Pgids fmv(fm.begin(), fm.end()), fwv(fw.begin(), fw.end()), bwv(bw.begin(), bw.end());
  if (fmv != fwv) Panicf("Detected mismatch, f.freemaps: %v, f.forwardMap: %v", PgidsString(fmv), PgidsString(fwv));
  if (fmv != bwv) {
    Panicf("Detected mismatch, f.freemaps: %v, f.backwardMap: %v", PgidsString(fmv), PgidsString(bwv));
  }
  for (size_t i = 1; i < ids.size(); i++) {
    if (ids[i] == ids[i - 1]) Panicf("detected duplicated free ID: %d in ids: %v", ids[i], PgidsString(ids));
  }
  for (Pgid id : ids) {
    if (fm.count(id)) {
      Panicf("detected overlapped free page ID: %d between ids: %v and existing f.freemaps: %v", id,
             PgidsString(ids), PgidsString(fmv));
    }
  }
}

// Each consecutive run is merged in one go: 9 4 6 5 is sorted and gives 4..6 and 9..9. cache_ is
// not touched, as pending pages are already in it and stay there once free.
void hashMap::mergeSpans(Pgids ids) {
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  if (common::IsVerificationEnabled(common::kVerifyAssert)) verifyMaps(ids);
  Pgid first = ids[0], last = ids[0];
  for (size_t i = 1; i < ids.size(); i++) {
    if (ids[i] == last + 1) {
      last = ids[i];
      continue;
    }
    mergeWithExistingSpan(first, last);
    first = last = ids[i];
  }
  mergeWithExistingSpan(first, last);
}

// With 5..7 and 10..11 free, merging 8..9 finds size 3 under last page 7 and size 2 under first
// page 10, and ends as one span of 7 pages from 5. The neighbours are deleted first, because the
// joined span shares their outer pages and delSpan would erase its new entries.
void hashMap::mergeWithExistingSpan(Pgid first, Pgid last) {
  Pgid start = first, end = last;
  if (first > 0) {
    if (auto it = backwardMap_.find(first - 1); it != backwardMap_.end()) {
      uint64_t size = it->second;
      start = first - size;
      delSpan(start, size);
    }
  }
  if (auto it = forwardMap_.find(last + 1); it != forwardMap_.end()) {
    uint64_t size = it->second;
    end = last + size;
    delSpan(last + 1, size);
  }
  addSpan(start, end - start + 1);
}

void hashMap::addSpan(Pgid start, uint64_t size) {
  backwardMap_[start + size - 1] = size;
  forwardMap_[start] = size;
  freemaps_[size].insert(start);
  freePagesCount_ += size;
}

// start and size must name an existing span exactly: erasing a missing entry does nothing, but the
// total is reduced all the same.
void hashMap::delSpan(Pgid start, uint64_t size) {
  forwardMap_.erase(start);
  backwardMap_.erase(start + size - 1);
  auto it = freemaps_.find(size);
  if (it != freemaps_.end()) {
    it->second.erase(start);
    if (it->second.empty()) freemaps_.erase(it);
  }
  freePagesCount_ -= size;
}

}  // namespace quarn::tarrow::freelist
