/*
 * Exercises the page view on hand-built byte buffers: naming, the write and read round trip,
 * free-list counts and the fatal paths. Most cases set the header fields first, since the writer
 * and readers depend on them, then write elements and read them back or damage single fields.
 * Failures are expected as FatalError, in some cases with the exact message.
 */
#include "tarrow/internal/common/page.h"

#include <gtest/gtest.h>

#include <vector>

#include "tarrow/internal/common/fatal.h"

namespace quarn::tarrow::common {
namespace {

TEST(PageTest, TypeNamesAndText) {
  std::vector<uint8_t> buf(64);
  Page p(buf.data(), buf.size());
  p.set_id(7);
  p.set_count(2);
  p.set_overflow(1);
  struct {
    uint16_t flags;
    const char* name;
  } cases[] = {{0x01, "branch"}, {0x02, "leaf"}, {0x04, "meta"}, {0x10, "freelist"}, {0x03, "unknown<03>"}};
  for (const auto& c : cases) {
    // Flags are compared whole, so 0x03, the branch and leaf bits together, counts as neither
    // type.
    p.set_flags(c.flags);
    EXPECT_EQ(p.Typ(), c.name);
  }
  p.set_flags(0x02);
  EXPECT_EQ(p.String(), "ID: 7, Type: leaf, count: 2, overflow: 1");
  EXPECT_EQ((InBucket{5, 9}).String(), "<pgid=5,seq=9>");
}

TEST(PageTest, LeafPositionsAreRelativeToTheElement) {
  std::vector<uint8_t> buf(4096);
  Page p(buf.data(), buf.size());
  p.set_flags(kLeafPageFlag);
  p.set_count(2);
  Inodes in = {{0, 0, "a", ""}, {0, 0, "b", ""}};
  EXPECT_EQ(WriteInodeToPage(in, p), 16u + 32 + 2);
  // Data starts at 16 + 2 * 16 = 48. Element 0 sits at 16, so "a" is 48 - 16 = 32 away; element 1
  // sits at 32 and "b" at 49, giving 17.
  EXPECT_EQ(Load<uint32_t>(buf.data() + 16 + 4), 32u);
  EXPECT_EQ(Load<uint32_t>(buf.data() + 32 + 4), 17u);
  Inodes back = ReadInodeFromPage(p);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].key, "b");
}

TEST(PageTest, ElementsAreReadFromAnyAlignment) {
  std::vector<uint8_t> buf(4096 + 3);
  // An odd start would break any access that assumed aligned fields.
  Page p(buf.data() + 3, 4096);  // as an inline bucket inside a leaf value
  p.set_flags(kLeafPageFlag);
  p.set_count(1);
  WriteInodeToPage({{kBucketLeafFlag, 0, "key", "value"}}, p);
  uint32_t flags;
  std::string_view k, v;
  p.LeafElement(0, &flags, &k, &v);
  EXPECT_EQ(flags, kBucketLeafFlag);
  EXPECT_EQ(k, "key");
  EXPECT_EQ(v, "value");
}

TEST(PageTest, DamagedElementsAreFatalNotOutOfBoundsReads) {
  std::vector<uint8_t> buf(4096);
  // The view covers 64 bytes of a larger buffer, so the checks have to go by the view's size, not
  // by the allocation.
  Page p(buf.data(), 64);
  p.set_flags(kLeafPageFlag);
  p.set_count(1);
  WriteInodeToPage({{0, 0, "k", "v"}}, p);
  Store<uint32_t>(buf.data() + 16 + 12, 1000);  // value runs past the image
  EXPECT_THROW(ReadInodeFromPage(p), FatalError);
  p.set_count(100);  // more elements than the image holds
  // Element 50 is below the count of 100, but its header would end at 16 + 51 * 16 = 832, beyond
  // the 64 bytes.
  EXPECT_THROW(p.LeafKey(50), FatalError);
  // Zero sizes pass the bounds checks, so this reaches the separate empty-key assertion.
  Store<uint32_t>(buf.data() + 16 + 8, 0);  // empty key
  Store<uint32_t>(buf.data() + 16 + 12, 0);
  p.set_count(1);
  try {
    ReadInodeFromPage(p);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "assertion failed: read: zero-length inode key");
  }
}

TEST(PageTest, BranchPointingAtItselfIsRefused) {
  std::vector<uint8_t> buf(4096);
  Page p(buf.data(), buf.size());
  p.set_id(9);
  p.set_flags(kBranchPageFlag);
  EXPECT_THROW(WriteInodeToPage({{0, 9, "k", ""}}, p), FatalError);
}

TEST(PageTest, FastCheckNamesIdAndType) {
  std::vector<uint8_t> buf(4096);
  Page p(buf.data(), buf.size());
  p.set_id(3);
  p.set_flags(kLeafPageFlag);
  EXPECT_NO_THROW(p.FastCheck(3));
  try {
    p.FastCheck(4);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "assertion failed: Page expected to be: 4, but self identifies as 3");
  }
  // The id matches now, which leaves the type as the only reason to fail.
  p.set_flags(0x20);
  try {
    p.FastCheck(3);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "assertion failed: page 3: has unexpected type/flags: 20");
  }
}

TEST(PageTest, FreelistCountEscape) {
  // 65534 is the largest count stored in the header itself and 65535 the first that needs the
  // extra word.
  for (size_t n : {size_t{0}, size_t{65534}, size_t{65535}}) {
    size_t bytes = 16 + 8 * (n >= 0xFFFF ? n + 1 : n);
    std::vector<uint8_t> buf(bytes);
    Page p(buf.data(), buf.size());
    p.set_flags(kFreelistPageFlag);
    size_t off = 16;
    if (n >= 0xFFFF) {
      p.set_count(0xFFFF);
      Store<uint64_t>(buf.data() + 16, n);
      off = 24;
    } else {
      p.set_count(static_cast<uint16_t>(n));
    }
    // Ids run from 2 to n + 1, so a wrong start index would show in the last id.
    for (size_t i = 0; i < n; i++) Store<uint64_t>(buf.data() + off + 8 * i, i + 2);
    auto [idx, count] = p.FreelistPageCount();
    EXPECT_EQ(idx, n >= 0xFFFF ? 1u : 0u);
    EXPECT_EQ(count, n);
    Pgids ids = p.FreelistPageIds();
    ASSERT_EQ(ids.size(), n);
    if (n > 0) {
      EXPECT_EQ(ids.back(), n + 1);
    }
  }
  // A count that the image cannot hold is refused.
  std::vector<uint8_t> buf(64);
  Page p(buf.data(), buf.size());
  p.set_flags(kFreelistPageFlag);
  // Only (64 - 16) / 8 = 6 ids fit here.
  p.set_count(100);
  EXPECT_THROW(p.FreelistPageIds(), FatalError);
  p.set_flags(kLeafPageFlag);
  EXPECT_THROW(p.FreelistPageCount(), FatalError);
}

}  // namespace
}  // namespace quarn::tarrow::common
