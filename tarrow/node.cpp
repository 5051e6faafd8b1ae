/*
 * Edits a B+tree page as a list of inodes in key order and turns it back into pages. Deletions
 * only mark a node; rebalance later merges marked nodes into siblings and carries on with the
 * parent. spill then works from the children up, each node reporting its new page id to its parent
 * through put. Rebalancing belongs first, because it merges without regard to page size and leaves
 * it to split to cut what has grown too large. The bucket's nodes_ map finds loaded nodes by page
 * id, so a node must be taken out before free resets its id.
 */
#include "tarrow/node.h"

#include <algorithm>

#include "tarrow/bucket.h"
#include "tarrow/db.h"
#include "tarrow/internal/common/fatal.h"
#include "tarrow/tx.h"

namespace quarn::tarrow {

using common::AssertFailed;
using common::Inode;
using common::Page;
using common::Panic;
using common::Panicf;
using common::Pgid;

namespace {

// Each part of a split keeps at least this many elements.
constexpr size_t kMinKeysPerPage = 2;

// Returns the position of the first key not less than key, or inodes.size() if there is none. A
// hit is therefore not proof of a match, and callers that need one compare the key themselves.
size_t LowerBound(const common::Inodes& inodes, std::string_view key) {
  // Loads in key order append: check the end before searching.
  if (!inodes.empty() && inodes.back().key < key) return inodes.size();
  auto it = std::lower_bound(inodes.begin(), inodes.end(), key,
                             [](const Inode& in, std::string_view k) { return in.key < k; });
  return static_cast<size_t>(it - inodes.begin());
}

}  // namespace

// The depth limit turns a cycle in the parent links into a panic instead of an endless loop.
node* node::root() {
  node* n = this;
  for (int depth = 0; n->parent != nullptr; depth++) {
    if (depth > common::kMaxDepth) Panic("assertion failed: node parent chain is cyclic");
    n = n->parent;
  }
  return n;
}

size_t node::size() const {
  size_t sz = common::kPageHeaderSize;
  for (const Inode& in : inodes) sz += common::kElementSize + in.key.size() + in.value.size();
  return sz;
}

// Sums like size() but stops at the first element that reaches v, so a very large node is not
// walked to its end.
bool node::sizeLessThan(size_t v) const {
  size_t sz = common::kPageHeaderSize;
  for (const Inode& in : inodes) {
    sz += common::kElementSize + in.key.size() + in.value.size();
    if (sz >= v) return false;
  }
  return true;
}

node* node::childAt(size_t index) {
  if (isLeaf) Panicf("invalid childAt(%d) on a leaf node", index);
  if (index >= inodes.size()) Panicf("invalid childAt(%d) on a node of %d elements", index, inodes.size());
  return bucket->getNode(inodes[index].pgid, this);
}

// Searches by child->key, which must still be the key this node files the child under. Otherwise
// the result is merely an insertion position.
size_t node::childIndex(const node* child) const { return LowerBound(inodes, child->key); }

// Goes through the parent's inodes rather than its children, since children holds only loaded
// nodes. childAt then gets the sibling from the bucket.
node* node::nextSibling() {
  if (parent == nullptr) return nullptr;
  size_t index = parent->childIndex(this);
  if (index + 1 >= parent->numChildren()) return nullptr;
  return parent->childAt(index + 1);
}

node* node::prevSibling() {
  if (parent == nullptr) return nullptr;
  size_t index = parent->childIndex(this);
  if (index == 0) return nullptr;
  return parent->childAt(index - 1);
}

// Finds the entry by oldKey and stores it under newKey, which lets spill rename a child whose
// first key has changed. Without an exact match a new entry is inserted at the position of oldKey,
// so newKey has to sort there too.
void node::put(std::string_view oldKey, std::string_view newKey, std::string_view value, Pgid pgid,
               uint32_t flags) {
  Tx* tx = bucket->tx_;
  if (pgid >= tx->meta_.pgid) Panicf("pgId (%d) above high water mark (%d)", pgid, tx->meta_.pgid);
  if (oldKey.empty()) Panic("put: zero-length old key");
  if (newKey.empty()) Panic("put: zero-length new key");
  size_t index = LowerBound(inodes, oldKey);
  bool exact = index < inodes.size() && inodes[index].key == oldKey;
  if (!exact) inodes.insert(inodes.begin() + static_cast<ptrdiff_t>(index), Inode{});
  Inode& in = inodes[index];
  in.flags = flags;
  in.key = newKey;
  in.value = value;
  in.pgid = pgid;
  if (in.key.empty()) AssertFailed("put: zero-length inode key");
}

// A missing key leaves the node unmarked, so rebalance does not touch it.
void node::del(std::string_view k) {
  size_t index = LowerBound(inodes, k);
  if (index >= inodes.size() || inodes[index].key != k) return;
  inodes.erase(inodes.begin() + static_cast<ptrdiff_t>(index));
  unbalanced = true;
}

void node::read(const Page& p) {
  pgid = p.id();
  isLeaf = p.IsLeaf();
  inodes = common::ReadInodeFromPage(p);
  if (!inodes.empty()) {
    key = inodes[0].key;
    if (key.empty()) AssertFailed("read: zero-length node key");
  } else {
    key = {};
  }
}

// Expects an untouched page, with flags and count both zero, that is large enough for size()
// bytes.
void node::write(Page p) const {
  if (p.count() != 0 || p.flags() != 0) AssertFailed("node cannot be written into a not empty page");
  p.set_flags(isLeaf ? common::kLeafPageFlag : common::kBranchPageFlag);
  if (inodes.size() > common::kMaxElements) Panicf("inode overflow: %d (pgid=%d)", inodes.size(), p.id());
  p.set_count(static_cast<uint16_t>(inodes.size()));
  if (inodes.empty()) return;
  common::WriteInodeToPage(inodes, p);
}

std::vector<node*> node::split(size_t pageSize) {
  // Cut the element list in one pass: splitting off the tail again and
  // again would copy it once per piece (quadratic for a bulk load).
  std::vector<node*> nodes{this};
  // Four elements or fewer are never split, however large, since two parts need at least two each.
  // Such a node gets overflow pages in spill instead.
  if (inodes.size() <= 2 * kMinKeysPerPage || sizeLessThan(pageSize)) return nodes;
  // A 4096-byte page with FillPercent 0.5 gives a threshold of 2048, so pieces are cut about half
  // full and keep room for later inserts.
  double fill = std::clamp(bucket->FillPercent, 0.1, 1.0);
  size_t threshold = static_cast<size_t>(static_cast<double>(pageSize) * fill);
  common::Inodes all = std::move(inodes);
  inodes.clear();
  std::vector<std::pair<size_t, size_t>> pieces;  // [begin, end) of each piece
  size_t begin = 0;
  for (;;) {
    size_t n = all.size() - begin;
    size_t sz = common::kPageHeaderSize;
    bool fits = true;
    for (size_t i = begin; i < all.size(); i++) {
      sz += common::kElementSize + all[i].key.size() + all[i].value.size();
      if (sz >= pageSize) {
        fits = false;
        break;
      }
    }
    // The remainder stays whole once it fits a page, even if it is above the threshold, so the
    // last piece can be fuller than the others.
    if (n <= 2 * kMinKeysPerPage || fits) {
      pieces.emplace_back(begin, all.size());
      break;
    }
    size_t index = splitIndexOf(all, begin, threshold);
    pieces.emplace_back(begin, begin + index);
    // index counts from begin: with begin 7 and index 5 the piece is [7, 12) and the next one
    // starts at 12.
    begin += index;
  }
  Tx* tx = bucket->tx_;
  inodes.assign(all.begin() + static_cast<ptrdiff_t>(pieces[0].first),
                all.begin() + static_cast<ptrdiff_t>(pieces[0].second));
  // A root that splits needs a parent to hold its pieces. The new parent has no page yet, and
  // spill recognises it by its pgid of 0.
  if (pieces.size() > 1 && parent == nullptr) {
    parent = tx->newNode(bucket);
    parent->children.push_back(this);
  }
  for (size_t p = 1; p < pieces.size(); p++) {
    node* next = tx->newNode(bucket);
    next->isLeaf = isLeaf;
    next->parent = parent;
    parent->children.push_back(next);
    next->inodes.assign(all.begin() + static_cast<ptrdiff_t>(pieces[p].first),
                        all.begin() + static_cast<ptrdiff_t>(pieces[p].second));
    nodes.push_back(next);
    tx->stats_.Split.fetch_add(1, std::memory_order_relaxed);
  }
  return nodes;
}

// Makes a single cut, so the second node may still be too large for a page.
std::pair<node*, node*> node::splitTwo(size_t pageSize) {
  if (inodes.size() <= 2 * kMinKeysPerPage || sizeLessThan(pageSize)) return {this, nullptr};
  double fill = std::clamp(bucket->FillPercent, 0.1, 1.0);
  size_t threshold = static_cast<size_t>(static_cast<double>(pageSize) * fill);
  auto [index, first_size] = splitIndex(threshold);
  (void)first_size;
  Tx* tx = bucket->tx_;
  if (parent == nullptr) {
    parent = tx->newNode(bucket);
    parent->children.push_back(this);
  }
  node* next = tx->newNode(bucket);
  next->isLeaf = isLeaf;
  next->parent = parent;
  parent->children.push_back(next);
  next->inodes.assign(inodes.begin() + static_cast<ptrdiff_t>(index), inodes.end());
  inodes.resize(index);
  tx->stats_.Split.fetch_add(1, std::memory_order_relaxed);
  return {this, next};
}

// The loop stops at n - 3, so at least three elements remain for the following pieces. Callers
// pass n above 4, which makes the result at least 2 and lets split advance each time: for n = 5 it
// is 2 whether or not the threshold is passed.
size_t node::splitIndexOf(const common::Inodes& all, size_t begin, size_t threshold) {
  size_t sz = common::kPageHeaderSize;
  size_t index = 0;
  size_t n = all.size() - begin;
  for (size_t i = 0; i + 2 < n; i++) {
    index = i;
    const Inode& in = all[begin + i];
    size_t elsize = common::kElementSize + in.key.size() + in.value.size();
    if (i >= kMinKeysPerPage && sz + elsize > threshold) break;
    sz += elsize;
  }
  return index;
}

// The second value is the size of the header plus the elements counted before the loop ended.
std::pair<size_t, size_t> node::splitIndex(size_t threshold) const {
  size_t sz = common::kPageHeaderSize;
  size_t index = 0;
  for (size_t i = 0; i + 2 < inodes.size(); i++) {
    index = i;
    size_t elsize = common::kElementSize + inodes[i].key.size() + inodes[i].value.size();
    if (i >= kMinKeysPerPage && sz + elsize > threshold) break;
    sz += elsize;
  }
  return {index, sz};
}

// Children go first, because writing them changes the keys and page ids this node is about to
// store. The spilled flag makes a repeated visit harmless, which the call up to a new parent
// depends on.
Error node::spill() {
  if (spilled) return Error();
  Tx* tx = bucket->tx_;
  DB* db = tx->db_;
  std::sort(children.begin(), children.end(), [](const node* a, const node* b) {
    std::string_view ka = a->inodes.empty() ? std::string_view() : a->inodes[0].key;
    std::string_view kb = b->inodes.empty() ? std::string_view() : b->inodes[0].key;
    return ka < kb;
  });
  // Loops by index because a child that splits appends its new siblings to this very vector, which
  // would invalidate iterators. Those siblings are already spilled and return at once.
  for (size_t i = 0; i < children.size(); i++) {
    QUARN_RETURN_IF_ERROR(children[i]->spill());
  }
  children.clear();
  const size_t pageSize = static_cast<size_t>(db->pageSize_);
  for (node* n : split(pageSize)) {
    if (n->pgid > 0) {
      // The old page only becomes pending under this transaction, so older readers can go on using
      // it.
      db->freelist_->Free(tx->meta_.txid, tx->page(n->pgid));
      n->pgid = 0;
    }
    // Rounds up to whole pages: 5000 bytes at a page size of 4096 give 9095 / 4096 = 2.
    auto p = tx->allocate((n->size() + pageSize - 1) / pageSize);
    if (!p.ok()) return p.error();
    if (p->id() >= tx->meta_.pgid) Panicf("pgid (%d) above high water mark (%d)", p->id(), tx->meta_.pgid);
    n->pgid = p->id();
    n->write(*p);
    n->spilled = true;
    if (n->parent != nullptr) {
      if (n->inodes.empty()) AssertFailed("spill: zero-length node key");
      // The parent still knows the node by its old key. If the first key went from c to b, put
      // finds the entry c and renames it to b. A node fresh from split has no key yet, so its
      // first key is used and put inserts a new entry.
      std::string_view k = n->key.empty() ? n->inodes[0].key : n->key;
      n->parent->put(k, n->inodes[0].key, {}, n->pgid, 0);
      n->key = n->inodes[0].key;
      if (n->key.empty()) AssertFailed("spill: zero-length node key");
    }
    tx->stats_.Spill.fetch_add(1, std::memory_order_relaxed);
  }
  // A parent without a page, such as a root just made by split, is spilled from here, as no node
  // above it would do so.
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->spill();
  }
  return Error();
}

