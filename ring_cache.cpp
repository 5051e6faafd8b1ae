#include "ring_cache.h"

#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "internal/db/change.h"
#include "internal/db/commit.h"
#include "internal/db/db.h"
#include "key/binary.h"

namespace quarn {

namespace {

using google::protobuf::internal::WireFormatLite;

// The texts of fields 1 and 2 of an encoded change (enclave and key name
// of the key changes, the enclave name of the enclave changes), read
// without decoding the rest: a key change carries key material, which
// must not land in unwiped copies. False when the bytes do not parse.
bool changeNames(std::string_view change, std::string* first, std::string* second) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(change.data()),
                                            static_cast<int>(change.size()));
  for (;;) {
    uint32_t tag = in.ReadTag();
    if (tag == 0) return in.CurrentPosition() == static_cast<int>(change.size());
    int field = WireFormatLite::GetTagFieldNumber(tag);
    if ((field == 1 || field == 2) &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t len = 0;
      if (!in.ReadVarint32(&len) || !in.ReadString(field == 1 ? first : second, static_cast<int>(len))) {
        return false;
      }
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

}  // namespace

std::string RingCache::cacheKey(std::string_view enclave, std::string_view name) {
  // '/' is in no enclave name, so the join is unambiguous.
  std::string k;
  k.reserve(enclave.size() + 1 + name.size());
  k.append(enclave);
  k.push_back('/');
  k.append(name);
  return k;
}

RingCache::Shard& RingCache::shardOf(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

Result<RingCache::Ring> RingCache::Get(const db::DB& db, std::string_view enclave,
                                       std::string_view name) {
  const std::string k = cacheKey(enclave, name);
  Shard& shard = shardOf(k);
  {
    ReaderLock lock(&shard.mu);
    auto it = shard.rings.find(k);
    if (it != shard.rings.end()) return it->second;
  }

  misses_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t gen = generation_.load(std::memory_order_acquire);
  Result<zorvasrv::kms::SecretKeyRing> stored = db.GetSecretKeyRing(enclave, name);
  if (!stored.ok()) return stored.error();
  auto ring = std::make_shared<key::SecretKeyRing>();
  Error err = ring->UnmarshalPB(&*stored);
  for (auto& [n, v] : *stored->mutable_versions()) key::WipeMessage(&v);
  if (err) return err;

  if (ring->size() > kMaxVersionsPerShard) return Ring(std::move(ring));
  WriterLock lock(&shard.mu);
  if (generation_.load(std::memory_order_acquire) == gen) {
    if (shard.rings.size() >= kMaxPerShard || shard.versions + ring->size() > kMaxVersionsPerShard) {
      shard.rings.clear();
      shard.versions = 0;
    }
    auto [it, added] = shard.rings.try_emplace(k, ring);
    if (added) {
      shard.versions += ring->size();
    } else {
      shard.versions = shard.versions - it->second->size() + ring->size();
      it->second = ring;
    }
  }
  return Ring(std::move(ring));
}

void RingCache::drop(std::string_view enclave, std::string_view name) {
  const std::string k = cacheKey(enclave, name);
  Shard& shard = shardOf(k);
  WriterLock lock(&shard.mu);
  auto it = shard.rings.find(k);
  if (it != shard.rings.end()) {
    shard.versions -= it->second->size();
    shard.rings.erase(it);
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// The sweeps below take one shard's lock at a time. The generation is
// raised before the first: a ring read before the sweep then either lands
// in its shard before the sweep reaches it, and goes, or finds the raised
// generation under the lock once the sweep has passed, and is not stored.
// Once a sweep returns nothing read before it is left.
void RingCache::dropEnclave(std::string_view enclave) {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (Shard& shard : shards_) {
    WriterLock lock(&shard.mu);
    for (auto it = shard.rings.begin(); it != shard.rings.end();) {
      std::string_view k = it->first;
      if (k.size() > enclave.size() && k.starts_with(enclave) && k[enclave.size()] == '/') {
        shard.versions -= it->second->size();
        it = shard.rings.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void RingCache::Clear() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (Shard& shard : shards_) {
    WriterLock lock(&shard.mu);
    shard.rings.clear();
    shard.versions = 0;
  }
}

void RingCache::Observe(const db::Commit& commit) {
  std::string first, second;
  switch (commit.Type) {
    case db::kChangeCreateSecretKey:
    case db::kChangeDeleteSecretKey:
    case db::kChangeCreateSecretKeyRing:
      if (!changeNames(commit.change(), &first, &second)) return Clear();
      return drop(first, second);
    case db::kChangeCreateEnclave:
    case db::kChangeDeleteEnclave:
      if (!changeNames(commit.change(), &first, &second)) return Clear();
      return dropEnclave(first);
    case db::kChangeAddNode:
    case db::kChangeRemoveNode:
    case db::kChangeCreateIdentity:
    case db::kChangeDeleteIdentity:
    case db::kChangeCreatePolicy:
    case db::kChangeDeletePolicy:
    case db::kChangeAssignPolicy:
    case db::kChangeAddHSM:
    case db::kChangeRemoveHSM:
      return;  // no key ring changes
    default:
      return Clear();
  }
}

}  // namespace quarn
