/*
 * Drives a Logger through the handlers attached to it and checks what reaches them: level
 * filtering, fan-out order, the ring of kept records, error results, call stacks and handler
 * lifetime. A typical test builds its own logger with New, adds handlers, logs, and then compares
 * what they recorded. The NewError test goes through the shared Default() logger instead, so it
 * has to detach its handler again. The last tests change the handler set while records are being
 * delivered, where ownership of a handler matters as much as the records it gets.
 */
#include "internal/log/logger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/log/test_util.h"

namespace quarn::log {
namespace {

using testing::CaptureHandler;
using testing::CountingArg;

std::vector<std::string> Messages(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.message);
  return out;
}

// The size check comes first because the subtraction would wrap around for a suffix longer than
// `s`. Frame names carry their namespace and class, so the tests compare only the tail.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TEST(LoggerTest, DisabledLevelsFormatNothing) {
  Logger logger = New(nullptr);
  std::atomic<int> formatted{0};
  CountingArg arg{&formatted};
  // With no handler attached even the largest Level is refused, so "nobody listens" cannot be
  // expressed as a threshold that a level might still reach.
  for (Level l : {kLevelMin, kLevelDebug, kLevelInfo, kLevelError, std::numeric_limits<Level>::max()}) {
    EXPECT_FALSE(logger.Enabled(l)) << l;
    logger.Logf(l, "%s", arg);
  }
  EXPECT_EQ(formatted.load(), 0);

  auto h = std::make_shared<CaptureHandler>(kLevelInfo);
  ASSERT_TRUE(logger.Add(h));
  logger.Debugf("%s", arg);
  EXPECT_EQ(formatted.load(), 0);
  EXPECT_FALSE(logger.Enabled(kLevelDebug));
  EXPECT_TRUE(logger.Enabled(kLevelInfo));
  logger.Infof("%s %d", arg, 7);
  // The count goes from 0 to 1 across both calls: the refused Debugf never touched the argument,
  // and the accepted Infof formatted it once.
  EXPECT_EQ(formatted.load(), 1);
  ASSERT_EQ(h->records().size(), 1u);
  EXPECT_EQ(h->records()[0].message, "counted 7");
  EXPECT_EQ(h->records()[0].level, kLevelInfo);
  EXPECT_FALSE(h->records()[0].time.IsZero());
}

TEST(LoggerTest, DynamicLevelIsAskedEveryTime) {
  // A handler with a changing threshold gets no shortcut: lowering its
  // level takes effect on the next call.
  class VarHandler final : public Handler {
   public:
    explicit VarHandler(std::shared_ptr<LevelVar> v) : v_(std::move(v)) {}
    // Reads the threshold afresh on each call, so the answer for the same level can change between
    // two log calls.
    bool Enabled(Level l) const override { return l >= v_->Get(); }
    quarn::Error Handle(const Record&) override {
      ++n;
      return {};
    }
    std::shared_ptr<LevelVar> v_;
    int n = 0;
  };
  auto var = std::make_shared<LevelVar>(kLevelInfo);
  auto h = std::make_shared<VarHandler>(var);
  Logger logger = New(h);
  logger.Debug("no");
  var->Set(kLevelDebug);
  logger.Debug("yes");
  // "no" is refused at the Info threshold and "yes" passes after the change. A logger that
  // remembered the first refusal would leave n at 0.
  EXPECT_EQ(h->n, 1);
}

