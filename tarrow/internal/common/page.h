// Page is a view of one page image of the file: a 16-byte header (id,
// type flags, element count, overflow page count) followed by elements
// and their data. The image may lie in the read-only mapping, in a dirty
// buffer of a write transaction, or inside a leaf value (an inline bucket),
// where it can start at any byte: every field is loaded and stored with
// memcpy, and every element access is checked against the image's size so
// a damaged file cannot make the store read outside it.
#ifndef QUARN_TARROW_INTERNAL_COMMON_PAGE_H_
#define QUARN_TARROW_INTERNAL_COMMON_PAGE_H_

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarrow/internal/common/types.h"

namespace quarn::tarrow::common {

template <typename T>
inline T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
inline void Store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// The decoded form of a branch or leaf element. Keys and values decoded
// from a page refer to the page's bytes.
struct Inode {
  uint32_t flags = 0;
  Pgid pgid = 0;
  std::string_view key;
  std::string_view value;
};
using Inodes = std::vector<Inode>;

class Page {
 public:
  Page() = default;
  // `size` is how many bytes of the image are readable.
  Page(const uint8_t* data, size_t size) : data_(const_cast<uint8_t*>(data)), size_(size) {}

  bool valid() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  Pgid id() const { return Load<uint64_t>(data_); }
  uint16_t flags() const { return Load<uint16_t>(data_ + 8); }
  uint16_t count() const { return Load<uint16_t>(data_ + 10); }
  uint32_t overflow() const { return Load<uint32_t>(data_ + 12); }
  void set_id(Pgid v) { Store<uint64_t>(data_, v); }
  void set_flags(uint16_t v) { Store<uint16_t>(data_ + 8, v); }
  void set_count(uint16_t v) { Store<uint16_t>(data_ + 10, v); }
  void set_overflow(uint32_t v) { Store<uint32_t>(data_ + 12, v); }

  bool IsBranch() const { return flags() == kBranchPageFlag; }
  bool IsLeaf() const { return flags() == kLeafPageFlag; }
  bool IsMeta() const { return flags() == kMetaPageFlag; }
  bool IsFreelist() const { return flags() == kFreelistPageFlag; }

  // "branch", "leaf", "meta", "freelist" or "unknown<%02x>".
  std::string Typ() const;
  // "ID: %d, Type: %s, count: %d, overflow: %d".
  std::string String() const;

  // Checks the stored id against `expected` and the type; fatal otherwise.
  // Inline: every page a lookup descends through passes here.
  void FastCheck(Pgid expected) const {
    uint16_t f = flags();
    if (id() != expected || (f != kBranchPageFlag && f != kLeafPageFlag && f != kMetaPageFlag &&
                             f != kFreelistPageFlag)) [[unlikely]] {
      FastCheckFailed(expected);
    }
  }

  // Leaf element i: flags, key and value, bounds-checked.
  void LeafElement(size_t i, uint32_t* flags, std::string_view* key, std::string_view* value) const {
    CheckElement(i);
    const uint8_t* e = data_ + ElementOffset(i);
    uint32_t pos = Load<uint32_t>(e + 4);
    uint32_t ksize = Load<uint32_t>(e + 8);
    uint32_t vsize = Load<uint32_t>(e + 12);
    CheckData(i, pos, uint64_t{ksize} + vsize);
    const char* k = reinterpret_cast<const char*>(e + pos);
    *flags = Load<uint32_t>(e);
    *key = std::string_view(k, ksize);
    *value = std::string_view(k + ksize, vsize);
  }
  std::string_view LeafKey(size_t i) const {
    CheckElement(i);
    const uint8_t* e = data_ + ElementOffset(i);
    uint32_t pos = Load<uint32_t>(e + 4);
    uint32_t ksize = Load<uint32_t>(e + 8);
    CheckData(i, pos, ksize);
    return std::string_view(reinterpret_cast<const char*>(e + pos), ksize);
  }
  // Branch element i: key and child page, bounds-checked.
  void BranchElement(size_t i, std::string_view* key, Pgid* pgid) const {
    *key = BranchKey(i);
    *pgid = BranchPgid(i);
  }
  std::string_view BranchKey(size_t i) const {
    CheckElement(i);
    const uint8_t* e = data_ + ElementOffset(i);
    uint32_t pos = Load<uint32_t>(e);
    uint32_t ksize = Load<uint32_t>(e + 4);
    CheckData(i, pos, ksize);
    return std::string_view(reinterpret_cast<const char*>(e + pos), ksize);
  }
  Pgid BranchPgid(size_t i) const {
    CheckElement(i);
    return Load<uint64_t>(data_ + ElementOffset(i) + 8);
  }

