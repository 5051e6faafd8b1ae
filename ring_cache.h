// RingCache keeps decoded key rings, so that the cryptographic reads of a
// busy key do not decrypt its enclave key and its ring for every command.
//
// An entry is dropped by the commit that touches it: the database calls
// Observe after every commit (DBOptions::AfterCommit), which drops the ring
// that a key change names, or every ring of an enclave that is created or
// deleted, or everything for a change it cannot read. A ring read while a
// commit lands is not kept, so an entry never outlives the state it was
// read from. Rings hold their key material in wiped buffers.
//
// Safe for concurrent use; a lookup takes one shard's lock shared.
#ifndef QUARN_RING_CACHE_H_
#define QUARN_RING_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "key/key_version.h"

namespace quarn::db {
class DB;
struct Commit;
}  // namespace quarn::db

namespace quarn {

class RingCache {
 public:
  using Ring = std::shared_ptr<const key::SecretKeyRing>;

  // At most this many rings, and key versions in all, per shard; a full
  // shard starts over empty, and a ring larger than a shard is not kept
  // (a ring may hold 10000 versions: the versions bound the memory).
  static constexpr size_t kMaxPerShard = 1024;
  static constexpr size_t kMaxVersionsPerShard = 4096;

  RingCache() = default;
  RingCache(const RingCache&) = delete;
  RingCache& operator=(const RingCache&) = delete;

  // The ring `name` of `enclave`: cached, or read from `db` and cached.
  Result<Ring> Get(const db::DB& db, std::string_view enclave, std::string_view name);

  // Drops what `commit` touched.
  void Observe(const db::Commit& commit);
  // Drops everything (a database replaced by a restore). It sweeps one
  // shard at a time, as the drop of an enclave does: a lookup meanwhile may
  // still find a ring in a shard not yet swept, as it may between a commit
  // and its Observe (the server's readers hold the state's read lock, which
  // both exclude); once it returns none is left.
  void Clear();

  // The number of rings read from the database so far (for tests).
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kShards = 64;

  struct Shard {
    SharedMutex mu;
    std::unordered_map<std::string, Ring> rings GUARDED_BY(mu);
    size_t versions GUARDED_BY(mu) = 0;
  };

  static std::string cacheKey(std::string_view enclave, std::string_view name);
  Shard& shardOf(std::string_view key);
  void drop(std::string_view enclave, std::string_view name);
  void dropEnclave(std::string_view enclave);

  Shard shards_[kShards];
  // Raised by every drop (under the lock of the shard it touches, or
  // before a sweep of every shard begins), so that a ring read before a
  // drop is not stored after it.
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace quarn

#endif  // QUARN_RING_CACHE_H_
