// The consistency check: walks the whole database as a transaction sees it
// and reports pages referenced twice, reachable and free, neither, beyond
// the high-water mark, of the wrong type, and keys out of order. It runs
// synchronously and returns its findings; the free-list rebuild of a file
// without a stored free list reuses its page walk.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/format.h"
#include "tarrow/bucket.h"
#include "tarrow/db.h"
#include "tarrow/internal/common/errors.h"
#include "tarrow/internal/common/fatal.h"
#include "tarrow/tx.h"

namespace quarn::tarrow {

using common::Page;
using common::Pgid;

namespace {

std::string Hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string StackString(const std::vector<Pgid>& stack) {
  std::string out = "[";
  for (size_t i = 0; i < stack.size(); i++) {
    if (i > 0) out += ' ';
    out += std::to_string(stack[i]);
  }
  return out + "]";
}

}  // namespace

// Ends a walk at its first finding (the free-page computation needs the
// whole tree or nothing).
struct StopWalk {};

struct Checker {
  Tx* tx;
  std::unordered_map<Pgid, Pgid> reachable;
  std::unordered_set<Pgid> freed;
  std::vector<Error> errors;
  bool keyOrder = true;
  bool stopAtFirst = false;
  // Pages already walked: a page reached again (a shared subtree, or a
  // cycle in a hostile file) is reported once and never walked again, so
  // a walk stays linear in the file's size whatever its links.
  std::unordered_set<Pgid> walked;
  std::unordered_set<Pgid> reportedTwice;
  std::unordered_set<Pgid> keyOrdered;
  // Values of the nested-bucket entries met in the leaves of the bucket
  // being walked, in key order.
  std::vector<std::string_view>* nestedOut = nullptr;

  void report(Error err) {
    errors.push_back(std::move(err));
    if (stopAtFirst) throw StopWalk{};
  }
  // The finding that ended the walk. Memory may have run out: when even
  // this report cannot be kept, the findings give way to it.
  void reportLast(const Error& err) {
    try {
      errors.push_back(err);
    } catch (const std::bad_alloc&) {
      std::vector<Error>().swap(errors);
      errors.push_back(err);
    }
  }
  void reportLast(const std::string& message) {
    Error err;
    try {
      err = Error::New(message);
    } catch (const std::bad_alloc&) {
      err = common::kErrOutOfMemory;
    }
    reportLast(err);
  }

  void recursivelyCheckBucket(Bucket* b, int depth) {
    if (b->bucket_.root == 0) return;
    if (depth > common::kMaxDepth) {
      report(Errorf("buckets nested deeper than %d below page %d", common::kMaxDepth, b->bucket_.root));
      return;
    }
    std::vector<std::string_view> nested;
    nestedOut = &nested;
    checkInvariantProperties(b->bucket_.root);
    nestedOut = nullptr;
    for (std::string_view value : nested) recursivelyCheckBucket(b->openBucket(value), depth + 1);
  }

  void checkInvariantProperties(Pgid pgid) {
    std::vector<Pgid> stack{pgid};
    forEachPageInternal(stack, [&](const Page& p, const std::vector<Pgid>& s) { verifyPageReachable(p, s); });
    if (keyOrder) {
      std::vector<Pgid> st;
      recursivelyCheckPageKeyOrderInternal(pgid, std::nullopt, std::nullopt, st);
    }
  }

  void reportTwice(Pgid id, const std::vector<Pgid>& stack) {
    if (reportedTwice.insert(id).second) {
      report(Errorf("page %d: multiple references (stack: %v)", id, StackString(stack)));
    }
  }

