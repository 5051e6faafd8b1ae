/*
 * Drives contexts through their public calls: cancellation passing down a tree, deadlines, OnDone
 * callbacks and timed waits. Each test makes its own cancelable contexts on top of Background and
 * checks Done or Err after the event that should end them.
 */
#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), kErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  cancel_parent();  // twice is harmless
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, DeadlineEndsAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Duration::Milliseconds(20));
  std::atomic<bool> ran{false};
  // The registration has to stay in a named variable: its destructor takes the callback off again,
  // as a later test checks.
  auto reg = ctx.OnDone([&] { ran = true; });
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), kErrDeadlineExceeded));
  // Read straight after Wait, so a waiter may be released only once the callbacks have run.
  EXPECT_TRUE(ran);
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Done());  // made from an ended parent
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
}

TEST(ContextTest, RegistrationRemovedBeforeCancelDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  { auto reg = ctx.OnDone([&] { ran = true; }); }
  // The registration died with the inner block, so cancel finds no callback left.
  cancel();
  EXPECT_FALSE(ran);
  bool ran_now = false;
  auto reg = ctx.OnDone([&] { ran_now = true; });
  EXPECT_TRUE(ran_now);  // already ended: runs at once
}

TEST(ContextTest, WaitForTimesOut) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(Duration::Milliseconds(5)));
  // The cancel may land before or during the wait below; both orders must give true, and five
  // seconds is just an upper bound.
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(Duration::Seconds(5)));
  t.join();
}

}  // namespace
}  // namespace quarn
