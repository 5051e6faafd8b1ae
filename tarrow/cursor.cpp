/*
 * Walks and searches one bucket's B+tree with an explicit path: stack_ holds a page or node and an
 * index for each level, the root first and the leaf last. First and Seek rebuild that path from
 * the bucket's root, while Next advances the path it finds, so one of the first two has to come
 * before it. The public moves run inside guardMove and turn the internal kv into a KeyValue.
 * Delete reads the entry at the position and then follows the same path through nodes to change
 * the leaf.
 */
#include "tarrow/cursor.h"

#include <algorithm>

#include "tarrow/bucket.h"
#include "tarrow/internal/common/errors.h"
#include "tarrow/internal/common/fatal.h"
#include "tarrow/node.h"
#include "tarrow/tx.h"

namespace quarn::tarrow {

using common::AssertFailed;
using common::Page;
using common::Panicf;
using common::Pgid;

bool Cursor::elemRef::isLeaf() const { return node != nullptr ? node->isLeaf : page.IsLeaf(); }
int Cursor::elemRef::count() const {
  return node != nullptr ? static_cast<int>(node->inodes.size()) : static_cast<int>(page.count());
}

// An entry not found gives an absent key too, which is what ends a caller's loop. An empty plain
// value stays present, so it can be told from a nested bucket.
KeyValue Cursor::ToPublic(const kv& r) {
  if (!r.found) return {};
  if ((r.flags & common::kBucketLeafFlag) != 0) return {r.key, std::nullopt};
  return {r.key, r.value};
}

template <typename F>
KeyValue Cursor::guardMove(F&& move) {
  Tx* tx = bucket_->tx_;
  return tx->guardOr(
      [&]() -> KeyValue {
        // The check sits inside the guarded function, so a closed transaction ends in the empty
        // result and not in an exception for the caller.
        if (tx->ended_) AssertFailed("tx closed");
        return move();
      },
      [] { return KeyValue(); });
}

KeyValue Cursor::First() {
  return guardMove([&] { return ToPublic(first()); });
}

KeyValue Cursor::Next() {
  return guardMove([&]() -> KeyValue {
    // Before the first First or Seek there is no path, and the answer is nothing, not the first
    // entry.
    if (stack_.empty()) return {};
    return ToPublic(next());
  });
}

KeyValue Cursor::Seek(std::string_view key) {
  return guardMove([&] {
    kv r = seek(key);
    const elemRef& top = stack_.back();
    // The search ends in a single leaf, and a key above all of that leaf's keys leaves the index
    // at count(). With leaves {10, 20} and {30, 40}, seeking 25 stops in the first at index 2, and
    // next() moves on to 30.
    if (top.index >= top.count()) r = next();
    return ToPublic(r);
  });
}

Error Cursor::Delete() {
  Tx* tx = bucket_->tx_;
  return tx->guard([&]() -> Error {
    // An error already recorded in the transaction goes before the general "closed" error.
    if (tx->ended_) return tx->err_ ? tx->err_ : common::kErrTxClosed;
    if (!tx->writable_) return common::kErrTxNotWritable;
    if (stack_.empty()) return Error();
    kv r = keyValue();
    if (!r.found) return Error();
    if ((r.flags & common::kBucketLeafFlag) != 0) return common::kErrIncompatibleValue;
    node()->del(r.key);
    return Error();
  });
}

void Cursor::push(elemRef ref) {
  // A valid tree of 2^64 pages is far shallower; deeper means a cycle.
  if (stack_.size() >= static_cast<size_t>(common::kMaxDepth)) {
    Panicf("invalid database: tree deeper than %d levels", common::kMaxDepth);
  }
  stack_.push_back(ref);
}

Cursor::kv Cursor::first() {
  stack_.clear();
  auto [p, n] = bucket_->pageNode(bucket_->bucket_.root);
  push(elemRef{p, n, 0});
  goToFirstElementOnTheStack();
  // The leftmost leaf can be empty when this transaction deleted its keys; next() then looks for
  // the first leaf that has entries.
  if (stack_.back().count() == 0) return next();
  return keyValue();
}

// Climbs from the leaf to the deepest level that still has an entry to the right, steps there,
// cuts the path below it and goes down the left edge again. With root index 0 of 2 and leaf index
// 4 of 5, the root moves to 1 and its leaf starts at 0. Empty leaves are passed over by another
// round.
Cursor::kv Cursor::next() {
  for (;;) {
    int i = static_cast<int>(stack_.size()) - 1;
    for (; i >= 0; i--) {
      elemRef& e = stack_[static_cast<size_t>(i)];
      if (e.index < e.count() - 1) {
        e.index++;
        break;
      }
    }
    // No index was changed, so another call finds nothing again.
    if (i < 0) return kv{};
    stack_.resize(static_cast<size_t>(i) + 1);
    goToFirstElementOnTheStack();
    if (stack_.back().count() == 0) continue;
    return keyValue();
  }
}

// Unlike Seek, this does not step to the next leaf: a key above everything in its leaf gives a kv
// with found unset.
Cursor::kv Cursor::seek(std::string_view key) {
  stack_.clear();
  search(key, bucket_->bucket_.root);
  return keyValue();
}

void Cursor::goToFirstElementOnTheStack() {
  for (;;) {
    // The reference is taken anew in each round, because push can move the path's storage.
    const elemRef& ref = stack_.back();
    if (ref.isLeaf()) break;
    if (ref.count() == 0) Panicf("invalid database: branch page %d has no elements", ref.page.valid() ? ref.page.id() : ref.node->pgid);
    Pgid pgid = ref.node != nullptr ? ref.node->inodes[static_cast<size_t>(ref.index)].pgid
                                    : ref.page.BranchPgid(static_cast<size_t>(ref.index));
    auto [p, n] = bucket_->pageNode(pgid);
    push(elemRef{p, n, 0});
  }
}

void Cursor::search(std::string_view key, Pgid pgid) {
  auto [p, n] = bucket_->pageNode(pgid);
  if (p.valid() && !p.IsBranch() && !p.IsLeaf()) Panicf("invalid page type: %d: %x", pgid, p.flags());
  // The entry goes on the stack before its index is known; the search functions below fill in the
  // index of the top entry.
  push(elemRef{p, n, 0});
  const elemRef& ref = stack_.back();
  if (ref.isLeaf()) {
    nsearch(key);
    return;
  }
  if (n != nullptr) {
    searchNode(key, n);
  } else {
    searchPage(key, p);
  }
}

// Follows the last child whose first key is not above `key`. For children b, f, k, the key g finds
// k, is not exact and steps back to f; the key a stays at child 0.
void Cursor::searchNode(std::string_view key, tarrow::node* n) {
  const auto& inodes = n->inodes;
  if (inodes.empty()) Panicf("invalid database: branch node %d has no elements", n->pgid);
  auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                             [](const common::Inode& in, std::string_view k) { return in.key < k; });
  size_t index = static_cast<size_t>(it - inodes.begin());
  bool exact = index < inodes.size() && inodes[index].key == key;
  if (!exact && index > 0) index--;
  if (index >= inodes.size()) index = inodes.size() - 1;
  stack_.back().index = static_cast<int>(index);
  search(key, inodes[index].pgid);
}

