/*
 * Checks how a Record captures and trims its call stack, and how it survives the trip through a
 * LogRecord message, with odd times and broken text included. The stack tests depend on helpers
 * that must keep real frames of their own, so those are not inlined and end in an empty asm
 * statement. The message tests set frames by value, which makes the expected trace independent of
 * symbolisation.
 */
#include "internal/log/record.h"

#include <gtest/gtest.h>

#include <thread>

#include "kms/protobuf/log.pb.h"

namespace quarn::log {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

[[gnu::noinline]] Record RecordHere() {
  Record r = NewRecord(Time::Now(), kLevelInfo, "here", 0);
  // Work after the call keeps it out of a tail position, where this function's frame could vanish
  // from the captured stack.
  asm volatile("");
  return r;
}

// Deep(10) puts eleven frames of its own beneath RecordHere, well over kMaxFrames. The asm after
// the recursive call stops it from being turned into a loop, which would flatten the stack.
[[gnu::noinline]] Record Deep(int depth) {
  if (depth == 0) return RecordHere();
  Record r = Deep(depth - 1);
  asm volatile("");
  return r;
}

TEST(RecordTest, FramesStartAtTheCaller) {
  Record r = RecordHere();
  std::vector<Frame> frames = r.Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(EndsWith(frames[0].function, "RecordHere")) << frames[0].function;
  EXPECT_EQ(frames[0].file, "internal/log/record_test.cpp");
  EXPECT_GT(frames[0].line, 0);
  EXPECT_TRUE(EndsWith(frames[1].function, "TestBody")) << frames[1].function;
  for (const Frame& f : frames) {
    // Short names: no parameter lists or template arguments.
    EXPECT_EQ(f.function.find('('), std::string::npos) << f.function;
    EXPECT_EQ(f.function.find('<'), std::string::npos) << f.function;
  }
}

TEST(RecordTest, StackDepth) {
  // A deep stack is cut at six frames.
  EXPECT_EQ(Deep(10).Frames().size(), static_cast<size_t>(kMaxFrames));

  // A short one on a new thread ends before the thread start-up code.
  std::vector<Frame> frames;
  // The frames are resolved inside the thread and read only after the join. Frames() passes over
  // the std::invoke plumbing and stops at the thread start-up code.
  std::thread([&] { frames = RecordHere().Frames(); }).join();
  ASSERT_FALSE(frames.empty());
  EXPECT_LT(frames.size(), static_cast<size_t>(kMaxFrames));
  EXPECT_TRUE(EndsWith(frames[0].function, "RecordHere"));
  for (const Frame& f : frames) {
    // Position 0 means the path starts with this file's name, so no library frame slipped in.
    EXPECT_EQ(f.file.find("internal/log/record_test.cpp"), 0u) << f.function << " " << f.file;
  }

  // A negative skip captures nothing.
  Record none = NewRecord(Time(), kLevelInfo, "x", -1);
  EXPECT_FALSE(none.HasFrames());
  EXPECT_TRUE(none.Frames().empty());
}

TEST(RecordTest, MessageRoundTrip) {
  std::vector<Frame> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(Frame{"db::F" + std::to_string(i), "internal/db/db.cpp", i + 1});

  Record r(Time::Unix(1772384709, 123000000), kLevelDebug, "hello");
  r.SetFrames(eight);
  EXPECT_EQ(r.Frames().size(), 6u);  // a longer list keeps its first six

  Record::Message msg;
  // An Error tests true when it holds a failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(r.MarshalPB(&msg));
  EXPECT_EQ(msg.level(), -4);
  EXPECT_EQ(msg.time().seconds(), 1772384709);
  EXPECT_EQ(msg.time().nanos(), 123000000);
  ASSERT_EQ(msg.trace_size(), 6);
  EXPECT_EQ(msg.trace(5).function(), "db::F5");
  EXPECT_EQ(msg.trace(5).line(), 6u);

  // Adds back the two frames that SetFrames cut, giving a trace of eight, so that UnmarshalPB has
  // to apply the limit itself.
  for (int i = 6; i < 8; ++i) ASSERT_FALSE(eight[i].MarshalPB(msg.add_trace()));
  Record back;
  ASSERT_FALSE(back.UnmarshalPB(msg));
  EXPECT_EQ(back.level, kLevelDebug);
  EXPECT_EQ(back.message, "hello");
  EXPECT_EQ(back.time, r.time);
  EXPECT_EQ(back.Frames(), std::vector<Frame>(eight.begin(), eight.begin() + 6));

  // The zero time travels as the timestamp of 0001-01-01 and comes back.
  Record zero(Time(), kLevelInfo, "");
  Record::Message zmsg;
  ASSERT_FALSE(zero.MarshalPB(&zmsg));
  EXPECT_TRUE(zmsg.has_time());
  EXPECT_EQ(zmsg.time().seconds(), -62135596800);
  // `back` still holds six frames from the earlier message. Decoding one without a trace must
  // clear them, as HasFrames confirms below.
  ASSERT_FALSE(back.UnmarshalPB(zmsg));
  EXPECT_TRUE(back.time.IsZero());
  EXPECT_FALSE(back.HasFrames());

  // Without a timestamp: the Unix epoch. A hostile one does not overflow.
  zmsg.clear_time();
  ASSERT_FALSE(back.UnmarshalPB(zmsg));
  EXPECT_EQ(back.time, Time::Unix(0));
  // The seconds are clamped to 2^62 before conversion. Only the success of decoding is checked,
  // not the resulting time.
  zmsg.mutable_time()->set_seconds(INT64_MAX);
  zmsg.mutable_time()->set_nanos(-1);
  ASSERT_FALSE(back.UnmarshalPB(zmsg));
}

TEST(RecordTest, InvalidUTF8IsReplacedSoTheMessageDecodes) {
  struct Case {
    std::string in, want;
  };
  // Each byte that starts no valid sequence is replaced singly: in "cut \xE2\x82" the lead byte
  // lacks its third byte and the leftover 0x82 cannot start a character, giving two marks. The
  // literal "a\xFF" "b" is split because `b` would otherwise be read as another hex digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x94\x91", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x94\x91"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.want);
    Record r(Time::Now(), kLevelInfo, c.in);
    // The bad text also goes into the function and file names, which are separate string fields
    // and need the same repair.
    r.SetFrames(std::vector<Frame>{{c.in, c.in, 1}});
    Record::Message msg;
    ASSERT_FALSE(r.MarshalPB(&msg));
    EXPECT_EQ(msg.message(), c.want);
    EXPECT_EQ(msg.trace(0).function(), c.want);
    std::string bytes;
    ASSERT_TRUE(msg.SerializeToString(&bytes));
    Record::Message parsed;
    EXPECT_TRUE(parsed.ParseFromString(bytes)) << c.want;
  }
}

}  // namespace
}  // namespace quarn::log