TEST(LoggerTest, AddRemoveAndOrder) {
  Logger logger = New(nullptr);
  std::vector<const Handler*> order;
  auto first = std::make_shared<CaptureHandler>();
  auto second = std::make_shared<CaptureHandler>();
  // Both handlers append to one vector, which shows their relative order; their separate record
  // lists could not.
  first->set_order(&order);
  second->set_order(&order);

  EXPECT_FALSE(logger.Add(nullptr));
  EXPECT_TRUE(logger.Add(first));
  EXPECT_FALSE(logger.Add(first));  // already attached
  EXPECT_TRUE(logger.Add(second));
  // Had the repeated Add attached `first` again, a third entry would turn up in `order`.
  logger.Info("one");
  // The handler added later runs first; each gets the record once.
  EXPECT_EQ(order, (std::vector<const Handler*>{second.get(), first.get()}));

  // Remove goes by identity: an equal-looking handler that was never added is not found, and the
  // result says whether something was detached.
  EXPECT_FALSE(logger.Remove(std::make_shared<CaptureHandler>()));
  EXPECT_FALSE(logger.Remove(nullptr));
  EXPECT_TRUE(logger.Remove(second));
  EXPECT_FALSE(logger.Remove(second));
  logger.Info("two");
  EXPECT_EQ(Messages(first->records()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Messages(second->records()), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(logger.Remove(first));
  EXPECT_FALSE(logger.Enabled(kLevelError));

  // New over a logger's handler shares it; over another handler attaches it.
  Logger shared = New(logger.Handler());
  // `first` was removed above, so this Add succeeds, and `logger` is enabled again although only
  // `shared` was touched.
  EXPECT_TRUE(shared.Add(first));
  EXPECT_TRUE(logger.Enabled(kLevelError));
  Logger wrapped = New(second);
  EXPECT_FALSE(wrapped.Add(second));
}

TEST(LoggerTest, RingKeepsAcceptedRecordsOnce) {
  Logger logger = New(nullptr);
  logger.SetRecords({}, 10);
  auto info = std::make_shared<CaptureHandler>(kLevelInfo);
  auto warn = std::make_shared<CaptureHandler>(kLevelWarn);
  logger.Add(info);
  logger.Add(warn);
  logger.Debug("nobody");   // no handler accepts it: not kept
  logger.Info("one");       // one handler
  logger.Warn("both");      // two handlers, stored once
  // Storing once per accepting handler would give "one", "both", "both" here.
  EXPECT_EQ(Messages(logger.Records()), (std::vector<std::string>{"one", "both"}));
  EXPECT_EQ(logger.Records()[1].level, kLevelWarn);
}

TEST(LoggerTest, HandlerErrorsDoNotStopTheFanOut) {
  const quarn::Error e1 = quarn::Error::New("first");
  const quarn::Error e2 = quarn::Error::New("second");
  // Handlers run in reverse order of adding: c fails with e1, b succeeds, a fails with e2. An
  // early exit on e1 would leave a and b without the record.
  auto a = std::make_shared<CaptureHandler>(kLevelMin, e2);
  auto b = std::make_shared<CaptureHandler>(kLevelMin);
  auto c = std::make_shared<CaptureHandler>(kLevelMin, e1);
  Logger logger = New(nullptr);
  logger.Add(a);
  logger.Add(b);
  logger.Add(c);  // runs first
  // Calls the handler directly to get hold of the error that the fan-out returns.
  quarn::Error err = logger.Handler()->Handle(Record(Time(), kLevelInfo, "x"));
  EXPECT_TRUE(Is(err, e1));
  EXPECT_EQ(a->records().size(), 1u);
  EXPECT_EQ(b->records().size(), 1u);
}

// The call is the last thing this function does, so it could be compiled as a jump that drops the
// function's own frame. The test below needs that frame to survive; noinline alone does not ensure
// it.
[[gnu::noinline]] void LogInTailPosition(Logger& logger) { logger.Errorf("tail %d", 1); }

TEST(LoggerTest, FramesStartAtTheLoggingCall) {
  auto h = std::make_shared<CaptureHandler>();
  Logger logger = New(h);
  logger.Info("direct");
  LogInTailPosition(logger);
  std::vector<Record> records = h->records();
  ASSERT_EQ(records.size(), 2u);
  std::vector<Frame> direct = records[0].Frames();
  ASSERT_FALSE(direct.empty());
  EXPECT_TRUE(EndsWith(direct[0].function, "TestBody")) << direct[0].function;
  EXPECT_EQ(direct[0].file, "internal/log/logger_test.cpp");
  std::vector<Frame> tail = records[1].Frames();
  ASSERT_GE(tail.size(), 2u);
  // If the frame had been lost to a tail call, TestBody would stand here instead.
  EXPECT_TRUE(EndsWith(tail[0].function, "LogInTailPosition")) << tail[0].function;
  EXPECT_TRUE(EndsWith(tail[1].function, "TestBody")) << tail[1].function;
}

const quarn::Error kErrCause = quarn::Error::New("disk on fire");

// Kept out of line so that it shows up as a frame of its own, the innermost one of the logged
// record.
[[gnu::noinline]] quarn::Error OpenSomething() {
  return NewError("db: cannot open %q: %w", "kms.db", kErrCause);
}

TEST(LoggerTest, NewErrorLogsOnceAtErrorWhereItArises) {
  auto h = std::make_shared<CaptureHandler>();
  ASSERT_TRUE(Default().Add(h));
  quarn::Error err = OpenSomething();
  // Detached before the checks: a failing ASSERT returns from the test at once and would leave `h`
  // on the shared logger.
  Default().Remove(h);

  EXPECT_EQ(err.message(), "db: cannot open \"kms.db\": disk on fire");
  EXPECT_TRUE(Is(err, kErrCause));
  std::vector<Record> records = h->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kLevelError);
  EXPECT_EQ(records[0].message, err.message());
  std::vector<Frame> frames = records[0].Frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(EndsWith(frames[0].function, "OpenSomething")) << frames[0].function;
  EXPECT_TRUE(EndsWith(frames[1].function, "TestBody")) << frames[1].function;

  // Without handlers the error is still made.
  EXPECT_TRUE(Is(OpenSomething(), kErrCause));
  EXPECT_EQ(h->records().size(), 1u);
}

TEST(LoggerTest, ConcurrentLoggingWhileHandlersComeAndGo) {
  // A handler detached while records are on their way to it must stay
  // valid; run under the sanitizers this catches a use after free.
  Logger logger = New(nullptr);
  logger.SetRecords({}, 100);
  auto steady = std::make_shared<CaptureHandler>(kLevelInfo);
  logger.Add(steady);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&, t] {
      // Each thread logs at least 100 records even if `stop` is set before it starts, so the ring
      // is sure to fill. `t` is captured by value because the loop goes on changing it.
      for (int i = 0; !stop.load() || i < 100; ++i) logger.Infof("t%d %d", t, i);
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Alternating levels make the lowest accepted level move between Debug and Info while the
    // other threads are logging.
    auto h = std::make_shared<CaptureHandler>(i % 2 ? kLevelDebug : kLevelInfo);
    EXPECT_TRUE(logger.Add(h));
    std::this_thread::yield();
    EXPECT_TRUE(logger.Remove(h));
  }
  stop.store(true);
  for (auto& t : loggers) t.join();
  EXPECT_FALSE(steady->records().empty());
  // At least 400 records were logged, and the ring holds exactly its limit.
  EXPECT_EQ(logger.Records().size(), 100u);
}

