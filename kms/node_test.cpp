/*
 * Runs the client's node calls against in-process test servers and checks both sides: what the
 * caller gets back, and the target, method, headers and body the server recorded. Stopped servers
 * supply hosts that refuse connections. Reply hooks supply malformed answers, so that errors can
 * be checked for the host they name.
 */
#include "kms/node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "kms/client.h"
#include "kms/error.h"
#include "kms/test_client.h"
#include "kms/test_server.h"

namespace quarn::kms {
namespace {

using testing::NewTestClient;
using testing::TestServer;

// The server is destroyed on return, so its address stays well formed but nothing listens there
// any more.
std::string ClosedHost() {
  TestServer gone;
  return gone.host();
}

std::string ReadAllOf(StreamResponse& s) {
  std::string out;
  uint8_t buf[512];
  for (;;) {
    auto n = s.Read(buf);
    // Stops at any error, not only at the end; a stream that breaks off shows up as missing
    // content in the caller's comparison.
    if (!n.ok()) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

TEST(NodeTest, LiveJoinsHostErrorsInHostOrder) {
  TestServer a, b;
  auto client = NewTestClient({&a, &b});
  const std::string down1 = ClosedHost(), down2 = ClosedHost();
  const Context ctx = Context::Background();

  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success throughout
  // these tests.
  Error all = client->Live(ctx, {});
  EXPECT_FALSE(all) << all.message();
  EXPECT_EQ(a.requests().back().target, "/v1/health/live");
  EXPECT_EQ(a.requests().back().method, "GET");

  Error one = client->Live(ctx, LiveRequest{{a.host(), down1}});
  ASSERT_TRUE(one);
  // One failure among two hosts is still a joined error, but its message is that of its only
  // member, without extra text.
  ASSERT_EQ(one.joined().size(), 1u);
  EXPECT_EQ(one.message(), one.joined()[0].message());
  EXPECT_TRUE(one.message().starts_with("\"" + down1 + "\": ")) << one.message();

  // A working host stands between the two dead ones: it adds no entry, and the others keep the
  // order of the request.
  Error both = client->Live(ctx, LiveRequest{{down2, b.host(), down1}});
  ASSERT_EQ(both.joined().size(), 2u);
  EXPECT_TRUE(both.joined()[0].message().starts_with("\"" + down2 + "\": "));
  EXPECT_TRUE(both.joined()[1].message().starts_with("\"" + down1 + "\": "));
  EXPECT_EQ(both.message(), both.joined()[0].message() + "\n" + both.joined()[1].message());

  client->load_balancer().RemoveHost(a.host());
  client->load_balancer().RemoveHost(b.host());
  size_t seen = a.request_count() + b.request_count();
  // With the balancer empty there is no host to ask; the call succeeds and neither server's count
  // moves.
  EXPECT_FALSE(client->Live(ctx, {}));
  EXPECT_EQ(a.request_count() + b.request_count(), seen);
}

TEST(NodeTest, RestartAndProfiling) {
  TestServer a, b;
  auto client = NewTestClient({&a, &b});
  const Context ctx = Context::Background();

  ASSERT_FALSE(client->Restart(ctx, {}));
  // The sum is checked because either server may be the one picked.
  EXPECT_EQ(a.request_count() + b.request_count(), 1u);
  ASSERT_FALSE(client->Restart(ctx, RestartRequest{{a.host(), b.host()}}));
  EXPECT_EQ(a.requests().back().target, "/v1/debug/restart?self");
  EXPECT_EQ(b.requests().back().target, "/v1/debug/restart?self");

  // The fields are positional: cpu on, heap off, tasks and thread both on, block rate 0, mutex
  // fraction 5. The zero rate must be missing from the query.
  StartProfilingRequest start{a.host(), true, false, true, true, 0, 5};
  ASSERT_FALSE(client->StartProfiling(ctx, start));
  EXPECT_EQ(a.requests().back().target, "/v1/debug/pprof?cpu=true&heap=false&thread=all&mutex=5");
  EXPECT_EQ(a.requests().back().method, "POST");
  ASSERT_FALSE(client->StartProfiling(ctx, StartProfilingRequest{a.host(), false, true, true, false, 2, 0}));
  EXPECT_EQ(a.requests().back().target, "/v1/debug/pprof?cpu=false&heap=true&thread=runtime&block=2");

  auto st = client->ProfilingStatus(ctx, ProfilingStatusRequest{a.host()});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(st->cpu);
  EXPECT_EQ(st->block_rate, 3);

  auto prof = client->StopProfiling(ctx, StopProfilingRequest{a.host()});
  ASSERT_TRUE(prof.ok());
  EXPECT_EQ(ReadAllOf(**prof), "profile-archive");
  EXPECT_EQ(a.requests().back().accept, "application/*, gzip");

  // A required host has no balancer choice.
  EXPECT_TRUE(client->StartProfiling(ctx, StartProfilingRequest{}));
}

TEST(NodeTest, ReadAndWriteDatabase) {
  TestServer s;
  auto client = NewTestClient({&s});
  const Context ctx = Context::Background();
  std::string db(100000, '\0');
  // The values repeat only every 256 bytes, so most lost, repeated or swapped pieces change the
  // content. The size also forces many reads through the 512-byte buffer of ReadAllOf.
  for (size_t i = 0; i < db.size(); i++) db[i] = static_cast<char>(i * 7);

  for (bool gzip : {false, true}) {
    // The same bytes must come back either way; compression is invisible to the caller.
    s.SetDatabase(db, gzip);
    auto r = client->ReadDB(ctx, ReadDBRequest{});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(ReadAllOf(**r), db) << gzip;
    EXPECT_EQ(s.requests().back().accept, "application/*, gzip");
  }

  // A reply that claims gzip but is not fails at once, with its host.
  s.SetHook([](http::Request& req, http::ResponseWriter& w, const std::string&) {
    if (req.path() != "/v1/db") return false;
    w.header().Set("Content-Encoding", "gzip");
    w.WriteHeader(200);
    (void)w.Write("plain text, not gzip");
    return true;
  });
  // The error comes from ReadDB itself, before a stream is handed out, because the header is
  // checked when the stream is opened.
  auto bad = client->ReadDB(ctx, ReadDBRequest{s.host()});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "\"" + s.host() + "\": gzip: invalid header");
  s.SetHook(nullptr);

  // mkstemp writes the chosen name into this array, so it can't be a string literal.
  char path[] = "/tmp/quarn-writedb-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string file(4096, 'f');
  ASSERT_EQ(write(fd, file.data(), file.size()), 4096);
  close(fd);
  auto body = FileBody::Open(path);
  ASSERT_TRUE(body.ok());
  ASSERT_FALSE(client->WriteDB(ctx, WriteDBRequest{s.host(), body->get()}));
  // The name can go while the body still has the file open; the descriptor stays valid until it is
  // closed.
  unlink(path);
  EXPECT_EQ(s.uploaded(), file);
  EXPECT_EQ(s.requests().back().content_length, 4096);
  EXPECT_EQ(s.requests().back().method, "PUT");
  // The Accept value is the only header that WriteDB adds.
  EXPECT_EQ(s.requests().back().content_type, "");

  // A stream of unknown length goes in chunks.
  struct Unsized final : BodyStream {
    int left = 3;
    Result<size_t> Read(std::span<uint8_t> buf) override {
      // The counter gives one byte for each of 3, 2 and 1, then ends the stream at 0.
      if (left-- == 0) return kErrEOF;
      buf[0] = 'x';
      return size_t{1};
    }
    Error Close() override { return Error(); }
  } unsized;
  // This stream is not a SizedBody, so its length goes out as -1 and the server finds the end from
  // the chunks.
  ASSERT_FALSE(client->WriteDB(ctx, WriteDBRequest{s.host(), &unsized}));
  EXPECT_EQ(s.uploaded(), "xxx");
  EXPECT_EQ(s.requests().back().content_length, -1);
}

TEST(NodeTest, Logs) {
  TestServer s, other;
  auto client = NewTestClient({&s, &other});
  const Context ctx = Context::Background();

  LogRequest req;
  req.host = s.host();
  req.level = 4;
  req.message = "hello";
  auto logs = client->Logs(ctx, req);
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  log::LogRecord rec;
  std::vector<std::string> got;
  while ((*logs)->Next(&rec)) got.push_back(rec.message);
  EXPECT_EQ(got, (std::vector<std::string>{"hello 0", "hello 1", "hello 2"}));
  // Close reports how the reading ended: kErrEOF after the last record means a complete stream.
  EXPECT_TRUE(Is((*logs)->Close(), kErrEOF));
  EXPECT_EQ(s.requests().back().content_type, "application/octet-stream");

  // A named host that refuses fails alone.
  req.host = ClosedHost();
  // Counting both servers shows that the client did not move on to another host after the named
  // one refused.
  size_t before = s.request_count() + other.request_count();
  auto refused = client->Logs(ctx, req);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("\"" + req.host + "\": ")) << refused.error().message();
  EXPECT_EQ(s.request_count() + other.request_count(), before);

  s.SetHook([](http::Request&, http::ResponseWriter& w, const std::string&) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write("[]");
    return true;
  });
  req.host = s.host();
  auto json = client->Logs(ctx, req);
  ASSERT_FALSE(json.ok());
  // The reply has status 200, so it is the content type alone that makes Logs refuse it.
  EXPECT_EQ(json.error().message(), "\"" + s.host() + "\": kms: invalid content-type 'application/json'");
}

}  // namespace
}  // namespace quarn::kms
