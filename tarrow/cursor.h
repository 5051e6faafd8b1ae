// Cursor walks the entries of one bucket in ascending key order and finds
// keys by B+tree search. It reads pages from the mapping, or the nodes of
// its own write transaction where the transaction has changed a page, so a
// write transaction sees its own changes. Forward only.
//
//   tarrow::Cursor c = bucket->Cursor();
//   for (auto [k, v] = c.Seek(start); k; std::tie(k, v) = c.Next()) ...
//
// A key is absent (std::nullopt) at the end; a value is absent for a
// nested bucket's entry and present (possibly empty) for a plain value.
// Keys and values stay valid until the transaction ends.
#ifndef QUARN_TARROW_CURSOR_H_
#define QUARN_TARROW_CURSOR_H_

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tarrow/internal/common/page.h"

namespace quarn::tarrow {

class Bucket;
class node;

using KeyValue = std::pair<std::optional<std::string_view>, std::optional<std::string_view>>;

class Cursor {
 public:
  // The bucket walked.
  tarrow::Bucket* Bucket() const { return bucket_; }

  KeyValue First();
  KeyValue Next();
  // The first entry whose key is not less than `key`.
  KeyValue Seek(std::string_view key);
  // Deletes the entry at the position (nothing past the end).
  Error Delete();

 private:
  friend class tarrow::Bucket;
  friend class Tx;
  friend class node;
  friend struct Checker;

  struct elemRef {
    common::Page page;
    tarrow::node* node = nullptr;
    int index = 0;
    bool isLeaf() const;
    int count() const;
  };
  struct kv {
    std::string_view key;
    std::string_view value;
    uint32_t flags = 0;
    bool found = false;
  };

  explicit Cursor(tarrow::Bucket* b) : bucket_(b) {}

  kv first();
  kv next();
  kv seek(std::string_view key);
  void goToFirstElementOnTheStack();
  void search(std::string_view key, common::Pgid pgid);
  void searchNode(std::string_view key, tarrow::node* n);
  void searchPage(std::string_view key, const common::Page& p);
  void nsearch(std::string_view key);
  kv keyValue() const;
  tarrow::node* node();
  void push(elemRef ref);
  static KeyValue ToPublic(const kv& r);

  tarrow::Bucket* bucket_;
  std::vector<elemRef> stack_;
};

}  // namespace quarn::tarrow

#endif  // QUARN_TARROW_CURSOR_H_
