// Bucket is a named collection of key/value pairs stored as one B+tree,
// ordered by unsigned byte-wise key order. Buckets nest: an entry may hold
// a nested bucket, stored as a pointer to its own root page or, when it is
// small and has no buckets of its own, inline in the entry's value.
//
// A bucket belongs to one transaction (which owns it) and is invalid after
// that transaction ends. Values handed out stay valid and unmoved until
// then; in a read transaction they lie in the read-only mapping. Put copies
// both key and value. A damaged page met by a lookup stops the
// transaction: the lookup reports nothing and Tx::Err() tells why.
#ifndef QUARN_TARROW_BUCKET_H_
#define QUARN_TARROW_BUCKET_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "tarrow/cursor.h"
#include "tarrow/internal/common/page.h"

namespace quarn::tarrow {

class Tx;
class node;

class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // A new cursor on this bucket.
  tarrow::Cursor Cursor();
  bool Writable() const;
  Tx* tx() const { return tx_; }
  // Root page (0 for an inline bucket) and sequence.
  common::InBucket Header() const { return bucket_; }
  // "<pgid=%d,seq=%d>".
  std::string String() const { return bucket_.String(); }

  // The nested bucket `name`, or null when there is none.
  Bucket* NestedBucket(std::string_view name);
  Result<Bucket*> CreateBucket(std::string_view name);
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Deletes the nested bucket and everything in it.
  Error DeleteBucket(std::string_view name);

  // The value of `key`; nullopt when absent or a nested bucket.
  std::optional<std::string_view> Get(std::string_view key);
  Error Put(std::string_view key, std::string_view value);
  // No error when the key is absent.
  Error Delete(std::string_view key);

  // Calls fn for every entry in key order (value nullopt for a nested
  // bucket); the first error ends the walk and is returned.
  Error ForEach(const std::function<Error(std::string_view key, std::optional<std::string_view> value)>& fn);
  // Calls fn with the name of every nested bucket, in key order.
  Error ForEachBucket(const std::function<Error(std::string_view name)>& fn);

  // How full split pages are made.
  double FillPercent = 0.5;

 private:
  friend class Tx;
  friend class tarrow::Cursor;
  friend class node;
  friend class DB;
  friend struct Checker;

  explicit Bucket(Tx* tx);

  // Error-returning bodies; the public forms catch fatal errors.
  Result<Bucket*> createBucket(std::string_view name, bool if_not_exists);
  // createBucket behind the transaction's guard, logged as the public
  // calls log it.
  Result<Bucket*> guardedCreateBucket(std::string_view name, bool if_not_exists);
  // Logs how `what` ("Putting key") of `name` ended: an error, or debug
  // line on success.
  void logOutcome(std::string_view what, std::string_view name, const Error& err) const;
  Error deleteBucket(std::string_view name, int depth);
  Bucket* bucket(std::string_view name);
  Bucket* openBucket(std::string_view value);
  // The entry with exactly `key`, found by descending the pages directly:
  // read transactions have no nodes and need no cursor path.
  bool lookupInPages(std::string_view key, uint32_t* flags, std::string_view* value);
  node* getNode(common::Pgid pgid, node* parent);
  // Exactly one of the page and node is set.
  std::pair<common::Page, node*> pageNode(common::Pgid id);
  void forEachPageNode(const std::function<void(const common::Page*, node*, int)>& fn);
  void forEachPageNodeRec(common::Pgid pgid, int depth,
                          const std::function<void(const common::Page*, node*, int)>& fn);
  void free();
  void rebalance();
  Error spill();
  bool inlineable() const;
  size_t maxInlineBucketSize() const;
  std::string_view write();
  void dereference();
  Error checkWritable() const;

  common::InBucket bucket_;
  Tx* tx_;
  bool writable_;
  std::unordered_map<std::string, Bucket*> buckets_;
  common::Page page_;  // the inline page image, when inline
  node* rootNode_ = nullptr;
  std::unordered_map<common::Pgid, node*> nodes_;
};

}  // namespace quarn::tarrow

#endif  // QUARN_TARROW_BUCKET_H_
