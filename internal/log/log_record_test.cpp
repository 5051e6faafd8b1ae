#include "internal/log/log_record.h"

#include <gtest/gtest.h>

#include "internal/log/proto_handler.h"
#include "internal/log/test_util.h"

namespace quarn::log {
namespace {

using testing::BytesReader;
using testing::StringWriter;

std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

// A valid message of exactly n bytes.
std::string MessageOfSize(size_t n) {
  LogRecord r;
  for (size_t len = 0;; ++len) {
    r.message.assign(len, 'm');
    LogRecord::Message msg;
    EXPECT_FALSE(r.MarshalPB(&msg));
    std::string s = msg.SerializeAsString();
    if (s.size() >= n) {
      EXPECT_EQ(s.size(), n);
      return s;
    }
  }
}

TEST(LogRecordTest, ReadFrames) {
  std::vector<uint8_t> buf(4096);
  LogRecord r;

  // N = 0: every field at its zero, the time at the Unix epoch.
  BytesReader empty_frame(std::string(4, '\0'));
  ASSERT_FALSE(ReadLogRecord(&empty_frame, buf, &r));
  EXPECT_EQ(r.level, 0);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.time, Time::Unix(0));
  EXPECT_TRUE(r.trace.empty());
  EXPECT_TRUE(Is(ReadLogRecord(&empty_frame, buf, &r), kErrEOF));  // a clean end

  // The buffer's length is the largest message: 4096 fits, 4097 does not.
  BytesReader fits(Frame(MessageOfSize(4096)), 1000);
  ASSERT_FALSE(ReadLogRecord(&fits, buf, &r));
  EXPECT_GT(r.message.size(), 4000u);
  BytesReader too_large(Frame(MessageOfSize(4097)));
  quarn::Error err = ReadLogRecord(&too_large, buf, &r);
  EXPECT_TRUE(Is(err, kErrLogRecordTooLarge));
  EXPECT_EQ(err.message(), "kms: log record too large");