// Merges an underfull node with a sibling, or removes it when empty, and then repeats the check on
// the parent, so one deletion can shrink the tree up to the root.
void node::rebalance() {
  if (!unbalanced) return;
  unbalanced = false;
  Tx* tx = bucket->tx_;
  tx->stats_.Rebalance.fetch_add(1, std::memory_order_relaxed);
  const size_t threshold =
      static_cast<size_t>(static_cast<double>(tx->db_->pageSize_) * bucket->FillPercent) / 2;
  // With 4096-byte pages and FillPercent 0.5 the threshold is 1024. Size alone is not enough: a
  // branch also needs at least three elements and a leaf two to be left as it is.
  if (size() > threshold && inodes.size() > static_cast<size_t>(minKeys())) return;

  if (parent == nullptr) {
    // A root branch with one child takes over that child's contents, which removes a level while
    // the root node object stays the same. A root is otherwise allowed to be small.
    if (!isLeaf && inodes.size() == 1) {
      node* child = bucket->getNode(inodes[0].pgid, this);
      isLeaf = child->isLeaf;
      inodes = std::move(child->inodes);
      children = std::move(child->children);
      // Loaded grandchildren still point to the child that is going away, so their parent link
      // moves to this node.
      for (const Inode& in : inodes) {
        if (auto it = bucket->nodes_.find(in.pgid); it != bucket->nodes_.end()) it->second->parent = this;
      }
      child->parent = nullptr;
      bucket->nodes_.erase(child->pgid);
      child->free();
    }
    return;
  }

  if (inodes.empty()) {
    // A page read without elements has no key its parent could name it by.
    if (key.empty()) Panicf("invalid database: empty page %d below a branch", pgid);
    // The parent's entry is found by key and the map entry by pgid, so both go before free sets
    // pgid to 0.
    parent->del(key);
    parent->removeChild(this);
    bucket->nodes_.erase(pgid);
    free();
    parent->rebalance();
    return;
  }

  if (parent->numChildren() < 2) AssertFailed("parent must have at least 2 children");
  node* left;
  node* right;
  // The left node always survives the merge. Only the first child has to take its right sibling,
  // the others join the one before them.
  if (parent->childIndex(this) == 0) {
    left = this;
    right = nextSibling();
  } else {
    left = prevSibling();
    right = this;
  }
  if (left == nullptr || right == nullptr) AssertFailed("parent must have at least 2 children");
  // Only loaded children have a node whose links need moving; the rest are reached by page id
  // through the inodes.
  for (const Inode& in : right->inodes) {
    auto it = bucket->nodes_.find(in.pgid);
    if (it == bucket->nodes_.end()) continue;
    node* child = it->second;
    if (child->parent != nullptr) child->parent->removeChild(child);
    child->parent = left;
    left->children.push_back(child);
  }
  // Every key on the right sorts after those on the left, so appending keeps the order without a
  // sort.
  left->inodes.insert(left->inodes.end(), right->inodes.begin(), right->inodes.end());
  // Losing an entry marks the parent unbalanced, which is what lets the rebalance call below do
  // its work.
  parent->del(right->key);
  parent->removeChild(right);
  bucket->nodes_.erase(right->pgid);
  right->free();
  parent->rebalance();
}

void node::removeChild(node* target) {
  auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

// key is a view that owns no bytes, so it is replaced by what keepMapped returns, as are the inode
// keys and values. Descends through children only, so a loaded node missing from its parent's list
// would be left out.
void node::dereference() {
  Tx* tx = bucket->tx_;
  if (!key.empty()) key = tx->keepMapped(key);
  for (Inode& in : inodes) {
    if (in.key.empty()) AssertFailed("dereference: zero-length inode key");
    in.key = tx->keepMapped(in.key);
    in.value = tx->keepMapped(in.value);
  }
  for (node* child : children) child->dereference();
  tx->stats_.NodeDeref.fetch_add(1, std::memory_order_relaxed);
}

// Gives the page back, not the node object. Resetting pgid makes a second call do nothing instead
// of freeing the page twice.
void node::free() {
  if (pgid == 0) return;
  Tx* tx = bucket->tx_;
  tx->db_->freelist_->Free(tx->meta_.txid, tx->page(pgid));
  pgid = 0;
}

}  // namespace quarn::tarrow
