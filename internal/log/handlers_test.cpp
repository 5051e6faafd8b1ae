/*
 * Runs the terminal, JSON and protobuf handlers, the log writer and a logger with several handlers
 * against in-memory sinks, and checks what comes out. Records go in through Handle, Write or the
 * logger; StringWriter collects the bytes and its chunks show how many writes were made, while
 * CaptureHandler keeps the records themselves. The formatting tests use fixed times, so their
 * expected text does not depend on the clock. BlockingWriter holds a write open until it is
 * released, which lets the test arrange a busy sink without sleeping.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "internal/log/json_handler.h"
#include "internal/log/log_writer.h"
#include "internal/log/logger.h"
#include "internal/log/proto_handler.h"
#include "internal/log/term_handler.h"
#include "internal/log/test_util.h"
#include "kms/protobuf/log.pb.h"

namespace quarn::log {
namespace {

using testing::CaptureHandler;
using testing::StringWriter;

const Time kT = Time::Unix(1772384709);  // 2026-03-01 17:05:09 UTC

// Sets chosen frames in place of a captured stack, so trace output can be compared with fixed
// text.
Record WithFrames(Time t, Level level, std::string message, std::vector<Frame> frames) {
  Record r(t, level, std::move(message));
  r.SetFrames(frames);
  return r;
}

// The names cover three shapes: no slash, a path with slashes, and a bare word. The terminal
// handler shortens only the second, to "hsm.Seal".
const std::vector<Frame> kThreeFrames = {
    {"db::DB::Open", "internal/db/db.cpp", 42},
    {"example.com/quarn/hsm.Seal", "hsm/soft.cpp", 7},
    {"main", "cmd/quarn/main.cpp", 12},
};

TEST(TermHandlerTest, FunctionNameAfterItsPackagePath) {
  struct Case {
    std::string function, want;
  };
  // The path ends at its last slash, but a slash that belongs to an operator name does not count:
  // "example.com/x.Duration::operator/=" loses only "example.com/". A lone "/" is all path and
  // leaves an empty name, printed as "()".
  const Case cases[] = {
      {"db::DB::Open", "db::DB::Open"},
      {"example.com/quarn/hsm.Seal", "hsm.Seal"},
      {"Duration::operator/", "Duration::operator/"},
      {"example.com/x.Duration::operator/=", "x.Duration::operator/="},
      {"/", ""},
  };
  for (const Case& c : cases) {
    auto w = std::make_shared<StringWriter>();
    TermHandler h(w, {}, false);
    // An Error converts to true when it holds an error, so expecting false from Handle means
    // expecting success.
    ASSERT_FALSE(h.Handle(WithFrames(kT, kLevelError, "e", {{c.function, "a.cpp", 1}})));
    EXPECT_EQ(w->str(), "2026-03-01 17:05:09 ERROR e\n                          a.cpp:1:" + c.want + "()\n");
  }
}

// Formats one record with a new handler and sink. The handler is constructed directly so that the
// caller chooses the colouring, which NewTermHandler works out from the sink. The single chunk
// matters when handlers share a sink: with two writes, other output could land between a line and
// its frames.
std::string Term(const Record& r, bool colorize, HandlerOptions opts = {}) {
  auto w = std::make_shared<StringWriter>();
  TermHandler h(w, std::move(opts), colorize);
  EXPECT_FALSE(h.Handle(r));
  EXPECT_EQ(w->chunks().size(), 1u);  // one write per record
  return w->str();
}

TEST(TermHandlerTest, Lines) {
  struct Case {
    Record record;
    bool colorize;
    std::string want;
  };
  // The level is padded to five columns, inside the colour codes; a longer one such as "INFO+2"
  // pushes the message along. A level between two names is written as the lower name plus the
  // distance: 6 is WARN (4) plus 2, and 9 is ERROR (8) plus 1. Under DEBUG (-4) the distance turns
  // negative, so -8 is DEBUG-4. Fractions of a second are cut, not rounded, and a zero time
  // becomes 20 spaces to keep the levels aligned.
  const Case cases[] = {
      {Record(kT, kLevelInfo, "hello"), false, "2026-03-01 17:05:09 INFO  hello\n"},
      {Record(Time::Unix(1772384709, 999999999), kLevelWarn, "w"), false, "2026-03-01 17:05:09 WARN  w\n"},
      {Record(Time(), kLevelWarn, "no time"), false, "                    WARN  no time\n"},
      {Record(kT, 2, "fine"), false, "2026-03-01 17:05:09 INFO+2 fine\n"},
      {Record(kT, kLevelDebug, "d"), false, "2026-03-01 17:05:09 DEBUG d\n"},
      {Record(kT, -8, "d"), false, "2026-03-01 17:05:09 DEBUG-4 d\n"},
      {Record(kT, kLevelError, "e"), false, "2026-03-01 17:05:09 ERROR e\n"},
      {Record(kT, 9, "e"), false, "2026-03-01 17:05:09 ERROR+1 e\n"},
      {Record(kT, kLevelInfo, ""), false, "2026-03-01 17:05:09 INFO  \n"},
      {Record(kT, kLevelDebug, "d"), true, "2026-03-01 17:05:09 \x1b[34mDEBUG\x1b[0m d\n"},
      {Record(kT, kLevelInfo, "i"), true, "2026-03-01 17:05:09 \x1b[32mINFO \x1b[0m i\n"},
      {Record(kT, 6, "w"), true, "2026-03-01 17:05:09 \x1b[33mWARN+2\x1b[0m w\n"},
      {Record(kT, kLevelError, "e"), true, "2026-03-01 17:05:09 \x1b[31mERROR\x1b[0m e\n"},
      // Outside text cannot forge a line or drive the terminal.
      {Record(kT, kLevelInfo, "user x\n2026-03-01 17:05:10 ERROR forged"), false,
       "2026-03-01 17:05:09 INFO  user x\\n2026-03-01 17:05:10 ERROR forged\n"},
      {Record(kT, kLevelInfo, std::string("a\rb\x1b[2Jc\td\0e\x7f\xc3\xa9", 15)), false,
       "2026-03-01 17:05:09 INFO  a\\rb\\x1b[2Jc\\td\\x00e\\x7f\xc3\xa9\n"},
      // C1 controls (CSI is U+009B) and stray bytes, which an 8-bit terminal
      // reads as C1 controls; printable UTF-8 (NBSP, euro, emoji) passes.
      {Record(kT, kLevelInfo, "\xc2\x9b" "2J|\xc2\x85|\x9b" "2J|\xff|\xc2\xa0\xe2\x82\xac\xf0\x9f\x94\x91|\xe2\x82"), false,
       "2026-03-01 17:05:09 INFO  \\u009b2J|\\u0085|\\x9b2J|\\xff|\xc2\xa0\xe2\x82\xac\xf0\x9f\x94\x91|\\xe2\\x82\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Term(c.record, c.colorize), c.want) << c.want;
}

TEST(TermHandlerTest, TraceLines) {
  Record error = WithFrames(kT, kLevelError, "boom", kThreeFrames);
  // Frame lines start under the message: 19 columns of date and time, a space, five columns of
  // level and a space make 26.
  EXPECT_EQ(Term(error, false),
            "2026-03-01 17:05:09 ERROR boom\n"
            "                          internal/db/db.cpp:42:db::DB::Open()\n"
            "                          hsm/soft.cpp:7:hsm.Seal()\n"
            "                          cmd/quarn/main.cpp:12:main()\n");
  // With colour, the frame text is dimmed, but its indent stays before the escape code and the
  // line feed comes after the reset.
  EXPECT_EQ(Term(WithFrames(kT, kLevelError, "boom", {kThreeFrames[0]}), true),
            "2026-03-01 17:05:09 \x1b[31mERROR\x1b[0m boom\n"
            "                          \x1b[2minternal/db/db.cpp:42:db::DB::Open()\x1b[0m\n");
  // Below the trace level: the line alone.
  Record info = WithFrames(kT, kLevelInfo, "calm", kThreeFrames);
  EXPECT_EQ(Term(info, false), "2026-03-01 17:05:09 INFO  calm\n");
  // The same record prints its frames once trace_level is lowered, so their absence above is due
  // to the threshold and not to the record.
  EXPECT_EQ(Term(info, false, {.trace_level = kLevelInfo}),
            "2026-03-01 17:05:09 INFO  calm\n"
            "                          internal/db/db.cpp:42:db::DB::Open()\n"
            "                          hsm/soft.cpp:7:hsm.Seal()\n"
            "                          cmd/quarn/main.cpp:12:main()\n");
}

TEST(TermHandlerTest, OptionsAndErrors) {
  auto w = std::make_shared<StringWriter>();
  auto h = NewTermHandler(w, {.level = kLevelWarn});
  EXPECT_FALSE(h->Enabled(kLevelInfo));
  EXPECT_TRUE(h->Enabled(kLevelWarn));
  // The level source is fixed, so the threshold itself can be reported; one that may change would
  // give kLevelMin.
  EXPECT_EQ(h->LowestEnabled(), kLevelWarn);
  EXPECT_FALSE(h->colorize());
  const quarn::Error broken = quarn::Error::New("broken pipe");
  w->set_error(broken);
  EXPECT_TRUE(Is(h->Handle(Record(kT, kLevelWarn, "x")), broken));
}

// Colour needs a terminal behind the descriptor and a NO_COLOR that is absent or empty. The pipe
// and the temporary file fail the first condition; the pseudo-terminal meets it, so there NO_COLOR
// alone decides.
TEST(TermHandlerTest, ColoursOnlyOnATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(NewTermHandler(std::make_shared<FileWriter>(fds[1]))->colorize());
  // The sinks do not own their descriptors, so closing them is left to the test.
  close(fds[0]);
  close(fds[1]);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(NewTermHandler(std::make_shared<FileWriter>(fileno(f)))->colorize());
  fclose(f);

  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  const char* saved = getenv("NO_COLOR");
  // The value is copied before the environment changes, because setenv and unsetenv may invalidate
  // what getenv returned. After that, `saved` only tells whether the variable was set, so the end
  // of the test can restore it or remove it.
  std::string saved_value = saved ? saved : "";
  unsetenv("NO_COLOR");
  EXPECT_TRUE(NewTermHandler(std::make_shared<FileWriter>(tty))->colorize());
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(NewTermHandler(std::make_shared<FileWriter>(tty))->colorize());
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(NewTermHandler(std::make_shared<FileWriter>(tty))->colorize());
  if (saved) {
    setenv("NO_COLOR", saved_value.c_str(), 1);
  } else {
    unsetenv("NO_COLOR");
  }
  close(tty);
  close(master);
}

TEST(JSONHandlerTest, Lines) {
  struct Case {
    Record record;
    HandlerOptions opts;
    std::string want;
  };
  // Zero fields vanish inside frames too: {"f", "", 0} keeps only its function. A zero time is
  // still written, as year 1. The fraction takes three digits when they suffice, so 120000000 ns
  // prints as .120. A line feed in the message is escaped, which keeps the record on one line.
  const Case cases[] = {
      // INFO is level 0, a zero field, and left out.
      {Record(kT, kLevelInfo, "hello"), {}, "{\"time\":\"2026-03-01T17:05:09Z\",\"message\":\"hello\"}\n"},
      {Record(Time(), kLevelDebug, ""), {.level = kLevelDebug},
       "{\"level\":-4,\"time\":\"0001-01-01T00:00:00Z\"}\n"},
      {Record(Time::Unix(1772384709, 120000000), kLevelWarn, "say \"hi\"\n"), {},
       "{\"level\":4,\"time\":\"2026-03-01T17:05:09.120Z\",\"message\":\"say \\\"hi\\\"\\n\"}\n"},
      {WithFrames(kT, kLevelError, "boom", {kThreeFrames[0], {"f", "", 0}}), {},
       "{\"level\":8,\"time\":\"2026-03-01T17:05:09Z\",\"message\":\"boom\",\"trace\":["
       "{\"function\":\"db::DB::Open\",\"file\":\"internal/db/db.cpp\",\"line\":42},{\"function\":\"f\"}]}\n"},
      // Frames only from the trace level on.
      {WithFrames(kT, kLevelWarn, "w", kThreeFrames), {},
       "{\"level\":4,\"time\":\"2026-03-01T17:05:09Z\",\"message\":\"w\"}\n"},
  };
  for (const Case& c : cases) {
    auto w = std::make_shared<StringWriter>();
    auto h = NewJSONHandler(w, c.opts);
    // The DEBUG row lowers the handler's level for this check, since an absent level means INFO.
    EXPECT_TRUE(h->Enabled(c.record.level));
    EXPECT_FALSE(h->Handle(c.record));
    EXPECT_EQ(w->chunks().size(), 1u);
    EXPECT_EQ(w->str(), c.want);
  }
}

// Builds the expected length header, highest byte first: 300 is 0x012c and gives 00 00 01 2c. The
// casts are needed because braces do not allow narrowing to char.
std::string BigEndian(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

TEST(ProtoHandlerTest, Frames) {
  // A message that encodes to exactly 300 bytes.
  Record r(kT, kLevelWarn, "");
  Record::Message msg;
  // The text length is found by trial because the encoded size also counts the other fields and
  // the length prefixes. The size jumps by two when the prefix of the text needs a second byte, at
  // 128 characters, so the check after the loop makes sure that 300 was not stepped over.
  for (size_t len = 0;; ++len) {
    r.message.assign(len, 'x');
    msg.Clear();
    ASSERT_FALSE(r.MarshalPB(&msg));
    if (msg.ByteSizeLong() >= 300) break;
  }
  ASSERT_EQ(msg.ByteSizeLong(), 300u);
  auto w = std::make_shared<StringWriter>();
  auto h = NewProtoHandler(w);
  ASSERT_FALSE(h->Handle(r));
  std::string out = w->str();
  ASSERT_EQ(out.size(), 304u);
  // A length above 255 puts non-zero values in two header bytes, so a wrong byte order would show.
  EXPECT_EQ(out.substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
  EXPECT_EQ(out.substr(4), msg.SerializeAsString());

  // Frames from the trace level on, as their messages in order.
  Record traced = WithFrames(kT, kLevelError, "boom", kThreeFrames);
  Record::Message want;
  ASSERT_FALSE(traced.MarshalPB(&want));
  ASSERT_EQ(want.trace_size(), 3);
  Record quiet = WithFrames(kT, kLevelWarn, "w", kThreeFrames);
  Record::Message want_quiet;
  // The expected message is made from a record without frames, because WARN is below the default
  // trace level and the handler has to leave them out.
  ASSERT_FALSE(Record(kT, kLevelWarn, "w").MarshalPB(&want_quiet));
  auto w2 = std::make_shared<StringWriter>();
  auto h2 = NewProtoHandler(w2);
  ASSERT_FALSE(h2->Handle(traced));
  ASSERT_FALSE(h2->Handle(quiet));
  std::vector<std::string> chunks = w2->chunks();
  ASSERT_EQ(chunks.size(), 2u);
  std::string b1 = want.SerializeAsString(), b2 = want_quiet.SerializeAsString();
  EXPECT_EQ(chunks[0], BigEndian(static_cast<uint32_t>(b1.size())) + b1);
  EXPECT_EQ(chunks[1], BigEndian(static_cast<uint32_t>(b2.size())) + b2);
}

// A sink whose writes block until released, to hold the sink's lock.
class BlockingWriter final : public Writer {
 public:
  // The call is counted before it waits, so WaitEntered can tell that a writer is inside. The wait
  // gives up mu_ while it sleeps; otherwise Release could not take the lock to end it.
  quarn::Error Write(std::string_view data) override {
    std::unique_lock<std::mutex> l(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    written_ += data;
    return {};
  }
  // Counts writes entered since construction, not those inside at the moment: entered_ never goes
  // down.
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return entered_ >= n; });
  }
  // Opens the sink for good. released_ is not reset, so later writes pass without waiting.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string written() {
    std::lock_guard<std::mutex> l(mu_);
    return written_;
  }

 private:
  // Guards the three values below. Both kinds of waiter share cv_, so changes are announced with
  // notify_all; notify_one could wake a thread whose condition is still false.
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
  std::string written_;
};

TEST(MutexWriterTest, AsyncWritesToABusySinkAreDropped) {
  auto sink = std::make_shared<BlockingWriter>();
  auto first = NewTermHandler(sink, {.write_async = true});
  auto second = NewJSONHandler(sink, {.write_async = true});
  auto waiting = NewProtoHandler(sink);
  std::thread busy([&] { EXPECT_FALSE(first->Handle(Record(kT, kLevelInfo, "kept"))); });
  // Without this wait the main thread could reach the sink first. Its own write would then block,
  // and the Release further down would never run.
  sink->WaitEntered(1);
  // Another handler over the same sink finds it busy: dropped, reported as done.
  EXPECT_FALSE(second->Handle(Record(kT, kLevelInfo, "dropped")));
  EXPECT_FALSE(first->Handle(Record(kT, kLevelInfo, "dropped too")));
  // Without async mode a handler waits for the sink instead.
  std::thread patient([&] { EXPECT_FALSE(waiting->Handle(Record(kT, kLevelInfo, "waited"))); });
  // It does not matter whether the patient thread has reached the sink yet: it either waits for
  // the busy write to finish or arrives later and writes at once.
  sink->Release();
  busy.join();
  patient.join();
  std::string out = sink->written();
  EXPECT_EQ(out.find("2026-03-01 17:05:09 INFO  kept\n"), 0u);
  // One search covers both dropped records, since "dropped too" contains "dropped".
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find("waited"), std::string::npos);
}

TEST(LogWriterTest, EachWriteIsOneRecord) {
  struct Case {
    std::string in, want;
  };
  // At most one trailing line feed is removed: "two\n\n" keeps its first, and "\n" becomes an
  // empty message that is still recorded.
  const Case cases[] = {
      {"http: TLS handshake error\n", "http: TLS handshake error"},
      {"no line feed", "no line feed"},
      {"two\n\n", "two\n"},
      {"\n", ""},
  };
  for (const Case& c : cases) {
    auto h = std::make_shared<CaptureHandler>(kLevelInfo);
    auto w = NewLogWriter(h, kLevelWarn);
    EXPECT_FALSE(w->Write(c.in));
    std::vector<Record> records = h->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.want);
    EXPECT_EQ(records[0].level, kLevelWarn);
    EXPECT_FALSE(records[0].time.IsZero());
    std::vector<Frame> frames = records[0].Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].file, "internal/log/handlers_test.cpp");  // the caller of Write
  }
  // A level the handler does not want: nothing, and no error.
  auto h = std::make_shared<CaptureHandler>(kLevelWarn, quarn::Error::New("never"));
  // This handler would fail with "never" if it were given the record, so the empty error also
  // shows that it was not.
  EXPECT_FALSE(NewLogWriter(h, kLevelInfo)->Write("quiet\n"));
  EXPECT_TRUE(h->records().empty());
  // The handler's error comes back.
  const quarn::Error failed = quarn::Error::New("failed");
  auto failing = std::make_shared<CaptureHandler>(kLevelMin, failed);
  EXPECT_TRUE(Is(NewLogWriter(failing, {})->Write("x"), failed));
  EXPECT_EQ(failing->records()[0].level, kLevelInfo);  // absent level source: INFO
}

TEST(HandlersTest, OneRecordReachesEveryHandlerThroughTheLogger) {
  auto term = std::make_shared<StringWriter>();
  auto json = std::make_shared<StringWriter>();
  auto stream = std::make_shared<StringWriter>();
  Logger logger = New(NewTermHandler(term));
  logger.Add(NewJSONHandler(json));
  logger.Add(NewProtoHandler(stream));
  logger.SetRecords({}, 4);
  logger.Warn("disk almost full");
  // DEBUG is below the INFO threshold that applies when no level is given.
  logger.Debug("unseen");
  EXPECT_NE(term->str().find(" WARN  disk almost full\n"), std::string::npos);
  EXPECT_NE(json->str().find("\"level\":4,"), std::string::npos);
  // The closing brace directly after the message shows that no trace field follows.
  EXPECT_NE(json->str().find("\"message\":\"disk almost full\"}\n"), std::string::npos);
  EXPECT_EQ(term->str().find("unseen"), std::string::npos);
  ASSERT_EQ(stream->chunks().size(), 1u);
  ASSERT_EQ(logger.Records().size(), 1u);
  Record::Message msg;
  // Skips the four-byte length header. The single chunk checked above means that the rest is one
  // message.
  ASSERT_TRUE(msg.ParseFromString(stream->str().substr(4)));
  EXPECT_EQ(msg.message(), "disk almost full");
  EXPECT_EQ(msg.trace_size(), 0);  // WARN is below the default trace level
}

}  // namespace
}  // namespace quarn::log
