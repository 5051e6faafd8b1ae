/*
 * Checks error identity, wrapping, joining and the status and errno searches, then Result with its
 * early-return macro. Most cases build layers with Errorf, so they also cover how %w records a
 * cause.
 */
#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/result.h"

namespace quarn {
namespace {

// Is() matches this one object and its copies; another error with equal text does not count.
const Error kErrShared = Error::New("shared failure");

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, kErrShared));
}

TEST(ErrorTest, IsFindsSharedValueThroughWrappingDepth) {
  Error e = kErrShared;
  // Each round wraps the one before, which puts the shared value 50 causes deep under the text
  // "layer 49:".
  for (int i = 0; i < 50; ++i) e = Errorf("layer %d: %w", i, e);
  EXPECT_TRUE(Is(e, kErrShared));
  EXPECT_FALSE(Is(e, Error::New("shared failure")));  // same text, other value
  EXPECT_EQ(e.message().substr(0, 9), "layer 49:");
}

TEST(ErrorTest, PercentVDoesNotWrap) {
  Error e = Errorf("outer: %v", kErrShared);
  EXPECT_EQ(e.message(), "outer: shared failure");
  EXPECT_FALSE(Is(e, kErrShared));
}

TEST(ErrorTest, JoinKeepsEachAndSkipsEmpty) {
  Error other = Error::New("other");
  // The two empty errors add neither text nor newline, leaving two entries and one separator.
  Error j = Error::Join({Error(), kErrShared, Error(), Errorf("x: %w", other)});
  EXPECT_EQ(j.message(), "shared failure\nx: other");
  EXPECT_TRUE(Is(j, kErrShared));
  EXPECT_TRUE(Is(j, other));
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
  // The search crosses a cause, a joined list and a second cause to reach the target.
  EXPECT_TRUE(Is(Errorf("w: %w", j), other));
}

TEST(ErrorTest, StatusAndErrnoAreFoundThroughWrapping) {
  Error api = Error::WithStatus(404, "key does not exist");
  Error wrapped = Errorf("host: %w", api);
  EXPECT_EQ(FindStatus(wrapped).status(), 404);
  EXPECT_EQ(FindStatus(wrapped).message(), "key does not exist");
  EXPECT_FALSE(FindStatus(kErrShared));

  Error sys = Error::FromErrno("open", "/x/y", ENOENT);
  EXPECT_EQ(sys.message(), "open /x/y: No such file or directory");
  EXPECT_EQ(FindErrno(Errorf("db: %w", sys)), ENOENT);
  EXPECT_EQ(Error::FromErrno("fdatasync", "", EIO).message(), "fdatasync: Input/output error");
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value %d", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // An odd v returns here with Half's error. 8 gives 4 and then 2; 6 gives 3, which the second
  // Half rejects.
  QUARN_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

TEST(ResultTest, ValueOrError) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd value 3");
}

}  // namespace
}  // namespace quarn
