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

#include <algorithm>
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
  // Runs a public move of the cursor: on a closed transaction, a fatal
  // error or a failed allocation the transaction stops and the move finds
  // nothing.
  template <typename F>
  KeyValue guardMove(F&& move);

  // The path, inline for the depths real trees have; a lookup then
  // allocates nothing.
  class Path {
   public:
    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }
    void clear() {
      n_ = 0;
      big_.clear();
    }
    void push_back(const elemRef& r) {
      if (n_ < kInline) {
        small_[n_] = r;
      } else {
        if (n_ == kInline) big_.assign(small_, small_ + kInline);
        big_.push_back(r);
      }
      n_++;
    }
    void resize(size_t n) {  // shrinks only
      if (n_ > kInline && n <= kInline) std::copy(big_.begin(), big_.begin() + static_cast<ptrdiff_t>(n), small_);
      if (n > kInline) big_.resize(n);
      n_ = n;
      if (n_ <= kInline) big_.clear();
    }
    elemRef& operator[](size_t i) { return n_ > kInline ? big_[i] : small_[i]; }
    const elemRef& operator[](size_t i) const { return n_ > kInline ? big_[i] : small_[i]; }
    elemRef& back() { return (*this)[n_ - 1]; }
    const elemRef& back() const { return (*this)[n_ - 1]; }

   private:
    static constexpr size_t kInline = 12;
    elemRef small_[kInline];
    std::vector<elemRef> big_;
    size_t n_ = 0;
  };

  tarrow::Bucket* bucket_;
  Path stack_;
};

}  // namespace quarn::tarrow

#endif  // QUARN_TARROW_CURSOR_H_