TEST(LoggerTest, RemoveDoesNotWaitForABusyHandler) {
  // A handler stuck in a write (a stalled client) must not hold up Remove;
  // it stays alive until its call returns.
  class Stuck final : public Handler {
   public:
    bool Enabled(Level) const override { return true; }
    quarn::Error Handle(const Record&) override {
      std::unique_lock<std::mutex> l(mu);
      entered = true;
      cv.notify_all();
      // Waiting gives up `mu`, which lets the test take it to set `released`. The predicate also
      // covers a release that comes before the wait.
      cv.wait(l, [&] { return released; });
      return {};
    }
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  Logger logger = New(nullptr);
  auto stuck = std::make_shared<Stuck>();
  // Used after `stuck` is reset; it stays valid only while the blocked Handle call keeps the
  // handler alive.
  Stuck* raw = stuck.get();
  logger.Add(stuck);
  std::thread t([&] { logger.Info("slow"); });
  {
    std::unique_lock<std::mutex> l(raw->mu);
    // Without this wait Remove could run before the record reaches the handler, and the test would
    // prove nothing.
    raw->cv.wait(l, [&] { return raw->entered; });
  }
  // `released` is set only further down, so a Remove that waited for the running call would hang
  // here.
  EXPECT_TRUE(logger.Remove(stuck));
  std::weak_ptr<Stuck> weak = stuck;
  stuck.reset();
  EXPECT_FALSE(weak.expired());  // the call in progress holds it
  {
    std::lock_guard<std::mutex> l(raw->mu);
    raw->released = true;
    // Notifying under the lock keeps Handle from returning, and the handler from being freed,
    // until notify_all is done with `cv`.
    raw->cv.notify_all();
  }
  t.join();
  // Checked after the join, when the logging thread has given up its reference, the last one.
  EXPECT_TRUE(weak.expired());
}

TEST(LoggerTest, HandlerMayDetachItselfWhileHandling) {
  // A handler that detaches itself from within Handle (as a stream whose
  // client went away might) must not wait for its own call.
  class SelfRemoving final : public Handler {
   public:
    explicit SelfRemoving(Logger* logger) : logger_(logger) {}
    bool Enabled(Level) const override { return true; }
    quarn::Error Handle(const Record&) override {
      ++calls;
      // True on the first call only; if a second record arrived, the handler would no longer be
      // attached and this would fail.
      EXPECT_TRUE(logger_->Remove(self.lock()));
      return {};
    }
    Logger* logger_;
    // Weak, because a handler owning itself would never be freed.
    std::weak_ptr<Handler> self;
    int calls = 0;
  };
  Logger logger = New(nullptr);
  auto h = std::make_shared<SelfRemoving>(&logger);
  h->self = h;
  auto other = std::make_shared<CaptureHandler>();
  // Added first and therefore run second: `other` must still get "first" although the set changes
  // in the middle of that fan-out.
  logger.Add(other);
  logger.Add(h);
  logger.Info("first");
  logger.Info("second");
  EXPECT_EQ(h->calls, 1);
  EXPECT_EQ(other->records().size(), 2u);
  // The detached handler is released once its own call has returned.
  EXPECT_EQ(h.use_count(), 1);
}

}  // namespace
}  // namespace quarn::log