  struct Broken {
    std::string body;
    quarn::Error want;
  };
  const Broken broken[] = {
      {"", kErrEOF},
      {std::string("\0\0", 2), kErrUnexpectedEOF},  // cut inside the length
      {Frame("\x1a\x05hello").substr(0, 7), kErrUnexpectedEOF},  // cut inside the message
  };
  for (const Broken& b : broken) {
    BytesReader src(b.body);
    EXPECT_TRUE(Is(ReadLogRecord(&src, buf, &r), b.want)) << b.want.message();
  }
  // Bytes that are no LogRecord give an error, not a crash.
  for (std::string garbage : {std::string("\xff\xff\xff"), std::string("\x1a\x7f", 2), std::string("\x1a\x02\xc3\x28")}) {
    BytesReader src(Frame(garbage));
    err = ReadLogRecord(&src, buf, &r);
    EXPECT_TRUE(err);
    EXPECT_FALSE(Is(err, kErrEOF));
  }
  std::vector<uint8_t> tiny(3);
  BytesReader src(Frame(""));
  EXPECT_TRUE(ReadLogRecord(&src, tiny, &r));
}

TEST(LogRecordTest, StreamRoundTrip) {
  // The stream handler's frames read back as the records that were written.
  auto w = std::make_shared<StringWriter>();
  auto h = NewProtoHandler(w, {.level = kLevelDebug});
  Record zero(Time(), kLevelDebug, "zero time");
  Record traced(Time::Unix(1772384709, 5), kLevelError, "traced");
  traced.SetFrames(std::vector<StackFrame>{{"db::Open", "internal/db/db.cpp", 42}, {"main", "main.cpp", 1}});
  ASSERT_FALSE(h->Handle(zero));
  ASSERT_FALSE(h->Handle(traced));

  // The zero time travels as the seconds of 0001-01-01.
  Record::Message msg;
  ASSERT_TRUE(msg.ParseFromString(w->chunks()[0].substr(4)));
  EXPECT_EQ(msg.time().seconds(), -62135596800);

  BytesReader src(w->str(), 7);
  std::vector<uint8_t> buf(4096);
  LogRecord r;
  ASSERT_FALSE(ReadLogRecord(&src, buf, &r));
  EXPECT_EQ(r.level, kLevelDebug);
  EXPECT_EQ(r.message, "zero time");
  EXPECT_TRUE(r.time.IsZero());
  ASSERT_FALSE(ReadLogRecord(&src, buf, &r));
  EXPECT_EQ(r.level, kLevelError);
  EXPECT_EQ(r.time, traced.time);
  EXPECT_EQ(r.trace, traced.Frames());
  EXPECT_TRUE(Is(ReadLogRecord(&src, buf, &r), kErrEOF));

  // And back into a message: the whole trace, the time always present.
  LogRecord long_trace;
  for (int i = 0; i < 9; ++i) long_trace.trace.push_back({"f", "x.cpp", -i});
  LogRecord::Message out;
  ASSERT_FALSE(long_trace.MarshalPB(&out));
  EXPECT_EQ(out.trace_size(), 9);
  EXPECT_TRUE(out.has_time());
  EXPECT_EQ(out.trace(2).line(), static_cast<uint32_t>(-2));
  LogRecord again;
  ASSERT_FALSE(again.UnmarshalPB(out));
  EXPECT_EQ(again.trace, long_trace.trace);
}

TEST(LogRecordTest, LongRecordsAreCutToFitTheReader) {
  // A record too long for the client's buffer would end its stream: the
  // stream handler cuts the text instead, and every frame reads back.
  const Time t = Time::Unix(1772384709, 5);
  // The longest text that fits whole.
  std::string fits;
  for (;;) {
    Record::Message msg;
    ASSERT_FALSE(Record(t, kLevelError, fits + "m").MarshalPB(&msg));
    if (msg.ByteSizeLong() > kMaxStreamMessage) break;
    fits += "m";
  }
  const std::vector<StackFrame> frames = {{"db::DB::Open", "internal/db/db.cpp", 42}, {"main", "main.cpp", 1}};
  const std::vector<StackFrame> huge_frames = {{"a", std::string(3000, 'f'), 1}, {"b", std::string(3000, 'g'), 2}};
  struct Case {
    std::string message;
    std::vector<StackFrame> frames;
    bool cut;
    size_t want_frames;
  };
  const Case cases[] = {
      {fits, {}, false, 0},
      {fits + "m", {}, true, 0},
      {std::string(100000, 'x'), {}, true, 0},
      {std::string(5000, 'x') + "\xC3\xA9" + std::string(5000, 'y'), {}, true, 0},
      {"\xE2\x82\xAC" + std::string(5000, 'x'), {}, true, 0},
      {std::string(1364, 'x') + std::string(3000, '\xAA') , {}, true, 0},  // invalid bytes, replaced first
      {[] {
         std::string euros;
         for (int i = 0; i < 2000; ++i) euros += "\xE2\x82\xAC";
         return euros;
       }(),
       frames, true, 2},
      {"short", huge_frames, false, 1},  // frames give way only when the text cannot
      {std::string(5000, 'z'), huge_frames, true, 1},
  };
  for (const Case& c : cases) {
    auto w = std::make_shared<StringWriter>();
    Record r(t, kLevelError, c.message);
    r.SetFrames(c.frames);
    ASSERT_FALSE(NewProtoHandler(w)->Handle(r));
    std::string frame = w->str();
    size_t n = frame.size() - 4;
    EXPECT_LE(n, kMaxStreamMessage);

    BytesReader src(frame);
    std::vector<uint8_t> buf(kMaxStreamMessage);
    LogRecord got;
    ASSERT_FALSE(ReadLogRecord(&src, buf, &got)) << c.message.size();
    EXPECT_EQ(got.level, kLevelError);
    EXPECT_EQ(got.time, r.time);
    EXPECT_EQ(got.trace.size(), c.want_frames);
    EXPECT_EQ(ValidUTF8(got.message), got.message);  // cut between characters
    std::string sent = ValidUTF8(c.message);
    if (!c.cut) {
      EXPECT_EQ(got.message, sent);
      continue;
    }
    ASSERT_GE(got.message.size(), 3u);
    EXPECT_EQ(got.message.substr(got.message.size() - 3), "...");
    std::string kept = got.message.substr(0, got.message.size() - 3);
    EXPECT_EQ(sent.substr(0, kept.size()), kept);
    EXPECT_GE(n, kMaxStreamMessage - 3) << "cut more than a character's worth";
  }
}

}  // namespace
}  // namespace quarn::log
