/*
 * Pins the text of levels at, between and beyond the named bases, then how HandlerOptions acts
 * with its defaults and with a threshold that changes.
 */
#include "internal/log/level.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/log/handler.h"

namespace quarn::log {
namespace {

TEST(LevelTest, Text) {
  struct Case {
    Level level;
    const char* want;
  };
  // A level takes the name of the nearest base at or below it, so -1 is DEBUG+3; only levels under
  // -4 show a minus.
  const Case cases[] = {
      {-4, "DEBUG"},  {-5, "DEBUG-1"}, {-8, "DEBUG-4"}, {-1, "DEBUG+3"}, {0, "INFO"},
      {2, "INFO+2"},  {3, "INFO+3"},   {4, "WARN"},     {7, "WARN+3"},   {8, "ERROR"},
      {9, "ERROR+1"}, {12, "ERROR+4"},
      {std::numeric_limits<Level>::min(), "DEBUG-2147483644"},
      {std::numeric_limits<Level>::max(), "ERROR+2147483639"},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelText(c.level), c.want) << c.level;
}

TEST(LevelTest, OptionsDefaultsAndSources) {
  HandlerOptions defaults;
  EXPECT_FALSE(defaults.Enabled(kLevelDebug));
  EXPECT_TRUE(defaults.Enabled(kLevelInfo));
  EXPECT_FALSE(defaults.Trace(7));
  EXPECT_TRUE(defaults.Trace(kLevelError));
  EXPECT_EQ(defaults.LowestEnabled(), kLevelInfo);

  auto var = std::make_shared<LevelVar>(kLevelWarn);
  HandlerOptions dynamic{.level = var, .trace_level = kLevelDebug};
  EXPECT_FALSE(dynamic.Enabled(kLevelInfo));
  // The options share this variable, so the new threshold counts at once, without building them
  // again.
  var->Set(kLevelDebug);
  EXPECT_TRUE(dynamic.Enabled(kLevelDebug));
  EXPECT_TRUE(dynamic.Trace(kLevelDebug));
  // A variable threshold promises nothing about the future.
  EXPECT_EQ(dynamic.LowestEnabled(), kLevelMin);
}

}  // namespace
}  // namespace quarn::log