  void forEachPageInternal(std::vector<Pgid>& stack,
                           const std::function<void(const Page&, const std::vector<Pgid>&)>& fn) {
    if (stack.size() > static_cast<size_t>(common::kMaxDepth)) {
      report(Errorf("page %d: tree deeper than %d levels (stack: %v)", stack.back(), common::kMaxDepth,
                    StackString(stack)));
      return;
    }
    Pgid id = stack.back();
    if (id >= tx->meta_.pgid) {
      report(Errorf("page %d: out of bounds: %d (stack: %v)", id, tx->meta_.pgid, StackString(stack)));
      return;
    }
    if (!walked.insert(id).second) {
      reportTwice(id, stack);
      return;
    }
    Page p = tx->page(id);
    fn(p, stack);
    if (p.IsBranch()) {
      for (size_t i = 0; i < p.count(); i++) {
        stack.push_back(p.BranchPgid(i));
        forEachPageInternal(stack, fn);
        stack.pop_back();
      }
    } else if (p.IsLeaf() && nestedOut != nullptr) {
      for (size_t i = 0; i < p.count(); i++) {
        uint32_t flags = 0;
        std::string_view key, value;
        p.LeafElement(i, &flags, &key, &value);
        if (flags & common::kBucketLeafFlag) nestedOut->push_back(value);
      }
    }
  }

  void verifyPageReachable(const Page& p, const std::vector<Pgid>& stack) {
    Pgid id = p.id();
    if (id > tx->meta_.pgid) {
      report(Errorf("page %d: out of bounds: %d (stack: %v)", id, tx->meta_.pgid, StackString(stack)));
    }
    for (Pgid i = 0; i <= p.overflow(); i++) {
      Pgid x = id + i;
      if (!reachable.emplace(x, id).second) reportTwice(x, stack);
    }
    if (freed.count(id)) {
      report(Errorf("page %d: reachable freed", id));
    } else if (!p.IsBranch() && !p.IsLeaf()) {
      report(Errorf("page %d: invalid type: %s (stack: %v)", id, p.Typ(), StackString(stack)));
    }
  }

  void verifyKeyOrder(Pgid pgid, std::string_view type, size_t index, std::string_view key,
                      const std::optional<std::string>& prev, const std::optional<std::string>& upper,
                      const std::vector<Pgid>& stack) {
    if (index == 0 && prev && *prev > key) {
      report(Errorf("the first key[%d]=(hex)%s on %s page(%d) needs to be >= the key in the ancestor (%s). Stack: %v",
                    0, Hex(key), type, pgid, Hex(*prev), StackString(stack)));
    }
    if (index > 0 && prev) {
      if (*prev > key) {
        report(Errorf("key[%d]=(hex)%s on %s page(%d) needs to be > (found <) than previous element (hex)%s. Stack: %v",
                      index, Hex(key), type, pgid, Hex(*prev), StackString(stack)));
      } else if (*prev == key) {
        report(Errorf("key[%d]=(hex)%s on %s page(%d) needs to be > (found =) than previous element (hex)%s. Stack: %v",
                      index, Hex(key), type, pgid, Hex(*prev), StackString(stack)));
      }
    }
    if (upper && key >= *upper) {
      report(Errorf("key[%d]=(hex)%s on %s page(%d) needs to be < than key of the next element in ancestor (hex)%s. Pages stack: %v",
                    index, Hex(key), type, pgid, Hex(*upper), StackString(stack)));
    }
  }

