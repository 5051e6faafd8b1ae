// Identifiers and fixed sizes of the tarrow file format, shared by every
// layer of the store.
#ifndef QUARN_TARROW_INTERNAL_COMMON_TYPES_H_
#define QUARN_TARROW_INTERNAL_COMMON_TYPES_H_

#include <cstdint>
#include <vector>

namespace quarn::tarrow::common {

// Page number: page n occupies bytes [n * pageSize, (n + 1) * pageSize).
using Pgid = uint64_t;
// Transaction number.
using Txid = uint64_t;
// A list of page numbers, ascending where it matters.
using Pgids = std::vector<Pgid>;

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;

// Page types; a page has exactly one.
inline constexpr uint16_t kBranchPageFlag = 0x01;
inline constexpr uint16_t kLeafPageFlag = 0x02;
inline constexpr uint16_t kMetaPageFlag = 0x04;
inline constexpr uint16_t kFreelistPageFlag = 0x10;

// Leaf element flag of a nested bucket entry.
inline constexpr uint32_t kBucketLeafFlag = 0x01;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;  // branch and leaf elements alike
inline constexpr size_t kMetaOffset = 16;   // meta record within its page
inline constexpr size_t kMetaSize = 64;
inline constexpr size_t kBucketHeaderSize = 16;

// Most elements one page may hold.
inline constexpr size_t kMaxElements = 0xFFFE;
// Free-list page count escape: the real count follows the header.
inline constexpr uint16_t kFreelistCountEscape = 0xFFFF;
// A key or value must end within this distance of its element.
inline constexpr uint64_t kMaxElementWindow = 0x7FFFFFFF;

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 0x7FFFFFFE;

// The meta record's free-list page when none is stored.
inline constexpr Pgid kPgidNoFreelist = 0xFFFFFFFFFFFFFFFFull;

// Page sizes a file may carry.
inline constexpr uint32_t kMinPageSize = 1024;
inline constexpr uint32_t kMaxPageSize = 65536;

// Deepest tree or bucket nesting the store follows; a deeper walk means a
// cycle or a hostile file.
inline constexpr int kMaxDepth = 64;

}  // namespace quarn::tarrow::common

#endif  // QUARN_TARROW_INTERNAL_COMMON_TYPES_H_