  // Binary searches of a branch or leaf page, every key read
  // bounds-checked. LeafLowerBound: the first element whose key is not
  // less than `key` (count() when none). BranchIndex: the child a search
  // for `key` follows: the last element whose key is not greater than it,
  // or 0 when all are greater; the page must have elements.
  size_t LeafLowerBound(std::string_view key) const { return LowerBound(key, 4); }
  size_t BranchIndex(std::string_view key) const {
    size_t n = count();
    size_t i = LowerBound(key, 0);
    if (i < n) {
      const uint8_t* e = data_ + ElementOffset(i);
      if (CompareKey(e + Load<uint32_t>(e), Load<uint32_t>(e + 4), key) == 0) return i;
    }
    if (i > 0) i--;
    return i;
  }

  // Free-list page: index of the first id (in 8-byte words after the
  // header) and the number of ids.
  std::pair<size_t, size_t> FreelistPageCount() const;
  // The ids in place (copied out, as they may be unaligned in a buffer).
  Pgids FreelistPageIds() const;

 private:
  void CheckElement(size_t i) const {
    if (i >= count() || ElementOffset(i + 1) > size_) [[unlikely]] ElementOutOfBounds(i);
  }
  size_t ElementOffset(size_t i) const { return kPageHeaderSize + kElementSize * i; }
  void CheckData(size_t i, uint64_t pos, uint64_t len) const {
    uint64_t end = pos + len;
    if (end > kMaxElementWindow || ElementOffset(i) + end > size_) [[unlikely]] DataOutOfBounds(i);
  }
  // Unsigned byte-wise order, a proper prefix first. Eight bytes at a time
  // while they last: keys are short and a call to memcmp per probe costs
  // more than the comparison.
  static int CompareKey(const uint8_t* k, size_t n, std::string_view key) {
    const uint8_t* q = reinterpret_cast<const uint8_t*>(key.data());
    size_t m = n < key.size() ? n : key.size();
    size_t i = 0;
    for (; i + 8 <= m; i += 8) {
      uint64_t a = __builtin_bswap64(Load<uint64_t>(k + i));
      uint64_t b = __builtin_bswap64(Load<uint64_t>(q + i));
      if (a != b) return a < b ? -1 : 1;
    }
    for (; i < m; i++) {
      if (k[i] != q[i]) return k[i] < q[i] ? -1 : 1;
    }
    return n < key.size() ? -1 : (n > key.size() ? 1 : 0);
  }
  // `pos_at`: offset of the pos field in the element (branch 0, leaf 4);
  // the key size follows it.
  size_t LowerBound(std::string_view key, size_t pos_at) const {
    size_t n = count();
    // One check for the whole element array; each probe then checks only
    // where its key lies.
    if (n > 0 && ElementOffset(n) > size_) [[unlikely]] ElementOutOfBounds(n - 1);
    size_t lo = 0, hi = n;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      const uint8_t* e = data_ + ElementOffset(mid);
      uint32_t pos = Load<uint32_t>(e + pos_at);
      uint32_t ksize = Load<uint32_t>(e + pos_at + 4);
      CheckData(mid, pos, ksize);
      if (CompareKey(e + pos, ksize, key) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  [[noreturn]] void FastCheckFailed(Pgid expected) const;
  [[noreturn]] void ElementOutOfBounds(size_t i) const;
  [[noreturn]] void DataOutOfBounds(size_t i) const;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Decodes the page's elements: leaf elements when its flags are exactly
// leaf, branch elements otherwise.
Inodes ReadInodeFromPage(const Page& page);
// Writes the elements and their data from offset 16 of `page` (whose flags
// are set) and returns the bytes used.
size_t WriteInodeToPage(const Inodes& inodes, Page page);
// The image size the elements need: 16 + sum of (16 + key + value).
size_t InodesSize(const Inodes& inodes);

// The bucket header stored in a bucket entry's value and, for the root
// bucket, in the meta record.
struct InBucket {
  Pgid root = 0;
  uint64_t sequence = 0;
  // "<pgid=%d,seq=%d>".
  std::string String() const;
  static InBucket LoadFrom(const uint8_t* p) { return InBucket{Load<uint64_t>(p), Load<uint64_t>(p + 8)}; }
  void StoreTo(uint8_t* p) const {
    Store<uint64_t>(p, root);
    Store<uint64_t>(p + 8, sequence);
  }
};

}  // namespace quarn::tarrow::common

#endif  // QUARN_TARROW_INTERNAL_COMMON_PAGE_H_