  std::optional<std::string> recursivelyCheckPageKeyOrderInternal(Pgid pgid, std::optional<std::string> lower,
                                                                 const std::optional<std::string>& upper,
                                                                 std::vector<Pgid>& stack) {
    if (stack.size() > static_cast<size_t>(common::kMaxDepth) || pgid >= tx->meta_.pgid) return std::nullopt;
    // The page walk has reported a page reached twice; its keys are
    // ordered once.
    if (!keyOrdered.insert(pgid).second) return std::nullopt;
    Page p = tx->page(pgid);
    stack.push_back(pgid);
    std::optional<std::string> running = lower;
    if (p.IsBranch()) {
      for (size_t i = 0; i < p.count(); i++) {
        std::string_view key;
        Pgid child;
        p.BranchElement(i, &key, &child);
        verifyKeyOrder(child, "branch", i, key, running, upper, stack);
        std::optional<std::string> next_upper = upper;
        if (i + 1 < p.count()) next_upper = std::string(p.BranchKey(i + 1));
        auto largest = recursivelyCheckPageKeyOrderInternal(child, std::string(key), next_upper, stack);
        if (largest) running = largest;
      }
    } else if (p.IsLeaf()) {
      for (size_t i = 0; i < p.count(); i++) {
        std::string_view key = p.LeafKey(i);
        verifyKeyOrder(pgid, "leaf", i, key, running, upper, stack);
        running = std::string(key);
      }
    } else {
      report(Errorf("unexpected page type (flags: %x) for pgId:%d", p.flags(), pgid));
      running = std::nullopt;
    }
    stack.pop_back();
    return running;
  }
};

std::vector<Error> Tx::Check() {
  if (ended_) return {common::kErrTxClosed};
  Checker c{this, {}, {}, {}, true};
  try {
    // A read transaction checks against the free list stored with its own
    // commit: the live list belongs to the writer and already counts pages
    // that later commits freed but this snapshot still reaches.
    std::vector<Pgid> ids;
    bool complete = true;
    if (!writable_ && meta_.freelist != common::kPgidNoFreelist) {
      ids = page(meta_.freelist).FreelistPageIds();
      std::sort(ids.begin(), ids.end());
    } else if (writable_ || db_->readOnly_) {
      if (Error err = db_->loadFreelist()) return {err};
      ids.resize(db_->freelist_->Count());
      db_->freelist_->Copyall(ids.data());
    } else {
      complete = false;  // no stored list and a writer owns the live one
    }
    for (Pgid id : ids) {
      if (!c.freed.insert(id).second) c.report(Errorf("page %d: already freed", id));
    }
    c.reachable[0] = 0;
    c.reachable[1] = 1;
    if (meta_.freelist != common::kPgidNoFreelist) {
      Page fp = page(meta_.freelist);
      for (Pgid i = 0; i <= fp.overflow(); i++) c.reachable[meta_.freelist + i] = meta_.freelist;
    }
    c.recursivelyCheckBucket(root_, 0);
    for (Pgid i = 0; complete && i < meta_.pgid; i++) {
      if (!c.reachable.count(i) && !c.freed.count(i)) c.report(Errorf("page %d: unreachable unfreed", i));
    }
  } catch (const common::FatalError& e) {
    c.reportLast(e.message());
  } catch (const std::bad_alloc&) {
    c.reportLast(common::kErrOutOfMemory);
  }
  return std::move(c.errors);
}

Result<common::Pgids> DB::freepages() {
  auto tx = beginTx();
  if (!tx.ok()) return Errorf("freepages: failed to open read only tx");
  common::Meta m = (*tx)->meta_;
  Error first;
  common::Pgids ids;
  try {
    // The free pages are only known from a sound tree: the first finding
    // ends the walk.
    Checker c{tx->get(), {}, {}, {}, false};
    c.stopAtFirst = true;
    try {
      c.reachable[0] = 0;
      c.reachable[1] = 1;
      c.recursivelyCheckBucket((*tx)->root_, 0);
    } catch (const StopWalk&) {
    } catch (const common::FatalError& e) {
      c.errors.push_back(Error::New(e.message()));
    }
    if (!c.errors.empty()) {
      first = Errorf("freepages: failed to get all reachable pages (%v)", c.errors[0]);
    } else {
      for (Pgid i = 2; i < m.pgid; i++) {
        if (!c.reachable.count(i)) ids.push_back(i);
      }
    }
  } catch (const std::bad_alloc&) {
    first = common::kErrOutOfMemory;
  }
  (void)(*tx)->Rollback();
  if (first) return first;
  return ids;
}

}  // namespace quarn::tarrow
