/*
 * Keeps free pages in one ascending vector and hands out the first run that is long enough.
 * Allocation removes the run from both ids_ and cache_ and records its first page in allocs_.
 * Merging touches ids_ alone, as cache_ covers free and pending pages alike.
 */
#include <algorithm>

#include "tarrow/internal/common/fatal.h"
#include "tarrow/internal/common/verify.h"
#include "tarrow/internal/freelist/freelist.h"

namespace quarn::tarrow::freelist {

using common::Panicf;

Pgid array::Allocate(Txid txid, size_t n) {
  if (n == 0 || ids_.empty()) return 0;
  Pgid initial = 0, previd = 0;
  for (size_t i = 0; i < ids_.size(); i++) {
    Pgid id = ids_[i];
    if (id <= 1) Panicf("invalid page allocation: %d", id);
    if (previd == 0 || id - previd != 1) initial = id;
    // For n = 3 over 4, 6, 7, 8 the gap restarts the run at 6, and 8 - 6 + 1 = 3 ends it; indexes
    // 1 to 3 are erased.
    if (id - initial + 1 == n) {
      ids_.erase(ids_.begin() + static_cast<ptrdiff_t>(i + 1 - n), ids_.begin() + static_cast<ptrdiff_t>(i + 1));
      for (Pgid p = initial; p < initial + n; p++) cache_.erase(p);
      allocs_[initial] = txid;
      return initial;
    }
    previd = id;
  }
  return 0;
}

void array::Init(const Pgids& ids) {
  ids_ = ids;
  reindex();
}

void array::mergeSpans(Pgids ids) {
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  if (common::IsVerificationEnabled(common::kVerifyAssert)) {
    for (size_t i = 1; i < ids_.size(); i++) {
      if (ids_[i] == ids_[i - 1]) {
        Panicf("detected duplicated free page ID: %d in existing f.ids: %v", ids_[i], PgidsString(ids_));
      }
    }
    for (size_t i = 1; i < ids.size(); i++) {
      if (ids[i] == ids[i - 1]) Panicf("detected duplicated free ID: %d in ids: %v", ids[i], PgidsString(ids));
    }
    for (Pgid id : ids) {
      // Binary search relies on ids_ being ascending.
      if (std::binary_search(ids_.begin(), ids_.end(), id)) {
        Panicf("detected overlapped free page ID: %d between ids: %v and existing f.ids: %v", id,
               PgidsString(ids), PgidsString(ids_));
      }
    }
  }
  ids_ = Merge(ids_, ids);
}

}  // namespace quarn::tarrow::freelist