void Cursor::searchPage(std::string_view key, const Page& p) {
  if (p.count() == 0) Panicf("invalid database: branch page %d has no elements", p.id());
  size_t index = p.BranchIndex(key);
  stack_.back().index = static_cast<int>(index);
  search(key, p.BranchPgid(index));
}

void Cursor::nsearch(std::string_view key) {
  elemRef& e = stack_.back();
  if (e.node != nullptr) {
    const auto& inodes = e.node->inodes;
    // One comparison settles keys added in ascending order. The index is the one the binary search
    // would give.
    if (!inodes.empty() && inodes.back().key < key) {  // an append
      e.index = static_cast<int>(inodes.size());
      return;
    }
    auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                               [](const common::Inode& in, std::string_view k) { return in.key < k; });
    e.index = static_cast<int>(it - inodes.begin());
    return;
  }
  e.index = static_cast<int>(e.page.LeafLowerBound(key));
}

Cursor::kv Cursor::keyValue() const {
  const elemRef& ref = stack_.back();
  // An index equal to count() is a normal state after a search past the leaf's last key, so it
  // means "not found" and must not be read.
  if (ref.count() == 0 || ref.index >= ref.count()) return kv{};
  kv r;
  r.found = true;
  if (ref.node != nullptr) {
    const auto& in = ref.node->inodes[static_cast<size_t>(ref.index)];
    r.key = in.key;
    r.value = in.value;
    r.flags = in.flags;
  } else {
    ref.page.LeafElement(static_cast<size_t>(ref.index), &r.flags, &r.key, &r.value);
  }
  return r;
}

// Gives the leaf as a node that can be changed. If the path ends in a page, it starts at the root
// node and takes the child at each recorded index; the last index is left out, since it names an
// entry in the leaf and not a child.
tarrow::node* Cursor::node() {
  if (stack_.empty()) AssertFailed("accessing a node with a zero-length cursor stack");
  const elemRef& top = stack_.back();
  if (top.node != nullptr && top.isLeaf()) return top.node;
  tarrow::node* n = stack_[0].node;
  if (n == nullptr) n = bucket_->getNode(stack_[0].page.id(), nullptr);
  for (size_t i = 0; i + 1 < stack_.size(); i++) {
    if (n->isLeaf) AssertFailed("expected branch node");
    n = n->childAt(static_cast<size_t>(stack_[i].index));
  }
  if (!n->isLeaf) AssertFailed("expected leaf node");
  return n;
}

}  // namespace quarn::tarrow
