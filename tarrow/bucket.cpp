/*
 * Implements a bucket, a tree of keys and values in which a value may itself be the header of a
 * nested bucket. Read transactions search the stored pages directly; write transactions go through
 * cursors and in-memory nodes, cached by page id, with opened nested buckets cached by name. Put,
 * Delete and the bucket calls change those nodes. The pages follow later: rebalance merges nodes,
 * and spill writes nested buckets before their parent, because the parent stores their headers. A
 * small bucket has root 0 and lives inline in its parent's value.
 */
#include "tarrow/bucket.h"

#include <cstring>

#include "internal/base/format.h"
#include "tarrow/db.h"
#include "tarrow/internal/common/errors.h"
#include "tarrow/internal/common/fatal.h"
#include "tarrow/internal/common/verify.h"
#include "tarrow/node.h"
#include "tarrow/tx.h"

namespace quarn::tarrow {

using common::AssertFailed;
using common::InBucket;
using common::Page;
using common::Panic;
using common::Panicf;
using common::Pgid;

Bucket::Bucket(Tx* tx) : tx_(tx), writable_(tx->writable_) {}

tarrow::Cursor Bucket::Cursor() {
  // One thread uses a transaction at a time: no read-modify-write needed.
  auto& n = tx_->stats_.CursorCount;
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return tarrow::Cursor(this);
}

bool Bucket::Writable() const { return writable_; }

Error Bucket::checkWritable() const {
  // An error stored in the transaction takes precedence over the plain closed error, so the caller
  // learns why it ended.
  if (tx_->ended_) return tx_->err_ ? tx_->err_ : common::kErrTxClosed;
  if (!writable_) return common::kErrTxNotWritable;
  return Error();
}

Bucket* Bucket::NestedBucket(std::string_view name) {
  if (tx_->ended_) return nullptr;
  return tx_->guardOr([&] { return bucket(name); }, [] { return static_cast<Bucket*>(nullptr); });
}

Bucket* Bucket::bucket(std::string_view name) {
  // A read transaction gets a new Bucket object per call, and buckets_ stays untouched.
  if (!writable_) {
    uint32_t flags = 0;
    std::string_view value;
    if (!lookupInPages(name, &flags, &value) || (flags & common::kBucketLeafFlag) == 0) return nullptr;
    return openBucket(value);
  }
  // A writer must get the same object back for the same name, since that object holds the nodes
  // with its pending changes; a second one would start from the stored header and miss them.
  if (auto it = buckets_.find(std::string(name)); it != buckets_.end()) return it->second;
  tarrow::Cursor c = Cursor();
  auto kv = c.seek(name);
  if (!kv.found || kv.key != name || (kv.flags & common::kBucketLeafFlag) == 0) return nullptr;
  Bucket* child = openBucket(kv.value);
  if (writable_) buckets_[std::string(name)] = child;
  return child;
}

// Descends from the root to a leaf without consulting nodes_, so it would miss pending changes and
// suits read transactions only. The flags and value may be filled even when the result is false,
// with those of the next larger key, so callers test the result first.
bool Bucket::lookupInPages(std::string_view key, uint32_t* flags, std::string_view* value) {
  // Counts as the cursor a lookup would make.
  auto& cursors = tx_->stats_.CursorCount;
  cursors.store(cursors.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  Page p;
  if (bucket_.root == 0) {
    if (!page_.valid()) AssertFailed("inline bucket without a page");
    p = page_;
  } else {
    p = tx_->page(bucket_.root);
  }
  for (int depth = 1; !p.IsLeaf(); depth++) {
    if (!p.IsBranch()) Panicf("invalid page type: %d: %x", p.id(), p.flags());
    // Bounds the walk when a damaged file has a branch page that leads back to itself.
    if (depth >= common::kMaxDepth) Panicf("invalid database: tree deeper than %d levels", common::kMaxDepth);
    if (p.count() == 0) Panicf("invalid database: branch page %d has no elements", p.id());
    p = tx_->page(p.BranchPgid(p.BranchIndex(key)));
  }
  size_t i = p.LeafLowerBound(key);
  // The key sorts after the last one in this leaf, or the leaf is empty; there is no element to
  // read.
  if (i >= p.count()) return false;
  std::string_view k;
  p.LeafElement(i, flags, &k, value);
  return k == key;
}

// Builds a Bucket from a stored value: a bucket header, followed by a leaf page image when the
// root is 0. Both sizes are checked before the bytes are read, as the value comes from the file.
// For a nonzero root the pages are not looked at here.
Bucket* Bucket::openBucket(std::string_view value) {
  Bucket* child = tx_->newBucket();
  if (value.size() < common::kBucketHeaderSize) {
    Panicf("invalid database: bucket value of %d bytes is shorter than its header", value.size());
  }
  // A write transaction keeps the inline image in memory of its own, so a
  // remap at commit cannot pull it away.
  if (writable_) value = tx_->keep(value);
  child->bucket_ = InBucket::LoadFrom(reinterpret_cast<const uint8_t*>(value.data()));
  if (child->bucket_.root == 0) {
    if (value.size() < common::kBucketHeaderSize + common::kPageHeaderSize) {
      Panicf("invalid database: inline bucket value of %d bytes is shorter than its page header", value.size());
    }
    Page p(reinterpret_cast<const uint8_t*>(value.data()) + common::kBucketHeaderSize,
           value.size() - common::kBucketHeaderSize);
    if (p.id() != 0 || !p.IsLeaf()) Panicf("invalid database: inline bucket page is not a leaf of id 0: %s", p.String());
    child->page_ = p;
  }
  return child;
}

Result<Bucket*> Bucket::CreateBucket(std::string_view name) { return guardedCreateBucket(name, false); }

Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) { return guardedCreateBucket(name, true); }

Result<Bucket*> Bucket::guardedCreateBucket(std::string_view name, bool if_not_exists) {
  // Result needs some initial value; this one is replaced once createBucket returns. If it does
  // not return normally, the guard's error is what the caller gets, so err is tested before out.
  Result<Bucket*> out = common::kErrTxClosed;
  Error err = tx_->guard([&]() -> Error {
    out = createBucket(name, if_not_exists);
    return out.ok() ? Error() : out.error();
  });
  logOutcome(if_not_exists ? "Creating bucket if not exist" : "Creating bucket", name, err);
  if (err) return err;
  return out;
}

void Bucket::logOutcome(std::string_view what, std::string_view name, const Error& err) const {
  if (!tx_->logging()) return;
  if (err) {
    tx_->logf(&Logger::Errorf, "%s %q failed: %v", what, name, err);
  } else {
    tx_->logf(&Logger::Debugf, "%s %q successfully", what, name);
  }
}

Result<Bucket*> Bucket::createBucket(std::string_view name, bool if_not_exists) {
  if (tx_->logging()) {
    tx_->logf(&Logger::Debugf, if_not_exists ? "Creating bucket if not exist %q" : "Creating bucket %q",
                   name);
  }
  QUARN_RETURN_IF_ERROR(checkWritable());
  if (name.empty()) return common::kErrBucketNameRequired;
  if (if_not_exists) {
    // Saves the search for a bucket opened earlier in this transaction. CreateBucket skips the
    // shortcut and finds the existing key below, where it reports kErrBucketExists.
    if (auto it = buckets_.find(std::string(name)); it != buckets_.end()) return it->second;
  }
  std::string_view key = tx_->keep(name);
  tarrow::Cursor c = Cursor();
  auto kv = c.seek(key);
  // The name is taken. A plain value under it is an error in both modes, while an existing bucket
  // is opened and cached when if_not_exists is set.
  if (kv.found && kv.key == key) {
    if ((kv.flags & common::kBucketLeafFlag) == 0) return common::kErrIncompatibleValue;
    if (!if_not_exists) return common::kErrBucketExists;
    Bucket* child = openBucket(kv.value);
    buckets_[std::string(key)] = child;
    return child;
  }
  // An empty inline bucket: header (root 0) and an empty leaf page image.
  uint8_t* value = tx_->alloc(common::kBucketHeaderSize + common::kPageHeaderSize);
  std::memset(value, 0, common::kBucketHeaderSize + common::kPageHeaderSize);
  Page(value + common::kBucketHeaderSize, common::kPageHeaderSize).set_flags(common::kLeafPageFlag);
  c.node()->put(key, key,
                std::string_view(reinterpret_cast<const char*>(value),
                                 common::kBucketHeaderSize + common::kPageHeaderSize),
                0, common::kBucketLeafFlag);
  // This bucket may itself have been inline. Its old page image has to go, because forEachPageNode
  // and getNode prefer a valid page_ and would read the state from before the insertion. With a
  // nested bucket inside, it no longer qualifies as inlineable either.
  page_ = Page();
  // Opening through the usual lookup also enters the child into buckets_, where spill will find
  // it.
  Bucket* child = bucket(key);
  if (child == nullptr) AssertFailed("created bucket %q not found", key);
  return child;
}

Error Bucket::DeleteBucket(std::string_view name) {
  if (tx_->logging()) tx_->logf(&Logger::Debugf, "Deleting bucket %q", name);
  Error err = tx_->guard([&] { return deleteBucket(name, 0); });
  logOutcome("Deleting bucket", name, err);
  return err;
}

// Removes the nested buckets first, so that their pages are freed too, then the child's own pages,
// and last the entry in this bucket. The depth limit stops the recursion in a file whose buckets
// nest without end.
Error Bucket::deleteBucket(std::string_view name, int depth) {
  QUARN_RETURN_IF_ERROR(checkWritable());
  if (depth > common::kMaxDepth) Panicf("invalid database: buckets nested deeper than %d", common::kMaxDepth);
  std::string_view key = tx_->keep(name);
  tarrow::Cursor c = Cursor();
  auto kv = c.seek(key);
  if (!kv.found || kv.key != key) return common::kErrBucketNotFound;
  if ((kv.flags & common::kBucketLeafFlag) == 0) return common::kErrIncompatibleValue;
  Bucket* child = bucket(key);
  if (child == nullptr) AssertFailed("bucket %q vanished", key);
  // Collect the names first: deleting changes the nodes the walk reads.
  std::vector<std::string> names;
  {
    tarrow::Cursor cc = child->Cursor();
    for (auto e = cc.first(); e.found; e = cc.next()) {
      if (e.flags & common::kBucketLeafFlag) names.emplace_back(e.key);
    }
  }
  for (const std::string& n : names) {
    if (Error err = child->deleteBucket(n, depth + 1)) return Errorf("delete bucket: %s", err);
  }
  // A child left in the map would be visited by spill, which panics when the name is no longer in
  // the tree.
  buckets_.erase(std::string(key));
  // With no cached nodes, free walks the child's stored pages by id instead of its changed nodes.
  child->nodes_.clear();
  child->rootNode_ = nullptr;
  child->free();
  // The cursor still stands on the key: the work since the seek changed the child's nodes, not
  // this bucket's.
  c.node()->del(key);
  return Error();
}

// Gives nullopt for a missing key, an empty key, a nested bucket's name or an ended transaction. A
// stored empty value comes back as an empty view, so the two cases stay distinct.
std::optional<std::string_view> Bucket::Get(std::string_view key) {
  if (tx_->ended_ || key.empty()) return std::nullopt;
  using Found = std::optional<std::string_view>;
  return tx_->guardOr(
      [&]() -> Found {
        // Readers have no changed nodes and can search the pages directly; a writer needs the
        // cursor to see its own puts and deletes.
        if (!writable_) {
          uint32_t flags = 0;
          std::string_view value;
          if (!lookupInPages(key, &flags, &value) || (flags & common::kBucketLeafFlag) != 0) return std::nullopt;
          return value;
        }
        tarrow::Cursor c = Cursor();
        auto kv = c.seek(key);
        if (!kv.found || kv.key != key || (kv.flags & common::kBucketLeafFlag) != 0) return std::nullopt;
        return kv.value;
      },
      [] { return Found(); });
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  if (tx_->logging()) tx_->logf(&Logger::Debugf, "Putting key %q", key);
  Error err = tx_->guard([&]() -> Error {
    QUARN_RETURN_IF_ERROR(checkWritable());
    if (key.empty()) return common::kErrKeyRequired;
    if (key.size() > common::kMaxKeySize) return common::kErrKeyTooLarge;
    if (value.size() > common::kMaxValueSize) return common::kErrValueTooLarge;
    // A page reader takes nothing that ends more than 0x7FFFFFFF bytes past
    // its element; refuse what could never be read back.
    if (common::kElementSize + key.size() + value.size() > common::kMaxElementWindow) {
      return common::kErrValueTooLarge;
    }
    std::string_view k = tx_->keep(key);
    tarrow::Cursor c = Cursor();
    auto kv = c.seek(k);
    // Overwriting a nested bucket with a plain value would lose its header, and with it the way to
    // its pages.
    if (kv.found && kv.key == k && (kv.flags & common::kBucketLeafFlag) != 0) {
      return common::kErrIncompatibleValue;
    }
    c.node()->put(k, k, tx_->keep(value), 0, 0);
    return Error();
  });
  logOutcome("Putting key", key, err);
  return err;
}

Error Bucket::Delete(std::string_view key) {
  if (tx_->logging()) tx_->logf(&Logger::Debugf, "Deleting key %q", key);
  Error err = tx_->guard([&]() -> Error {
    QUARN_RETURN_IF_ERROR(checkWritable());
    tarrow::Cursor c = Cursor();
    auto kv = c.seek(key);
    // Deleting a missing key succeeds, and returns before a node is requested for the change.
    if (!kv.found || kv.key != key) return Error();
    if ((kv.flags & common::kBucketLeafFlag) != 0) return common::kErrIncompatibleValue;
    c.node()->del(key);
    return Error();
  });
  logOutcome("Deleting key", key, err);
  return err;
}

// Nested buckets are passed to fn with no value. An error from fn stops the walk and is returned
// as it is.
Error Bucket::ForEach(
    const std::function<Error(std::string_view key, std::optional<std::string_view> value)>& fn) {
  if (tx_->ended_) return tx_->err_ ? tx_->err_ : common::kErrTxClosed;
  tarrow::Cursor c = Cursor();
  for (auto [k, v] = c.First(); k; std::tie(k, v) = c.Next()) {
    QUARN_RETURN_IF_ERROR(fn(*k, v));
  }
  // First and Next signal a failure only by giving no key, which looks like the end of the walk;
  // the transaction's error tells the two apart.
  return tx_->err_;
}

Error Bucket::ForEachBucket(const std::function<Error(std::string_view name)>& fn) {
  if (tx_->ended_) return tx_->err_ ? tx_->err_ : common::kErrTxClosed;
  tarrow::Cursor c = Cursor();
  for (auto [k, v] = c.First(); k; std::tie(k, v) = c.Next()) {
    if (!v) QUARN_RETURN_IF_ERROR(fn(*k));
  }
  return tx_->err_;
}

// Returns the one node that stands for a page in this transaction, reading it on first use. A
// second node for the same page would split the changes between two copies. A null parent marks
// the root, which also becomes rootNode_; other nodes are linked into their parent's children.
node* Bucket::getNode(Pgid pgid, node* parent) {
  if (!writable_) AssertFailed("nodes map expected");
  if (auto it = nodes_.find(pgid); it != nodes_.end()) return it->second;
  node* n = tx_->newNode(this);
  n->parent = parent;
  if (parent == nullptr) {
    rootNode_ = n;
  } else {
    parent->children.push_back(n);
  }
  Page p;
  if (page_.valid()) {
    if (pgid != 0 && common::IsVerificationEnabled(common::kVerifyAssert)) {
      AssertFailed("The page ID (%d) isn't 0 for an inline bucket", pgid);
    }
    // An inline bucket has no page of its own in the file, so its root node is read from the image
    // inside the parent's value.
    p = page_;
  } else {
    p = tx_->page(pgid);
  }
  n->read(p);
  tx_->nodesMayReferToMap_ = true;
  nodes_[pgid] = n;
  tx_->stats_.NodeCount.fetch_add(1, std::memory_order_relaxed);
  return n;
}

// Fills one half of the pair: a node if one has been made, since it may hold changes, otherwise
// the page. An inline bucket has a single page, with id 0.
std::pair<Page, node*> Bucket::pageNode(Pgid id) {
  if (bucket_.root == 0) {
    if (id != 0) Panicf("inline bucket non-zero page access(2): %d != 0", id);
    if (rootNode_ != nullptr) return {Page(), rootNode_};
    if (!page_.valid()) AssertFailed("inline bucket without a page");
    return {page_, nullptr};
  }
  if (writable_) {
    if (auto it = nodes_.find(id); it != nodes_.end()) return {Page(), it->second};
  }
  return {tx_->page(id), nullptr};
}

void Bucket::forEachPageNode(const std::function<void(const Page*, node*, int)>& fn) {
  if (page_.valid()) {
    fn(&page_, nullptr, 0);
    return;
  }
  forEachPageNodeRec(bucket_.root, 0, fn);
}

void Bucket::forEachPageNodeRec(Pgid pgid, int depth, const std::function<void(const Page*, node*, int)>& fn) {
  if (depth > common::kMaxDepth) Panicf("invalid database: tree below page %d is deeper than %d", pgid, depth);
  auto [p, n] = pageNode(pgid);
  // The callback runs before the children are visited, and the page or inodes are read again
  // afterwards, so it must leave them intact.
  fn(p.valid() ? &p : nullptr, n, depth);
  if (p.valid()) {
    if (p.IsBranch()) {
      for (size_t i = 0; i < p.count(); i++) forEachPageNodeRec(p.BranchPgid(i), depth + 1, fn);
    }
  } else if (!n->isLeaf) {
    for (const auto& in : n->inodes) forEachPageNodeRec(in.pgid, depth + 1, fn);
  }
}

void Bucket::free() {
  if (bucket_.root == 0) return;
  Tx* tx = tx_;
  forEachPageNode([tx](const Page* p, node* n, int) {
    if (p != nullptr) {
      tx->db_->freelist_->Free(tx->meta_.txid, *p);
    } else if (n != nullptr) {
      n->free();
    }
  });
  // Root 0 makes a second call do nothing. It also marks the bucket as inline, which spill relies
  // on when it calls write straight after.
  bucket_.root = 0;
}

void Bucket::rebalance() {
  // Works on a copy because rebalancing a node can remove entries from nodes_, which would upset a
  // loop over the map itself.
  std::vector<node*> snapshot;
  snapshot.reserve(nodes_.size());
  for (auto& [id, n] : nodes_) snapshot.push_back(n);
  for (node* n : snapshot) {
    // A node merged away by an earlier step has left the map.
    auto it = nodes_.find(n->pgid);
    // Comparing the pointer as well as the id catches an entry that now belongs to a different
    // node.
    if (it == nodes_.end() || it->second != n) continue;
    n->rebalance();
  }
  for (auto& [name, child] : buckets_) child->rebalance();
}

// A quarter of a page: 1024 bytes with 4096-byte pages.
size_t Bucket::maxInlineBucketSize() const { return static_cast<size_t>(tx_->db_->pageSize_) / 4; }

// True for a bucket whose root node is a leaf, holds no nested buckets and fits the size limit
// with its page header and elements. Without a root node nothing was loaded for change, and the
// bucket stays as stored.
bool Bucket::inlineable() const {
  const node* n = rootNode_;
  if (n == nullptr || !n->isLeaf) return false;
  size_t sz = common::kPageHeaderSize;
  for (const auto& in : n->inodes) {
    sz += common::kElementSize + in.key.size() + in.value.size();
    if ((in.flags & common::kBucketLeafFlag) != 0) return false;
    if (sz > maxInlineBucketSize()) return false;
  }
  return true;
}

// Lays out the inline form that openBucket reads: the bucket header, then the root leaf as a page
// image. It needs a root node, which inlineable has checked, and a root id already set to 0.
std::string_view Bucket::write() {
  size_t n = common::kBucketHeaderSize + rootNode_->size();
  uint8_t* value = tx_->alloc(n);
  std::memset(value, 0, n);
  bucket_.StoreTo(value);
  rootNode_->write(Page(value + common::kBucketHeaderSize, n - common::kBucketHeaderSize));
  return std::string_view(reinterpret_cast<const char*>(value), n);
}

// Writes changed nodes to pages, from the innermost buckets outward. A child's new root id is
// known only after its own spill, and putting its header changes this bucket's nodes, so this
// bucket's root is spilled last.
Error Bucket::spill() {
  for (auto& [name, child] : buckets_) {
    std::string_view value;
    if (child->inlineable()) {
      // Gives up the pages the bucket held so far and sets its root to 0 before write stores the
      // header.
      child->free();
      value = child->write();
    } else {
      QUARN_RETURN_IF_ERROR(child->spill());
      uint8_t* header = tx_->alloc(common::kBucketHeaderSize);
      child->bucket_.StoreTo(header);
      value = std::string_view(reinterpret_cast<const char*>(header), common::kBucketHeaderSize);
    }
    // A child opened just for reading has no root node, so the header already in this bucket
    // remains valid.
    if (child->rootNode_ == nullptr) continue;
    tarrow::Cursor c = Cursor();
    auto kv = c.seek(name);
    // The entry must exist already, since spill replaces headers and does not create buckets.
    if (!kv.found || kv.key != name) Panicf("misplaced bucket header: %x -> %x", name, kv.key);
    if ((kv.flags & common::kBucketLeafFlag) == 0) Panicf("unexpected bucket header flag: %x", kv.flags);
    std::string_view k = tx_->keep(name);
    c.node()->put(k, k, value, 0, common::kBucketLeafFlag);
  }
  if (rootNode_ == nullptr) return Error();
  QUARN_RETURN_IF_ERROR(rootNode_->spill());
  // Spilling can split the root and put a new node above it, so the topmost node is looked up
  // again.
  rootNode_ = rootNode_->root();
  // Page ids in use lie below the transaction's high water mark; a root at or above it would point
  // outside the allocated pages.
  if (rootNode_->pgid >= tx_->meta_.pgid) {
    Panicf("pgid (%d) above high water mark (%d)", rootNode_->pgid, tx_->meta_.pgid);
  }
  bucket_.root = rootNode_->pgid;
  return Error();
}

// Starts from the topmost node, then covers the opened nested buckets, which keep separate node
// trees.
void Bucket::dereference() {
  if (rootNode_ != nullptr) rootNode_->root()->dereference();
  for (auto& [name, child] : buckets_) child->dereference();
}

}  // namespace quarn::tarrow
