/*
 * Tests the meta record's validation, checksum coverage, writing and layout limits. Each test
 * starts from the sound record built by Sample and changes a field or a stored byte, so a failure
 * points at that change. The records live in plain memory buffers, and no file is opened.
 */
#include "tarrow/internal/common/meta.h"

#include <gtest/gtest.h>

#include <vector>

#include "tarrow/internal/common/errors.h"
#include "tarrow/internal/common/fatal.h"

namespace quarn::tarrow::common {
namespace {

// A compact four-page layout: metas on pages 0 and 1, free list on 2, root on 3, so pgid is 4. The
// checksum is set last because it covers the other fields.
Meta Sample() {
  Meta m;
  m.magic = kMagic;
  m.version = kVersion;
  m.pageSize = 4096;
  m.root = InBucket{3, 0};
  m.freelist = 2;
  m.pgid = 4;
  m.txid = 1;
  m.checksum = m.Sum64();
  return m;
}

TEST(MetaTest, ValidateReportsTheFirstFailureInOrder) {
  Meta m = Sample();
  EXPECT_FALSE(m.Validate());

  Meta bad_magic = m;
  bad_magic.magic = 1;
  bad_magic.version = 7;  // also wrong, and so is the checksum now
  EXPECT_TRUE(Is(bad_magic.Validate(), kErrInvalid));

  // The checksum is stale here too, which shows that the version is compared first.
  Meta bad_version = m;
  bad_version.version = 3;
  EXPECT_TRUE(Is(bad_version.Validate(), kErrVersionMismatch));
}

TEST(MetaTest, EveryRecordByteAfterVersionIsCoveredByTheChecksum) {
  Meta m = Sample();
  uint8_t page[4096] = {};
  m.StoreTo(page + kMetaOffset);
  // Starts at 8 because a flipped bit in magic or version would be reported as a different error
  // before the checksum is compared.
  for (size_t off = 8; off < 56; off++) {
    uint8_t copy[4096];
    std::memcpy(copy, page, sizeof copy);
    copy[kMetaOffset + off] ^= 0x01;
    EXPECT_TRUE(Is(Meta::LoadFrom(copy + kMetaOffset).Validate(), kErrChecksum)) << "byte " << off;
  }
  // Bytes after the record, inside the page, are not covered.
  page[kMetaOffset + kMetaSize + 3] = 0xFF;
  EXPECT_FALSE(Meta::LoadFrom(page + kMetaOffset).Validate());
}

TEST(MetaTest, WritePlacesOddTxidsInPageOneAndAcceptsNoFreelist) {
  Meta m = Sample();
  // Changing txid and freelist leaves Sample's checksum outdated, so the later Validate succeeds
  // only because Write computes a new one.
  m.txid = 5;
  m.freelist = kPgidNoFreelist;
  std::vector<uint8_t> buf(4096);
  Page p(buf.data(), buf.size());
  m.Write(p);
  EXPECT_EQ(p.id(), 1u);
  EXPECT_EQ(p.flags(), kMetaPageFlag);
  Meta back = Meta::LoadFrom(buf.data() + kMetaOffset);
  EXPECT_FALSE(back.Validate());
  EXPECT_EQ(back.txid, 5u);
}

TEST(MetaTest, WriteRefusesPagesAtOrAboveTheHighWaterMark) {
  std::vector<uint8_t> buf(4096);
  Meta root = Sample();
  // Equal to pgid, the lowest value that must be refused: valid pages run from 0 to pgid - 1.
  root.root.root = 4;
  EXPECT_THROW(root.Write(Page(buf.data(), buf.size())), FatalError);
  Meta fl = Sample();
  fl.freelist = 9;
  try {
    fl.Write(Page(buf.data(), buf.size()));
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "freelist pgid (9) above high water mark (4)");
  }
}

// The usual file size, 1 << 20, holds 256 pages of 4096 bytes, so those cases aren't rejected
// merely for a short file. For the largest pgid, multiplying by the page size would wrap around,
// while the division compares it with 256.
TEST(MetaTest, ValidateLayoutRejectsHostileRecords) {
  struct Case {
    const char* name;
    void (*change)(Meta&);
    int64_t file_size;
  } cases[] = {
      {"page size not a power of two", [](Meta& m) { m.pageSize = 3000; }, 1 << 20},
      {"page size too small", [](Meta& m) { m.pageSize = 512; }, 1 << 20},
      {"page size too large", [](Meta& m) { m.pageSize = 131072; }, 1 << 20},
      {"root at high-water mark", [](Meta& m) { m.root.root = 4; }, 1 << 20},
      {"root on a meta page", [](Meta& m) { m.root.root = 1; }, 1 << 20},
      {"free list beyond high-water mark", [](Meta& m) { m.freelist = 100; }, 1 << 20},
      {"high-water mark beyond the file", [](Meta& m) { m.pgid = 1000; }, 16384},
      {"high-water mark overflows", [](Meta& m) { m.pgid = ~uint64_t{0}; }, 1 << 20},
  };
  // The exact fit passes: 16384 / 4096 = 4, equal to pgid.
  EXPECT_FALSE(Sample().ValidateLayout(16384));
  for (const auto& c : cases) {
    Meta m = Sample();
    c.change(m);
    EXPECT_TRUE(Is(m.ValidateLayout(c.file_size), kErrInvalid)) << c.name;
  }
}

}  // namespace
}  // namespace quarn::tarrow::common
