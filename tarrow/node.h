// node is the in-memory, editable copy of one branch or leaf page of a
// write transaction. The first change to a page reads it into a node; at
// commit nodes are rebalanced (underfull ones merged or removed, a root
// branch with one child collapsed) and spilled (split to fit pages, written
// to fresh pages, old pages freed as pending).
#ifndef QUARN_TARROW_NODE_H_
#define QUARN_TARROW_NODE_H_

#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tarrow/internal/common/page.h"

namespace quarn::tarrow {

class Bucket;

class node {
 public:
  explicit node(Bucket* b) : bucket(b) {}

  node* root();
  int minKeys() const { return isLeaf ? 1 : 2; }
  size_t size() const;
  bool sizeLessThan(size_t v) const;
  size_t numChildren() const { return inodes.size(); }
  node* childAt(size_t index);
  size_t childIndex(const node* child) const;
  node* nextSibling();
  node* prevSibling();
  void put(std::string_view oldKey, std::string_view newKey, std::string_view value, common::Pgid pgid,
           uint32_t flags);
  void del(std::string_view key);
  void read(const common::Page& p);
  void write(common::Page p) const;
  std::vector<node*> split(size_t pageSize);
  std::pair<node*, node*> splitTwo(size_t pageSize);
  std::pair<size_t, size_t> splitIndex(size_t threshold) const;
  // splitIndex over all[begin:].
  static size_t splitIndexOf(const common::Inodes& all, size_t begin, size_t threshold);
  Error spill();
  void rebalance();
  void removeChild(node* target);
  void dereference();
  void free();

  Bucket* bucket;
  bool isLeaf = false;
  bool unbalanced = false;
  bool spilled = false;
  std::string_view key;  // empty: none
  common::Pgid pgid = 0;
  node* parent = nullptr;
  std::vector<node*> children;
  common::Inodes inodes;
};

}  // namespace quarn::tarrow

#endif  // QUARN_TARROW_NODE_H_
