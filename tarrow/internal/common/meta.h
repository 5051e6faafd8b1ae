// Meta is the 64-byte record at offset 16 of pages 0 and 1 that names the
// current tree: root bucket, free-list page, high-water mark and the
// transaction that wrote it, protected by an FNV-1a checksum.
#ifndef QUARN_TARROW_INTERNAL_COMMON_META_H_
#define QUARN_TARROW_INTERNAL_COMMON_META_H_

#include <cstdint>

#include "internal/base/error.h"
#include "tarrow/internal/common/page.h"
#include "tarrow/internal/common/types.h"

namespace quarn::tarrow::common {

struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  InBucket root;
  Pgid freelist = 0;
  Pgid pgid = 0;
  Txid txid = 0;
  uint64_t checksum = 0;

  // Loads the record at `p` (any alignment).
  static Meta LoadFrom(const uint8_t* p);
  void StoreTo(uint8_t* p) const;

  // "invalid database", "version mismatch" or "checksum error", in this
  // order of checks; empty when the record is sound.
  Error Validate() const;
  // Checks that a validated record fits a file of `file_size` bytes: page
  // size a power of two from 1024 to 65536, root and free-list page below
  // the high-water mark, high-water mark within the file. "invalid
  // database" otherwise.
  Error ValidateLayout(int64_t file_size) const;
  // FNV-1a 64 over record bytes 0 to 55.
  uint64_t Sum64() const;
  // Writes the record into a meta page image: page id txid % 2, type meta,
  // fresh checksum. Fatal when root or free list lie at or above pgid.
  void Write(Page page);
};

}  // namespace quarn::tarrow::common

#endif  // QUARN_TARROW_INTERNAL_COMMON_META_H_
