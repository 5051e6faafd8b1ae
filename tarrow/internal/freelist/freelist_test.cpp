/*
 * Checks both free-list variants through the shared Interface, and separately the points where
 * their allocation choices differ. The typical path is to load free pages with Init, allocate some
 * for one transaction, free them under a later one, then release or roll back and compare the free
 * and pending sets. Registered readers decide what a release may hand back. Further cases cover
 * the stored page format, the environment switch for extra checks and the merge helpers.
 */
#include "tarrow/internal/freelist/freelist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "tarrow/internal/common/fatal.h"

namespace quarn::tarrow::freelist {
namespace {

using common::FatalError;

// A page image with the given id and overflow count.
struct PageBuf {
  // Must stay declared above page: members are initialised in declaration order, and page takes
  // its pointer from this buffer.
  std::vector<uint8_t> buf = std::vector<uint8_t>(64);
  Page page;
  PageBuf(Pgid id, uint32_t overflow = 0) : page(buf.data(), buf.size()) {
    page.set_id(id);
    page.set_overflow(overflow);
  }
};

class FreelistTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<Interface> New() { return GetParam() ? NewHashMapFreelist() : NewArrayFreelist(); }
};

TEST(ArrayFreelistTest, AllocatesFirstFit) {
  auto f = NewArrayFreelist();
  f->Init({5, 6, 7, 9, 10});
  EXPECT_EQ(f->Allocate(1, 2), 5u);
  EXPECT_EQ(f->freePageIds(), (Pgids{7, 9, 10}));
  // The remaining 7, 9, 10 hold no run longer than two.
  EXPECT_EQ(f->Allocate(1, 3), 0u);
  EXPECT_EQ(f->Allocate(1, 1), 7u);
  EXPECT_EQ(f->Allocate(1, 0), 0u);
}

TEST(HashMapFreelistTest, PrefersAnExactSpanAndMergesNeighbours) {
  auto f = NewHashMapFreelist();
  f->Init({5, 6, 7, 9, 10});
  // The span 9-10 fits exactly and wins over cutting up 5-7, although 5 is lower; the array
  // variant would return 5.
  EXPECT_EQ(f->Allocate(1, 2), 9u);
  EXPECT_EQ(f->freePageIds(), (Pgids{5, 6, 7}));
  // No span of two is left, so 5-7 is split: its front is handed out and 7 stays free.
  EXPECT_EQ(f->Allocate(1, 2), 5u);
  EXPECT_EQ(f->freePageIds(), (Pgids{7}));

  auto g = NewHashMapFreelist();
  g->Init({5, 6, 7, 9, 10});
  // Page 8 closes the gap, joining the spans on both sides.
  g->mergeSpans({8});
  EXPECT_EQ(g->freePageIds(), (Pgids{5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(g->FreeCount(), 6u);
  EXPECT_EQ(g->Allocate(1, 6), 5u);  // one span now
  EXPECT_THROW(g->Init({4, 3}), FatalError);
}

TEST_P(FreelistTest, FreeMarksOverflowPagesPendingAndRefusesDoubleFrees) {
  auto f = New();
  // An overflow of 2 makes page 12 stand for 12, 13 and 14.
  PageBuf p(12, 2);
  f->Free(100, p.page);
  EXPECT_EQ(f->PendingCount(), 3u);
  EXPECT_EQ(f->pendingPageIds()[100], (Pgids{12, 13, 14}));
  try {
    // Page 13 was freed only as an overflow page of 12, so each covered page has to be tracked on
    // its own.
    f->Free(100, PageBuf(13).page);
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "page 13 already freed");
  }
  EXPECT_THROW(f->Free(100, PageBuf(1).page), FatalError);
  f->ReleasePendingPages();  // no readers: all released
  EXPECT_EQ(f->PendingCount(), 0u);
  EXPECT_EQ(f->freePageIds(), (Pgids{12, 13, 14}));
  EXPECT_THROW(f->Free(101, PageBuf(12).page), FatalError);  // free already
}

TEST_P(FreelistTest, ReleaseHonoursOpenReaders) {
  auto f = New();
  f->Init({});
  // Pages allocated by transactions 3, 6, 8 and 10, then freed by 4, 7 and 12.
  f->Init({20, 21, 22, 23, 24, 25});
  Pgid a3 = f->Allocate(3, 1), a6 = f->Allocate(6, 1), a8 = f->Allocate(8, 1), a10 = f->Allocate(10, 1);
  Pgid b3 = f->Allocate(3, 1), b7 = f->Allocate(7, 1);
  f->Free(4, PageBuf(a3).page);
  f->Free(7, PageBuf(a6).page);
  f->Free(7, PageBuf(b3).page);
  f->Free(12, PageBuf(a10).page);
  f->Free(12, PageBuf(a8).page);
  (void)b7;
  // Readers are registered out of order on purpose: the release must not depend on the order of
  // registration.
  f->AddReadonlyTXID(9);
  f->AddReadonlyTXID(5);
  f->ReleasePendingPages();
  auto pending = f->pendingPageIds();
  EXPECT_EQ(pending.count(4), 0u);              // before every reader: released whole
  EXPECT_EQ(pending[7], (Pgids{b3}));           // allocated by 3, seen by reader 5
  EXPECT_EQ(pending[12], (Pgids{a8}));          // allocated by 8, seen by reader 9
  Pgids free = f->freePageIds();
  // Allocated by 6 and freed by 7, this page was never visible to reader 5 or 9. The same holds
  // for a10, which lived from 10 to 12.
  EXPECT_NE(std::find(free.begin(), free.end(), a6), free.end());
  EXPECT_NE(std::find(free.begin(), free.end(), a10), free.end());

  f->RemoveReadonlyTXID(5);
  f->RemoveReadonlyTXID(9);
  f->ReleasePendingPages();
  EXPECT_EQ(f->PendingCount(), 0u);
}

TEST_P(FreelistTest, RemoveReadonlyTxidRemovesOneEntry) {
  auto f = New();
  f->Init({});
  Pgid p = 0;
  f->Init({30});
  p = f->Allocate(2, 1);
  f->Free(3, PageBuf(p).page);
  f->AddReadonlyTXID(2);
  // Two readers may share a transaction number, so each registration needs its own removal.
  f->AddReadonlyTXID(2);
  f->RemoveReadonlyTXID(2);
  f->ReleasePendingPages();
  EXPECT_EQ(f->PendingCount(), 1u);  // one reader at 2 is still open
  f->RemoveReadonlyTXID(2);
  f->ReleasePendingPages();
  EXPECT_EQ(f->PendingCount(), 0u);
}

TEST_P(FreelistTest, RollbackRestoresAllocations) {
  auto f = New();
  f->Init({40, 41});
  Pgid p = f->Allocate(5, 1);
  f->Rollback(9);  // freed nothing: nothing changes
  f->Free(6, PageBuf(p).page);
  // One page is still free and the other pending; both count.
  EXPECT_EQ(f->Count(), 2u);
  f->Rollback(6);
  EXPECT_EQ(f->PendingCount(), 0u);
  // After the rollback the page is in use again, neither free nor pending. The cast is needed
  // because cached() belongs to shared, not to Interface.
  EXPECT_FALSE(static_cast<shared*>(f.get())->cached(p));
  // The allocation by 5 is known again: freeing it in 6 again works.
  f->Free(6, PageBuf(p).page);
  EXPECT_EQ(f->pendingPageIds()[6], (Pgids{p}));
}

TEST_P(FreelistTest, WriteReadRoundTripWithTheCountEscape) {
  for (size_t n : {size_t{0}, size_t{3}, size_t{65534}, size_t{65535}}) {
    auto f = New();
    Pgids ids;
    // Steps of two leave no neighbouring pages, so nothing can be joined into longer spans.
    for (size_t i = 0; i < n; i++) ids.push_back(2 * i + 2);  // no runs
    f->Init(ids);
    // At 65535 ids the count takes a word of its own: 16 + 8 * 65536 = 524304 bytes.
    size_t want = 16 + 8 * (n >= 65535 ? n + 1 : n);
    EXPECT_EQ(f->EstimatedWritePageSize(), want);
    // The spare 64 bytes show that the reader goes by the stored count, not by the image size.
    std::vector<uint8_t> buf(want + 64);
    Page p(buf.data(), buf.size());
    f->Write(p);
    EXPECT_EQ(p.count(), n >= 65535 ? 0xFFFF : n);
    auto g = New();
    g->Read(p);
    EXPECT_EQ(g->freePageIds(), ids) << n;
  }
}

TEST_P(FreelistTest, ReloadKeepsPendingPagesOut) {
  auto f = New();
  f->Init({50, 51, 52});
  Pgid p = f->Allocate(3, 1);
  f->Free(4, PageBuf(p).page);
  // The stored list names p as free; in memory it is pending.
  auto stored = New();
  stored->Init({50, 51, 52});
  std::vector<uint8_t> buf(128);
  Page page(buf.data(), buf.size());
  stored->Write(page);
  f->Reload(page);
  // Of the three stored ids one is pending in memory and must not become free as well, or it could
  // be handed out too early.
  EXPECT_EQ(f->FreeCount(), 2u);
  EXPECT_EQ(f->PendingCount(), 1u);
}

TEST_P(FreelistTest, VerificationCatchesOverlaps) {
  auto f = New();
  f->Init({60, 61});
  // Upper case still matches the "assert" level.
  setenv("TARROW_VERIFY", "ASSERT", 1);
  EXPECT_THROW(f->mergeSpans({61}), FatalError);
  EXPECT_THROW(f->mergeSpans({70, 70}), FatalError);
  // "true" is neither "all" nor a level name, so the checks stay off and the duplicate goes
  // unreported.
  setenv("TARROW_VERIFY", "true", 1);
  EXPECT_NO_THROW(f->mergeSpans({80, 80}));
  // The environment belongs to the whole process, so a leftover value would reach later tests.
  unsetenv("TARROW_VERIFY");
}

TEST(MergeTest, MergesAscendingLists) {
  EXPECT_EQ(Merge({1, 4, 9}, {2, 3, 10}), (Pgids{1, 2, 3, 4, 9, 10}));
  EXPECT_EQ(Merge({}, {2}), (Pgids{2}));
  Pgid dst[2];
  try {
    // The destination length is checked against the sum of both lists, here 3.
    Mergepgids(dst, 2, {1, 2}, {3});
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "mergepgids bad len 2 < 2 + 1");
  }
}

// Bool() yields false and true, running every TEST_P case once per variant; the lambda turns the
// flag into a readable test name.
INSTANTIATE_TEST_SUITE_P(Variants, FreelistTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "HashMap" : "Array"; });

}  // namespace
}  // namespace quarn::tarrow::freelist
