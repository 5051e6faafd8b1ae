/*
 * Turns page images into inode lists and back, decodes free-list pages, and holds the fatal paths
 * that the inline accessors branch to. Reading takes the count and flags from the page header and
 * sends each element through the bounds-checked accessors. Writing lays the element array down
 * first and packs keys and values behind it. Both directions choose the element layout from the
 * flags, so these must be set beforehand; the count is left to the caller. Decoded keys and values
 * still point into the page, whose bytes must outlive the inodes.
 */
#include "tarrow/internal/common/page.h"

#include "internal/base/format.h"
#include "tarrow/internal/common/fatal.h"

namespace quarn::tarrow::common {

std::string Page::Typ() const {
  switch (flags()) {
    case kBranchPageFlag: return "branch";
    case kLeafPageFlag: return "leaf";
    case kMetaPageFlag: return "meta";
    case kFreelistPageFlag: return "freelist";
    default: return Format("unknown<%02x>", flags());
  }
}

std::string Page::String() const {
  return Format("ID: %d, Type: %s, count: %d, overflow: %d", id(), Typ(), count(), overflow());
}

// Repeats the id test to pick the message: the second one is reached only when the id matched and
// the type did not.
void Page::FastCheckFailed(Pgid expected) const {
  if (id() != expected) AssertFailed("Page expected to be: %v, but self identifies as %v", expected, id());
  AssertFailed("page %v: has unexpected type/flags: %x", id(), flags());
}

void Page::ElementOutOfBounds(size_t i) const {
  Panicf("invalid database: page %d: element %d of %d lies outside the page image of %d bytes", id(), i, count(),
         size_);
}

void Page::DataOutOfBounds(size_t i) const {
  Panicf("invalid database: page %d: data of element %d lies outside the page image of %d bytes", id(), i,
         size_);
}

std::pair<size_t, size_t> Page::FreelistPageCount() const {
  if (!IsFreelist()) AssertFailed("can't get freelist page count from a non-freelist page: %2x", flags());
  size_t idx = 0;
  uint64_t n = count();
  // A 16-bit count cannot express 65535 ids or more, so the escape value moves the real count into
  // the first 8-byte word and the ids start at word 1.
  if (n == kFreelistCountEscape) {
    if (size_ < kPageHeaderSize + 8) Panicf("invalid database: freelist page %d is truncated", id());
    idx = 1;
    n = Load<uint64_t>(data_ + kPageHeaderSize);
    if (n > 0x7FFFFFFFFFFFFFFFull) Panicf("leading element count %d overflows int", n);
  }
  // A count that the image cannot hold is a damaged page.
  if (n > (size_ - kPageHeaderSize) / 8 - idx) {
    // A 64-byte image has room for (64 - 16) / 8 = 6 ids, or 5 after an escaped count. Dividing
    // the size avoids an overflow that multiplying n could cause.
    Panicf("invalid database: freelist page %d holds %d ids in %d bytes", id(), n, size_);
  }
  return {idx, static_cast<size_t>(n)};
}

Pgids Page::FreelistPageIds() const {
  if (!IsFreelist()) AssertFailed("can't get freelist page IDs from a non-freelist page: %2x", flags());
  auto [idx, n] = FreelistPageCount();
  Pgids ids(n);
  if (n > 0) std::memcpy(ids.data(), data_ + kPageHeaderSize + 8 * idx, 8 * n);
  return ids;
}

Inodes ReadInodeFromPage(const Page& page) {
  Inodes inodes(page.count());
  bool leaf = page.IsLeaf();
  for (size_t i = 0; i < inodes.size(); i++) {
    Inode& in = inodes[i];
    if (leaf) {
      page.LeafElement(i, &in.flags, &in.key, &in.value);
    } else {
      page.BranchElement(i, &in.key, &in.pgid);
    }
    if (in.key.empty()) AssertFailed("read: zero-length inode key");
  }
  return inodes;
}

size_t InodesSize(const Inodes& inodes) {
  size_t n = kPageHeaderSize;
  for (const Inode& in : inodes) n += kElementSize + in.key.size() + in.value.size();
  return n;
}

size_t WriteInodeToPage(const Inodes& inodes, Page page) {
  uint8_t* base = page.data();
  bool leaf = page.IsLeaf();
  size_t off = kPageHeaderSize + kElementSize * inodes.size();
  for (size_t i = 0; i < inodes.size(); i++) {
    const Inode& in = inodes[i];
    if (in.key.empty()) AssertFailed("write: zero-length inode key");
    size_t elem = kPageHeaderSize + kElementSize * i;
    uint8_t* e = base + elem;
    // Positions count from the element's own start, not the page's, which is how the accessors
    // resolve them.
    uint64_t pos = off - elem;
    // A reader takes nothing that ends further than this from its element.
    if (pos + in.key.size() + (leaf ? in.value.size() : 0) > kMaxElementWindow) {
      Panicf("element %d of page %d would end more than %d bytes after it", i, page.id(), kMaxElementWindow);
    }
    if (leaf) {
      Store<uint32_t>(e, in.flags);
      Store<uint32_t>(e + 4, static_cast<uint32_t>(pos));
      Store<uint32_t>(e + 8, static_cast<uint32_t>(in.key.size()));
      Store<uint32_t>(e + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      // A branch naming itself as child would send a descent round in a circle.
      if (in.pgid == page.id()) AssertFailed("write: circular dependency occurred");
      Store<uint32_t>(e, static_cast<uint32_t>(pos));
      Store<uint32_t>(e + 4, static_cast<uint32_t>(in.key.size()));
      Store<uint64_t>(e + 8, in.pgid);
    }
    // The value must follow its key directly: no position is stored for it, and readers look at
    // pos plus key size.
    std::memcpy(base + off, in.key.data(), in.key.size());
    off += in.key.size();
    if (leaf && !in.value.empty()) {
      std::memcpy(base + off, in.value.data(), in.value.size());
      off += in.value.size();
    }
  }
  return off;
}

std::string InBucket::String() const { return Format("<pgid=%d,seq=%d>", root, sequence); }

}  // namespace quarn::tarrow::common
