/*
 * Converts the meta record between struct and bytes, and checks it in two stages. Validate settles
 * whether the record is intact; ValidateLayout then tests its page numbers against the real file.
 * Write refuses bad page numbers, then seals and stores the record.
 */
#include "tarrow/internal/common/meta.h"

#include <cstring>

#include "tarrow/internal/common/errors.h"
#include "tarrow/internal/common/fatal.h"

namespace quarn::tarrow::common {

// The offsets must match StoreTo, because Sum64 hashes StoreTo's output.
Meta Meta::LoadFrom(const uint8_t* p) {
  Meta m;
  m.magic = Load<uint32_t>(p);
  m.version = Load<uint32_t>(p + 4);
  m.pageSize = Load<uint32_t>(p + 8);
  m.flags = Load<uint32_t>(p + 12);
  m.root = InBucket::LoadFrom(p + 16);
  m.freelist = Load<uint64_t>(p + 32);
  m.pgid = Load<uint64_t>(p + 40);
  m.txid = Load<uint64_t>(p + 48);
  m.checksum = Load<uint64_t>(p + 56);
  return m;
}

void Meta::StoreTo(uint8_t* p) const {
  Store<uint32_t>(p, magic);
  Store<uint32_t>(p + 4, version);
  Store<uint32_t>(p + 8, pageSize);
  Store<uint32_t>(p + 12, flags);
  root.StoreTo(p + 16);
  Store<uint64_t>(p + 32, freelist);
  Store<uint64_t>(p + 40, pgid);
  Store<uint64_t>(p + 48, txid);
  Store<uint64_t>(p + 56, checksum);
}

uint64_t Meta::Sum64() const {
  uint8_t buf[kMetaSize];
  StoreTo(buf);
  uint64_t h = 0xcbf29ce484222325ull;
  // Stops at byte 56, where the checksum itself begins, so a stale checksum doesn't affect the
  // result.
  for (size_t i = 0; i < 56; i++) {
    h ^= buf[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

Error Meta::Validate() const {
  if (magic != kMagic) return kErrInvalid;
  if (version != kVersion) return kErrVersionMismatch;
  if (checksum != Sum64()) return kErrChecksum;
  return Error();
}

Error Meta::ValidateLayout(int64_t file_size) const {
  bool pow2 = pageSize != 0 && (pageSize & (pageSize - 1)) == 0;
  if (!pow2 || pageSize < kMinPageSize || pageSize > kMaxPageSize) return kErrInvalid;
  // Pages 0 and 1 hold metas, so the root needs page 2 or higher and pgid must be at least 3.
  if (pgid < 3 || root.root < 2 || root.root >= pgid) return kErrInvalid;
  if (freelist != kPgidNoFreelist && (freelist < 2 || freelist >= pgid)) return kErrInvalid;
  // Overflow-safe: pgid * pageSize <= file_size.
  if (file_size < 0 || pgid > static_cast<uint64_t>(file_size) / pageSize) return kErrInvalid;
  return Error();
}

void Meta::Write(Page page) {
  if (root.root >= pgid) Panicf("root bucket pgid (%d) above high water mark (%d)", root.root, pgid);
  if (freelist >= pgid && freelist != kPgidNoFreelist) {
    Panicf("freelist pgid (%d) above high water mark (%d)", freelist, pgid);
  }
  // Consecutive txids alternate pages, so txid 5 goes to page 1 and leaves txid 4's record on page
  // 0 intact.
  page.set_id(txid % 2);
  page.set_flags(kMetaPageFlag);
  // Must follow every field change and precede StoreTo; it also updates this object's own
  // checksum.
  checksum = Sum64();
  StoreTo(page.data() + kMetaOffset);
}

}  // namespace quarn::tarrow::common
