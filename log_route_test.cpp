// The log stream route on a node over HTTPS: refusals, the text, JSON and
// binary forms with their filters and history, the end of a stream when
// its client goes away, and a client that stops reading.
#include "log_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "debug_routes_testing.h"
#include "internal/log/logger.h"
#include "kms/protobuf/log.pb.h"
#include "kms/protobuf/request.pb.h"
#include "server_testing.h"

namespace quarn {
namespace {

using servertest::Node;

// Bounds each polling loop of these tests, so that a missing record fails a test instead of
// hanging it.
constexpr auto kDeadline = std::chrono::seconds(10);

// One open stream, read as it comes.
class Stream {
 public:
  // When the request fails, resp_ stays null: status() then gives 0, header() an empty string, and
  // ReadUntil reads nothing.
  Stream(Node& n, http::Client& c, std::string method, const std::string& path, std::string body = "",
         std::vector<std::string> accept = {}) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Duration::Seconds(20));
    ctx_ = ctx;
    cancel_ = cancel;
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = n.url(path);
    for (const auto& a : accept) req.header.Add("Accept", a);
    if (!body.empty()) req.header.Set("Content-Type", "application/octet-stream");
    req.body = std::move(body);
    auto resp = c.Do(ctx_, std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    if (resp.ok()) resp_ = std::move(*resp);
  }
  ~Stream() {
    Close();
    cancel_();
  }

