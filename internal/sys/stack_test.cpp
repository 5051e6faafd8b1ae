/*
 * Captures a real stack from a function of known name and checks its symbols, then runs the name
 * and path shorteners over fixed strings. The first test needs debug information in the test
 * binary, because it expects a source path and a line.
 */
#include "internal/sys/stack.h"

#include <gtest/gtest.h>

#include "internal/sys/buildinfo.h"

namespace quarn::sys {
namespace {

// Must not be inlined: the test expects the innermost captured address to lie in a frame of this
// function's own.
[[gnu::noinline]] int CaptureHere(uintptr_t* pcs, int max) {
  int n = CaptureStack(pcs, max, 0);
  asm volatile("");  // keep this frame from being a tail call
  return n;
}

TEST(StackTest, CaptureAndSymbolize) {
  uintptr_t pcs[16];
  int n = CaptureHere(pcs, 16);
  ASSERT_GT(n, 1);
  const std::vector<Frame>& frames = Symbolize(pcs[0]);
  ASSERT_FALSE(frames.empty());
  // Inlined calls come first in the list, so the last frame is the function that really holds the
  // address.
  const std::string& fn = frames.back().function;
  // Compares only the last 11 characters, the length of "CaptureHere", so any qualifier before it
  // is ignored.
  EXPECT_EQ(fn.substr(fn.size() - 11), "CaptureHere") << fn;
  EXPECT_EQ(ShortSourcePath(frames.back().file), "internal/sys/stack_test.cpp");
  EXPECT_GT(frames.back().line, 0);
  // Equal addresses show that the second call returned the stored vector and did not build
  // another.
  EXPECT_EQ(&Symbolize(pcs[0]), &frames);  // cached
}

TEST(StackTest, ShortFunctionNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"quarn::db::DB::Apply(quarn::db::Change const&) const", "db::DB::Apply"},
      {"void quarn::log::Logger::Log<int, char const*>(int, char const*)", "log::Logger::Log"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)", "std::vector::push_back"},
      {"main", "main"},
      {"quarn::a::b(int)::{lambda()#1}::operator()() const", "a::b::{lambda#1}::operator()"},
      {"quarn::db::(anonymous namespace)::Helper(int)", "db::Helper"},
      {"bool quarn::x::operator==(quarn::x::A const&, quarn::x::A const&)", "x::operator=="},
      {"quarn::x::Y<int>::Get() const [clone .cold]", "x::Y::Get"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortFunctionName(c.in), c.want) << c.in;
}

TEST(StackTest, ShortSourcePaths) {
  // Built from SourceRoot() so that the case holds wherever the tree is checked out.
  EXPECT_EQ(ShortSourcePath(std::string(SourceRoot()) + "/tarrow/tx.cpp"), "tarrow/tx.cpp");
  EXPECT_EQ(ShortSourcePath("/usr/include/c++/12/bits/stl_vector.h"), "c++/12/bits/stl_vector.h");
  EXPECT_EQ(ShortSourcePath("relative/x.cpp"), "relative/x.cpp");
  EXPECT_EQ(ShortSourcePath("../../tarrow/tx.cpp"), "tarrow/tx.cpp");
}

}  // namespace
}  // namespace quarn::sys