  int status() const { return resp_ ? resp_->status() : 0; }
  std::string header(std::string_view name) const { return resp_ ? std::string(resp_->header().Get(name)) : ""; }
  // Reads until `done` holds for what was read, calling `poke` between
  // reads (to log what the test waits for); false on an error or after the
  // deadline.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, const std::function<void()>& poke = {}) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    std::atomic<bool> stop{false};
    std::thread poker;
    if (poke) {
      // Poking needs a thread of its own, since Read blocks for as long as the node has nothing to
      // send. `poke` therefore runs beside `done` and must not touch `data`.
      poker = std::thread([&] {
        while (!stop.load() && std::chrono::steady_clock::now() < end) {
          poke();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
    bool ok = false;
    char buf[8192];
    while (resp_ && std::chrono::steady_clock::now() < end) {
      // Tested before each read and over all the data since the stream opened, so a condition that
      // already holds returns without reading. A later wait on the same stream needs a marker of
      // its own.
      if (done(data)) {
        ok = true;
        break;
      }
      // The deadline is looked at between reads and does not interrupt one that blocks.
      Result<size_t> n = resp_->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      data.append(buf, *n);
    }
    // The last chunk may have brought what was waited for just as the deadline passed, so the data
    // is tested once more.
    if (!ok && done(data)) ok = true;
    stop.store(true);
    // The thread uses `stop`, `end` and `poke` by reference, so it has to be joined before they go
    // out of scope.
    if (poker.joinable()) poker.join();
    return ok;
  }
  void Close() {
    if (resp_) resp_->Close();
    resp_.reset();
  }

  // Everything read so far; it outlives Close, so it can still be examined afterwards.
  std::string data;

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<http::ClientResponse> resp_;
};

// The records of a binary stream.
std::vector<zorva::kms::LogRecord> frames(const std::string& data) {
  // A frame is a four-byte big-endian length followed by that many bytes of one LogRecord: the
  // bytes 0, 0, 1, 2 announce 258. A read can end in the middle of a frame, so an incomplete tail
  // is left out, and the next call starts over with more data.
  std::vector<zorva::kms::LogRecord> out;
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data() + pos);
    size_t len = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
    if (pos + 4 + len > data.size()) break;
    zorva::kms::LogRecord r;
    EXPECT_TRUE(r.ParseFromString(data.substr(pos + 4, len)));
    out.push_back(r);
    pos += 4 + len;
  }
  return out;
}

std::vector<std::string> messages(const std::string& data) {
  std::vector<std::string> out;
  for (const auto& r : frames(data)) out.push_back(r.message());
  return out;
}

// Compares whole messages, unlike the stream's own filter, which looks for a substring.
bool hasMessage(const std::string& data, std::string_view m) {
  for (const auto& s : messages(data)) {
    if (s == m) return true;
  }
  return false;
}

// Levels travel as plain numbers; in the tests below 0 stands for INFO and 4 for WARN. Without
// `since` the field stays unset, which the route treats differently from a zero time that is sent.
std::string logRequest(int level, std::string message, std::optional<Time> since, int trace = 8) {
  zorva::kms::LogRequest req;
  req.set_level(level);
  req.set_message(std::move(message));
  req.set_tracelevel(trace);
  if (since) {
    req.mutable_since()->set_seconds(since->UnixSeconds());
    req.mutable_since()->set_nanos(since->Nanosecond());
  }
  return req.SerializeAsString();
}

// No stream is attached once this holds (no other handler logs DEBUG).
bool detached() {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (!log::Default().Enabled(log::kLevelDebug)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class LogRoute : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(n_.Start().ok()); }
  Node n_;
};

TEST_F(LogRoute, RefusalsComeBeforeTheStream) {
  http::Client& other = n_.client(servertest::TestIdentity::New().cert);
  for (const char* m : {"GET", "POST"}) {
    // The POST body is a valid message, so the identity is the one reason left for the refusal.
    Node::Reply r = n_.Do(other, m, "/v1/debug/log", m == std::string("POST") ? logRequest(0, "", {}) : "");
    EXPECT_EQ(r.status, 403) << m;
    EXPECT_EQ(Node::Message(r), "access denied: insufficient permissions");
    // The identity is checked before the stream's Content-Type is set, so a refusal must not carry
    // it.
    EXPECT_TRUE(r.header.Get("Content-Type") != "text/plain");
  }
  http::Client& admin = n_.admin();
  Node::Reply r = n_.Do(admin, "PUT", "/v1/debug/log");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header.Get("Allow"), "GET, POST");
  r = n_.Do(admin, "GET", "/v1/debug/log?level=verbose");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Node::Message(r), "invalid log level 'verbose'");
  // Two ways for ReadMessage to fail: a body that does not parse gives 400, while one that is too
  // large keeps its own status, 413, through the api::IsError branch.
  r = n_.Do(admin, "POST", "/v1/debug/log", "\xff\xff\xff");
  EXPECT_EQ(r.status, 400);
  r = n_.Do(admin, "POST", "/v1/debug/log", std::string(1025, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(detached());
}

TEST_F(LogRoute, TextAndJSONLines) {
  http::Client& admin = n_.admin();
  {
    Stream s(n_, admin, "GET", "/v1/debug/log?level=DeBuG");
    ASSERT_EQ(s.status(), 200);
    EXPECT_EQ(s.header("Content-Type"), "text/plain");
    // The marker is logged again and again because the live handler is registered after the
    // headers went out, so a single record logged right after the 200 could come too early.
    EXPECT_TRUE(s.ReadUntil([](const std::string& d) { return d.find("DEBUG text-marker\n") != std::string::npos; },
                            [] { log::Debug("text-marker"); }))
        << s.data;
    EXPECT_EQ(s.data.find("\x1b["), std::string::npos);  // no colours
  }
  EXPECT_TRUE(detached());
  {
    Stream s(n_, admin, "GET", "/v1/debug/log", "", {"application/json"});
    ASSERT_EQ(s.status(), 200);
    EXPECT_EQ(s.header("Content-Type"), "application/x-ndjson");
    EXPECT_TRUE(s.ReadUntil(
        [](const std::string& d) { return d.find("\"message\":\"json-marker\"}\n") != std::string::npos; },
        [] { log::Info("json-marker"); }))
        << s.data;
    // INFO is the default level.
    log::Debug("json-debug");
    // Logged after json-debug, so once json-end has arrived, a debug record that had been let
    // through would already be in the data. One call is enough here, since json-marker has shown
    // the stream to be attached.
    log::Info("json-end");
    EXPECT_TRUE(s.ReadUntil([](const std::string& d) { return d.find("json-end") != std::string::npos; }));
    EXPECT_EQ(s.data.find("json-debug"), std::string::npos);
  }
  {
    // Two types in one Accept line: that line is no JSON type.
    Stream s(n_, admin, "GET", "/v1/debug/log?level=error", "", {"application/json, text/plain"});
    ASSERT_EQ(s.status(), 200);
    EXPECT_EQ(s.header("Content-Type"), "text/plain");
    EXPECT_TRUE(s.ReadUntil([](const std::string& d) { return d.find("ERROR error-marker") != std::string::npos; },
                            [] {
                              log::Warn("warn-marker");
                              log::Error("error-marker");
                            }));
    // Each poke logs the warning ahead of the error, so an error in the data without a warning
    // shows that the level held it back.
    EXPECT_EQ(s.data.find("warn-marker"), std::string::npos);
  }
}

TEST_F(LogRoute, BinaryStreamWithFilterAndHistory) {
  // The default logger is shared by the whole process, so the test starts from an empty history
  // and clears it again at the end.
  log::Default().SetRecords({}, 200);
  const Time before = Time::Now().Add(Duration::Seconds(-1));
  {
    // The ring keeps what some handler takes.
    servertest::LogCapture stderr_like;
    log::Info("replay-one");
    log::Debug("replay-two");
    log::Warn("replay-three");
    log::Info("other");
  }
  http::Client& admin = n_.admin();

  {
    // History since a second ago, at INFO, for messages with "replay-".
    Stream s(n_, admin, "POST", "/v1/debug/log", logRequest(0, "replay-", before, /*trace=*/4));
    ASSERT_EQ(s.status(), 200);
    EXPECT_EQ(s.header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(s.ReadUntil([](const std::string& d) { return hasMessage(d, "replay-live"); },
                            [] {
                              log::Info("Replay-live");  // another case: filtered out
                              log::Info("replay-live");
                            }));
    std::vector<std::string> got = messages(s.data);
    ASSERT_GE(got.size(), 3u);
    // Of the four records logged above, replay-two falls below INFO and "other" lacks the filter
    // text, which leaves replay-one and replay-three, in that order and ahead of live records.
    EXPECT_EQ(got[0], "replay-one");
    EXPECT_EQ(got[1], "replay-three");
    // Also shows that "Replay-live" was held back, as the filter is case-sensitive.
    for (const auto& m : got) EXPECT_TRUE(m.starts_with("replay-")) << m;
    // Stack frames from the trace level on: WARN here.
    std::vector<zorva::kms::LogRecord> fs = frames(s.data);
    EXPECT_EQ(fs[0].trace_size(), 0);
    EXPECT_GT(fs[1].trace_size(), 0);
  }
  EXPECT_TRUE(detached());

  // The records logged at the start are still in the history, so each case differs in `since`
  // alone. Time() is sent as a field holding the zero time, whereas std::nullopt sends no field.
  struct Case {
    const char* what;
    std::optional<Time> since;
    bool replays;
  } cases[] = {
      {"future", Time::Now().Add(Duration::Hours(1)), false},
      {"zero time", Time(), false},
      {"no field", std::nullopt, true},
  };
  for (const Case& c : cases) {
    Stream s(n_, admin, "POST", "/v1/debug/log", logRequest(0, "replay-", c.since));
    ASSERT_EQ(s.status(), 200) << c.what;
    EXPECT_TRUE(s.ReadUntil([](const std::string& d) { return hasMessage(d, "replay-live"); },
                            [] { log::Info("replay-live"); }))
        << c.what;
    // The replay is written before live records, so the first frame tells whether there was one.
    // Live markers of earlier streams may be in the history too, but they come after replay-one.
    EXPECT_EQ(messages(s.data).front() == "replay-one", c.replays) << c.what;
  }
  log::Default().SetRecords({}, 0);
}

// A client that stops reading costs the logging threads nothing: records
// for it are dropped, and the node and other streams carry on.
TEST_F(LogRoute, SlowClientNeverHoldsUpLogging) {
  // A client of its own, with the node's API key as identity, because n_.admin() must stay usable
  // below while this one stands still.
  http::Client& stalled = n_.client(servertest::ClientCertificate(*n_.srv.State().APIKey));
  Stream slow(n_, stalled, "GET", "/v1/debug/log?level=debug");
  ASSERT_EQ(slow.status(), 200);
  // The condition holds at once, so this returns without a read, and nothing reads the stream from
  // here on.
  ASSERT_TRUE(slow.ReadUntil([](const std::string&) { return true; }));
  while (!log::Default().Enabled(log::kLevelDebug)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // At over 2 KiB a record, the queue's 256-record limit is reached at about half of its 1 MiB
  // byte limit. The loop below logs some 40 MB, and has to finish although nobody reads.
  const std::string filler(2048, 'f');
  // Far more than the stream's queue and the connection's buffers hold.
  for (int i = 0; i < 20000; ++i) log::Debugf("filler %d %s", i, filler);

  // The zero time asks for no history, so after-filler can reach this stream as a live record
  // only.
  Stream live(n_, n_.admin(), "POST", "/v1/debug/log", logRequest(0, "after-filler", Time()));
  ASSERT_EQ(live.status(), 200);
  EXPECT_TRUE(live.ReadUntil([](const std::string& d) { return hasMessage(d, "after-filler"); },
                             [] { log::Info("after-filler"); }));
  EXPECT_EQ(n_.Do(n_.admin(), "GET", "/v1/health/live", "", false).status, 200);
  // This stream is what keeps DEBUG enabled, so detached() can hold only once its request has
  // ended on the node.
  slow.Close();
  live.Close();
  EXPECT_TRUE(detached());
}

TEST(LogRouteOutside, CurlFollowsTheStream) {
  for (const char* version : {"--http1.1", "--http2"}) {
    servertest::CurlAdmin admin;
    Node n;
    n.srv.Admin = admin.id();
    n.srv.ShutdownTimeout = Duration::Milliseconds(200);
    ASSERT_TRUE(n.Start().ok());
    admin.WriteFiles(n.cert().pem);
    const std::string out = (admin.dir.path() / "stream.txt").string();
    std::pair<std::string, int> got;
    std::thread curl([&] {
      // With -N curl does not buffer its output, so records reach the file as they come. Its limit
      // of 20 seconds lies beyond the 10 seconds of the loop below.
      got = admin.Curl(std::string(version) + " -N --max-time 20 -o " + out + " " + n.url("/v1/debug/log"));
    });
    // Log until curl has written a record, then end the stream by
    // stopping the node.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    std::string text;
    // INFO is padded to the width of DEBUG and ERROR, hence the two spaces. The line break shows
    // that the record was written out whole.
    while (text.find("INFO  curl-marker\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      log::Info("curl-marker");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::ifstream in(out);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Stopping comes before the join: the stream has no end of its own, so curl would otherwise
    // run until its time limit. `got` is written by the curl thread and may be read after the
    // join.
    n.Stop();
    curl.join();
    // The curl status is printed but not tested, since a stream cut off by the node's stop may
    // count as an error for curl.
    EXPECT_NE(text.find("INFO  curl-marker\n"), std::string::npos) << version << ": " << text
                                                                  << " (curl status " << got.second << ")";
  }
}

}  // namespace
}  // namespace quarn
