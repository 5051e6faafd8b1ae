/*
 * Drives Route through a real TLS server and real clients, so that the checks, limits and
 * deadlines are seen as a caller sees them. A test stores a route in the fixture, sends a request
 * over HTTP/2 or HTTP/1.1 and examines the reply; the server's handler copies the stored route
 * under the mutex for each request and serves it behind counting wrappers. Two tests use curl and
 * openssl from the shell for requests that another client must form. The encoding choice and the
 * error search are also tested alone, without a server.
 */
#include "internal/api/route.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "internal/api/error.h"
#include "internal/api/response.h"
#include "internal/base/format.h"
#include "internal/http/client.h"
#include "internal/http/testutil.h"
#include "kms/error.h"
#include "kms/protobuf/response.pb.h"

namespace quarn::api {
namespace {

using http::testing::MakeCert;
using http::testing::TestCert;
using http::testing::TestServer;
using Clock = std::chrono::steady_clock;

// A server whose every request goes to the route the test set last, and
// clients with and without a client certificate, over HTTP/2 and HTTP/1.1.
class RouteTest : public ::testing::Test {
 protected:
  // Two certificates: the server's, which the clients trust, and the client's, whose identity the
  // handlers should see.
  RouteTest() : server_cert_(MakeCert("EC")), client_cert_(MakeCert("EC", "client")) {
    http::ServerConfig cfg = http::testing::QuietServerConfig(server_cert_, 2);
    cfg.handler = [this](http::Request& r, http::ResponseWriter& w) {
      Route route;
      {
        std::lock_guard<std::mutex> l(mu_);
        // The route is copied under the lock and served after it is released; a slow handler would
        // otherwise block the other requests and SetRoute. The path "/v1/slow" selects the second
        // route, so two routes can be live at once.
        route = r.path() == "/v1/slow" ? slow_route_ : route_;
      }
      // A counting layer around the route, as the route table has.
      metrics::ResponseWriter counted(w);
      metrics::ReadCounter body(r);
      route.Serve(counted, body, r);
      std::lock_guard<std::mutex> l(mu_);
      // Stored once the route has returned, when the status and both byte counts are complete.
      counted_ = {counted.Status(), counted.N, body.N};
    };
    server_ = std::make_unique<TestServer>(std::move(cfg));
  }

  // Takes effect for requests that reach the handler afterwards; one that is already running keeps
  // its own copy.
  void SetRoute(Route r) {
    std::lock_guard<std::mutex> l(mu_);
    route_ = std::move(r);
  }

  // Each call makes a new client, so a test chooses the protocol and whether a certificate is sent
  // without disturbing another client's connections.
  std::unique_ptr<http::Client> NewClient(bool http2, bool with_cert = true) {
    http::ClientConfig cc;
    cc.http2 = http2;
    cc.tls.ca_pem = server_cert_.pem;
    if (with_cert) cc.tls.certificate = client_cert_.cert;
    auto c = http::Client::New(std::move(cc));
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }

  // An empty URL means "/v1/test". A failed request marks the test as failed and gives nullptr,
  // which is why callers assert the pointer before they use it.
  std::unique_ptr<http::ClientResponse> Do(http::Client& c, http::ClientRequest req) {
    if (req.url.empty()) req.url = server_->url("/v1/test");
    auto resp = c.Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    return resp.ok() ? std::move(*resp) : nullptr;
  }

  // Reads the rest of the reply, so it gives the body only once per response.
  static std::string Body(http::ClientResponse& resp) {
    auto b = resp.ReadAll();
    EXPECT_TRUE(b.ok());
    return b.ok() ? *b : std::string();
  }

  TestCert server_cert_, client_cert_;
  // What the counting wrappers recorded for the last request that finished.
  struct Counted {
    uint32_t status = 0;
    int64_t written = 0, read = 0;
  };
  // Returns a copy made under the lock, because the server's handler writes the same field.
  Counted counted() {
    std::lock_guard<std::mutex> l(mu_);
    return counted_;
  }

  std::mutex mu_;
  Route route_;
  Route slow_route_;
  Counted counted_;
  // Declared last and so destroyed first: its handler still uses the mutex, the routes and the
  // counts above.
  std::unique_ptr<TestServer> server_;
};

// Gives `r` a handler that reports what it received through the fields of a VersionResponse: the
// method in `version`, the path in `host`, the identity in `commit`, and in `fips140` whether the
// encoding is binary. Tests read those fields back under these borrowed meanings.
Route Echo(Route r = Route{}) {
  r.handler = HandlerFunc::New([](Request& req) {
    zorva::kms::VersionResponse out;
    out.set_version(req.method());
    out.set_host(req.path());
    out.set_commit(req.identity.String());
    out.set_fips140(req.content_type == EncodingBinary);
    (void)req.ReplyMessage(200, &out);
  });
  return r;
}

// Each case lists header lines in order. The pairs that differ in one detail matter most: two
// Accept values on one line give JSON, the same two on separate lines give binary.
TEST(NegotiateEncodingTest, ContentTypeAndAcceptLines) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> lines;
    Encoding want;
  };
  const Case cases[] = {
      {{}, EncodingJSON},
      {{{"Content-Type", "application/octet-stream"}, {"Accept", "application/json"}}, EncodingBinary},
      {{{"Content-Type", "application/octet-stream; charset=x"}}, EncodingJSON},
      {{{"Content-Type", "application/octet-stream; charset=x"}, {"Accept", "application/*"}}, EncodingBinary},
      {{{"Accept", "application/octet-stream"}}, EncodingBinary},
      {{{"Accept", "application/*"}}, EncodingBinary},
      {{{"Accept", "application/*; q=0.5"}}, EncodingBinary},
      {{{"Accept", "*/*"}}, EncodingJSON},
      {{{"Accept", "application/json"}}, EncodingJSON},
      {{{"Accept", "application/json, application/octet-stream"}}, EncodingJSON},
      {{{"Accept", "application/json"}, {"Accept", "application/octet-stream"}}, EncodingBinary},
      {{{"Accept", "text/*"}}, EncodingJSON},
      {{{"Accept", "applic*"}}, EncodingJSON},                // '*' not after '/'
      {{{"Accept", "*"}}, EncodingJSON},                      // '*' at position 0
      {{{"Accept", "application/octet-stream*"}}, EncodingJSON},
      {{{"Accept", "application/oct*"}}, EncodingJSON},
  };
  for (const Case& c : cases) {
    http::Header h;
    std::string desc;
    for (auto& [k, v] : c.lines) {
      // Add and not Set, because a case may hold several Accept lines that must stay separate.
      h.Add(k, v);
      desc += k + ": " + v + "; ";
    }
    EXPECT_EQ(NegotiateEncoding(h), c.want) << desc;
  }
}

// The search goes through wrapped and joined errors in order and returns the first one with a
// status. In the join below, 409 sits inside a wrapper but comes before the bare 404, so 409 is
// found.
TEST(IsErrorTest, FindsTheFirstStatusDepthFirst) {
  const Error api404 = Error::WithStatus(404, "key does not exist");
  const Error api409 = Error::WithStatus(409, "key already exists");
  // No error, and an error without a status, both give an empty result.
  EXPECT_FALSE(IsError(Error()));
  EXPECT_FALSE(IsError(Error::New("plain")));
  EXPECT_EQ(IsError(api404), api404);
  EXPECT_EQ(IsError(Errorf("outer: %w", Errorf("middle: %w", api404))), api404);
  EXPECT_EQ(IsError(Error::Join({Error::New("a"), Errorf("b: %w", api409), api404})), api409);
  // The same search from the outside in: a wrapper around a join, whose first member has no
  // status.
  EXPECT_EQ(IsError(Error::Wrap("w", Error::Join({Error::New("a"), api404}))), api404);
}

TEST_F(RouteTest, IdentityPathAndEncodingReachTheHandler) {
  SetRoute(Echo(Route{.method = "GET"}));
  // The whole exchange runs over HTTP/2 and then HTTP/1.1; the route must behave the same on both.
  for (bool h2 : {true, false}) {
    auto c = NewClient(h2);
    http::ClientRequest req;
    // A wildcard subtype is enough to get a binary reply.
    req.header.Add("Accept", "application/*");
    auto resp = Do(*c, std::move(req));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status(), 200);
    EXPECT_EQ(resp->header().Get("Content-Type"), "application/octet-stream");
    zorva::kms::VersionResponse out;
    // False means no error here, so this asserts that the reply was decoded.
    ASSERT_FALSE(ReadMessage(*resp, &out));
    EXPECT_EQ(out.version(), "GET");
    EXPECT_EQ(out.host(), "/v1/test");
    EXPECT_EQ(out.commit(), client_cert_.id.String());
    // Set by Echo when the route negotiated binary, so it confirms the handler's view and not only
    // the reply's header.
    EXPECT_TRUE(out.fips140());

    // JSON by default, with the declared field names and defaults left out.
    auto json = Do(*c, http::ClientRequest{});
    ASSERT_TRUE(json);
    EXPECT_EQ(json->header().Get("Content-Type"), "application/json");
    // `fips140` is false for a JSON request and therefore missing from the text, like the other
    // fields that Echo leaves unset.
    EXPECT_EQ(Body(*json), Format(R"({"Version":"GET","Commit":"%s","Host":"/v1/test"})", client_cert_.id.String()));
  }
}

TEST_F(RouteTest, RefusalsOfTheFramework) {
  auto c = NewClient(true);
  // The same kind of client without a certificate: the TLS handshake succeeds, and it is the route
  // that refuses.
  auto anon = NewClient(true, /*with_cert=*/false);

  // No certificate: 400, a JSON object whose only key is Message.
  SetRoute(Echo(Route{.method = "GET"}));
  auto resp = Do(*anon, http::ClientRequest{});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 400);
  EXPECT_EQ(Body(*resp),
            R"({"Message":"client certificate required: client has not sent any certificate during the TLS handshake"})");

  // A route that allows it serves the caller with the zero identity.
  SetRoute(Echo(Route{.method = "GET", .allow_without_cert = true}));
  // The lambda builds the header in place, since the request is written as a single expression.
  resp = Do(*anon, http::ClientRequest{.header = [] {
    http::Header h;
    h.Add("Accept", "application/octet-stream");
    return h;
  }()});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 200);
  zorva::kms::VersionResponse out;
  ASSERT_FALSE(ReadMessage(*resp, &out));
  // The zero identity prints as an empty string.
  EXPECT_EQ(out.commit(), "");

  // Wrong method: 405 with Allow, and the error read back as an API error.
  SetRoute(Echo(Route{.method = "PUT"}));
  // The refusal is read back for a JSON caller and for a binary one; ReadError goes by the reply's
  // Content-Type, so both must give the same status and message.
  for (bool binary : {false, true}) {
    http::ClientRequest req;
    req.method = "DELETE";
    if (binary) req.header.Add("Content-Type", "application/octet-stream");
    resp = Do(*c, std::move(req));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status(), 405);
    EXPECT_EQ(resp->header().Get("Allow"), "PUT");
    Error err = ReadError(*resp);
    EXPECT_EQ(err.status(), 405);
    EXPECT_EQ(err.message(), "invalid HTTP method 'DELETE' for route");
  }
}

// Covers both ways to exceed a limit. A declared length is refused by the route with 413 before
// the handler runs; an undeclared one is noticed only while the handler reads.
TEST_F(RouteTest, BodyLimits) {
  auto c = NewClient(false);
  auto h2 = NewClient(true);
  // Sends a POST either with a body of known length or, when `declared` is false, from a source
  // that is read piece by piece and announces no length.
  auto post = [&](http::Client& cl, std::string body, bool declared) {
    http::ClientRequest req;
    req.method = "POST";
    if (declared) {
      req.body = std::move(body);
    } else {
      // The text and the offset are shared pointers because the lambda is not mutable: it can
      // still advance the offset, and both live as long as the source does.
      auto data = std::make_shared<std::string>(std::move(body));
      auto off = std::make_shared<size_t>(0);
      req.body_source = [data, off](char* buf, size_t n) -> Result<size_t> {
        // At the end the difference is 0, so the source returns 0 and the body ends.
        size_t k = std::min(n, data->size() - *off);
        std::memcpy(buf, data->data() + *off, k);
        *off += k;
        return k;
      };
    }
    return Do(cl, std::move(req));
  };
  // The handler reads the whole body and answers its length.
  auto reader = [](Route r) {
    r.handler = HandlerFunc::New([](Request& req) {
      auto all = req.ReadAll();
      if (!all.ok()) {
        (void)req.Failf(422, "read: %s", all.error().message());
        return;
      }
      (void)req.Failf(200, "%d", all->size());
    });
    // Returns the route with its limit unchanged and the reading handler added.
    return r;
  };

  SetRoute(reader(Route{.max_body = 1 << 20}));
  auto counted_resp = post(*h2, std::string(5000, 'a'), true);
  EXPECT_EQ(counted_resp->status(), 200);
  const std::string counted_body = Body(*counted_resp);
  // The wrappers must agree with the wire: 5000 bytes read, and as many written as the client
  // received in the body.
  EXPECT_EQ(counted().status, 200u);
  EXPECT_EQ(counted().read, 5000);
  EXPECT_EQ(counted().written, static_cast<int64_t>(counted_body.size()));

  // A limit of 0 refuses a single declared byte. The read count stays 0 because the refusal comes
  // before the body is touched.
  SetRoute(reader(Route{.max_body = 0}));
  auto resp = post(*c, "x", true);
  EXPECT_EQ(resp->status(), 413);
  EXPECT_EQ(counted().status, 413u);
  EXPECT_EQ(counted().read, 0);
  EXPECT_EQ(ReadError(*resp).message(), "request body exceeds request body limit");
  // An empty body still fits a limit of 0.
  resp = post(*c, "", true);
  EXPECT_EQ(resp->status(), 200);

  // The limit is inclusive: 11 bytes are refused and 10 pass, and the handler answers with the
  // length it read.
  SetRoute(reader(Route{.max_body = 10}));
  resp = post(*h2, std::string(11, 'a'), true);
  EXPECT_EQ(resp->status(), 413);
  resp = post(*h2, std::string(10, 'a'), true);
  EXPECT_EQ(ReadError(*resp).message(), "10");
  // Without a declared length the body is cut at the limit: the handler's
  // read fails.
  resp = post(*c, std::string(11, 'a'), false);
  EXPECT_EQ(resp->status(), 422);
  // Exactly at the limit an undeclared body is read to its end without an error.
  resp = post(*c, std::string(10, 'a'), false);
  EXPECT_EQ(ReadError(*resp).message(), "10");

  // A negative limit turns off both the length check and the cap on reading. The first body has
  // 3145728 bytes, above the 1048576 used earlier.
  SetRoute(reader(Route{.max_body = -1}));
  resp = post(*h2, std::string(3 << 20, 'a'), true);
  EXPECT_EQ(ReadError(*resp).message(), std::to_string(3 << 20));
  resp = post(*c, std::string(100000, 'a'), false);
  EXPECT_EQ(ReadError(*resp).message(), "100000");
}

// The handler decodes a message and sends it back, so one exchange covers reading and writing in
// the negotiated encoding.
TEST_F(RouteTest, ReadMessageInTheNegotiatedEncoding) {
  Route r{.method = "POST", .max_body = 1 << 20};
  r.handler = HandlerFunc::New([](Request& req) {
    zorva::kms::VersionResponse in;
    if (Error err = req.ReadMessage(&in)) {
      (void)req.Error(Errorf("reading: %w", err));
      return;
    }
    (void)req.ReplyMessage(201, &in);
  });
  SetRoute(r);
  auto c = NewClient(false);

  zorva::kms::VersionResponse msg;
  msg.set_version("v1");
  // A large field, yet well under the limit of 1048576 bytes, so the body has to be read in full
  // to compare equal.
  msg.set_host(std::string(200000, 'h'));
  http::ClientRequest req;
  req.method = "POST";
  req.header.Add("Content-Type", "application/octet-stream");
  req.body = msg.SerializeAsString();
  auto resp = Do(*c, std::move(req));
  ASSERT_EQ(resp->status(), 201);
  zorva::kms::VersionResponse back;
  ASSERT_FALSE(ReadMessage(*resp, &back));
  EXPECT_EQ(back.host(), msg.host());

  // No Content-Type and no Accept line, so the body is taken as JSON. The field names are the ones
  // the message declares, including "api_version".
  req = http::ClientRequest{.method = "POST", .body = R"({"Version":"v2","api_version":"x"})"};
  resp = Do(*c, std::move(req));
  ASSERT_EQ(resp->status(), 201);
  ASSERT_FALSE(ReadMessage(*resp, &back));
  EXPECT_EQ(back.version(), "v2");
  EXPECT_EQ(back.apiversion(), "x");

  // Unknown fields are refused: a plain decoder error is a 500 with its text.
  resp = Do(*c, http::ClientRequest{.method = "POST", .body = R"({"Nope":1})"});
  EXPECT_EQ(resp->status(), 500);
  EXPECT_TRUE(ReadError(*resp).message().starts_with("reading: ")) << ReadError(*resp).message();

  // A body without a declared length: 411, wrapped but still answered
  // with the inner error's status and text.
  http::ClientRequest chunked{.method = "POST"};
  // Lets the source deliver a single byte on its first call and the end of the body on the next.
  auto sent = std::make_shared<bool>(false);
  chunked.body_source = [sent](char* buf, size_t) -> Result<size_t> {
    if (*sent) return size_t{0};
    *sent = true;
    buf[0] = '{';
    return size_t{1};
  };
  resp = Do(*c, std::move(chunked));
  EXPECT_EQ(resp->status(), 411);
  EXPECT_EQ(ReadError(*resp).message(), "request content length is negative");
}

// The handler records both deadlines, its context's and its connection's, and the test compares
// them after the reply has arrived.
TEST_F(RouteTest, TimeoutSetsContextAndDeadline) {
  struct Seen {
    std::optional<Clock::time_point> ctx_deadline, conn_deadline;
    Clock::time_point at;
  };
  // Shared between the test and the handler. The handler fills it before it replies, and the test
  // reads it after the response.
  auto seen = std::make_shared<Seen>();
  auto route = [seen](bool cancel) {
    Route r{.timeout = Duration::Seconds(30), .cancel_on_timeout = cancel};
    r.handler = HandlerFunc::New([seen](Request& req) {
      seen->at = Clock::now();
      seen->ctx_deadline = req.context().Deadline();
      seen->conn_deadline = req.deadline();
      (void)req.Reply(204, "");
    });
    return r;
  };
  auto c = NewClient(true);
  // Allows two seconds either way, because the deadlines are set some time after `before` was
  // taken.
  auto near = [](Clock::time_point got, Clock::time_point want) {
    auto d = got > want ? got - want : want - got;
    return d < std::chrono::seconds(2);
  };

  SetRoute(route(true));
  auto before = Clock::now();
  ASSERT_EQ(Do(*c, http::ClientRequest{})->status(), 204);
  ASSERT_TRUE(seen->ctx_deadline && seen->conn_deadline);
  EXPECT_TRUE(near(*seen->ctx_deadline, before + std::chrono::seconds(30)));
  // The connection's deadline is set a moment after the context's, so the gap is 100 ms plus the
  // time between the two steps. The bounds of 99 and 200 ms leave room for that.
  EXPECT_EQ(*seen->conn_deadline - *seen->ctx_deadline > std::chrono::milliseconds(99), true);
  EXPECT_TRUE(*seen->conn_deadline - *seen->ctx_deadline < std::chrono::milliseconds(200));

  SetRoute(route(false));
  before = Clock::now();
  ASSERT_EQ(Do(*c, http::ClientRequest{})->status(), 204);
  // Without `cancel_on_timeout` the context carries no deadline of its own, and the connection's
  // is the plain 30 seconds.
  EXPECT_FALSE(seen->ctx_deadline);
  ASSERT_TRUE(seen->conn_deadline);
  EXPECT_TRUE(near(*seen->conn_deadline, before + std::chrono::seconds(30)));
}

TEST_F(RouteTest, CancelledContextStillAnswersWithinTheGrace) {
  // The handler waits for its context, which the time-out ends; the
  // connection's deadline is 100 ms later, so the reply still goes out.
  Route r{.timeout = Duration::Milliseconds(200), .cancel_on_timeout = true};
  // The context ends at about 200 ms and the connection at about 300 ms; the reply has to go out
  // between them. The wait of 20 seconds is only an upper bound for a context that fails to end.
  r.handler = HandlerFunc::New([](Request& req) {
    bool ended = req.context().WaitFor(Duration::Seconds(20));
    (void)req.Failf(503, "ended=%t err=%s", ended, req.context().Err().message());
  });
  SetRoute(r);
  // On HTTP/1.1 the deadline belongs to the connection, on HTTP/2 to the stream; the grace has to
  // work for both.
  for (bool h2 : {true, false}) {
    auto c = NewClient(h2);
    auto resp = Do(*c, http::ClientRequest{});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status(), 503);
    EXPECT_EQ(ReadError(*resp).message(), "ended=true err=context deadline exceeded");
  }
}

TEST_F(RouteTest, TimeoutEndsOneStreamNotTheConnection) {
  // The slow route's deadline resets its own stream; the other requests on
  // the same HTTP/2 connection go on.
  {
    // SetRoute sets only the ordinary route, so the slow one is stored here under the same lock.
    std::lock_guard<std::mutex> l(mu_);
    // `cancel_on_timeout` stays false, so there is no grace: the connection's deadline itself ends
    // the request at 200 ms, before "late" can be sent.
    slow_route_ = Route{.timeout = Duration::Milliseconds(200)};
    slow_route_.handler = HandlerFunc::New([](Request& req) {
      (void)req.context().WaitFor(Duration::Seconds(20));
      (void)req.Reply(200, "late");
    });
  }
  SetRoute(Echo(Route{.method = "GET"}));
  auto c = NewClient(true);
  ASSERT_EQ(Do(*c, http::ClientRequest{})->status(), 200);
  // Counts the connections before the slow request, for comparison with the count at the end.
  EXPECT_EQ(server_->server()->open_connections(), 1u);

  // Calls the client directly, because the fixture's Do treats a failed request as a test failure
  // and here a failure is expected.
  auto slow = c->Do(Context::Background(), http::ClientRequest{.url = server_->url("/v1/slow")});
  // The reset may surface as a failed request or, if a response object was returned, as a failed
  // read of its body. Both are accepted.
  if (slow.ok()) {
    EXPECT_FALSE((*slow)->ReadAll().ok());  // reset before the body
  }
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Do(*c, http::ClientRequest{})->status(), 200);
  // Still one connection: the later requests used the old one and did not have to open another.
  EXPECT_EQ(server_->server()->open_connections(), 1u);
}

TEST_F(RouteTest, ErrorRepliesUseTheInnerAPIError) {
  // The handler keeps the shared pointer, so each case can change the error without setting a new
  // route. It is changed only between requests.
  auto err = std::make_shared<Error>();
  Route r;
  r.handler = HandlerFunc::New([err](Request& req) { (void)req.Error(*err); });
  SetRoute(r);
  auto c = NewClient(true);
  struct Case {
    Error err;
    int status;
    std::string message;
  };
  // In the first two cases the outer text is dropped and only the API error's own message is sent.
  // The third has no status inside, so its whole text goes out with 500.
  const Case cases[] = {
      {Errorf("db: lookup: %w", kms::kErrKeyMissing), 404, "key does not exist"},
      {Error::Join({Error::New("first"), Errorf("x: %w", kms::kErrAccessDenied)}), 403,
       "access denied: insufficient permissions"},
      {Errorf("plain failure: %s", "disk full"), 500, "plain failure: disk full"},
  };
  for (const Case& tc : cases) {
    *err = tc.err;
    auto resp = Do(*c, http::ClientRequest{});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status(), tc.status);
    // Compares the whole body, so an extra key would be noticed; %q adds the quotes around the
    // message.
    EXPECT_EQ(Body(*resp), Format(R"({"Message":%q})", tc.message));
  }
}

// Writes the client's certificate and key for curl.
void WritePEM(const TestCert& tc, const std::string& cert_path, const std::string& key_path) {
  std::ofstream(cert_path) << tc.pem;
  // The key is written to memory first, unencrypted: no cipher and no passphrase are given.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, tc.cert->key(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so it must be copied out before BIO_free.
  std::ofstream(key_path) << std::string(data, static_cast<size_t>(len));
  BIO_free(bio);
}

// Runs `cmd` through the shell and returns what it wrote to standard output. The exit status is
// not reported, and a command that cannot be started gives an empty string, so callers judge by
// the text.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Repeats the main cases with an independent client, which sends repeated Accept lines exactly as
// they are given on its command line.
TEST_F(RouteTest, Curl) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("api_route_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = dir / "ca.pem", cert = dir / "c.pem", key = dir / "k.pem";
  std::ofstream(ca) << server_cert_.pem;
  WritePEM(client_cert_, cert, key);
  SetRoute(Echo(Route{.method = "GET"}));
  // Format turns %% into %, so curl sees its own %{...} variables and adds the status and
  // Content-Type after the body. The string ends with a space, ready for more options or the URL.
  const std::string base = Format("curl -s --cacert %s -w ' %%{http_code} %%{content_type}' ", ca);

  // Two Accept lines: the second passes, so the reply is binary.
  std::string out = RunCommand(base + Format("--http2 --cert %s --key %s -H 'Accept: application/json' "
                                      "-H 'Accept: application/octet-stream' %s -o /dev/null",
                                      cert, key, server_->url("/v1/test")));
  // The body went to /dev/null, so only the text from -w is left, with its leading space.
  EXPECT_EQ(out, " 200 application/octet-stream");
  // One line with both values: JSON.
  out = RunCommand(base + Format("--http1.1 --cert %s --key %s -H 'Accept: application/json, application/octet-stream' %s",
                          cert, key, server_->url("/v1/test")));
  // Here the body is kept, and the status and type follow it directly.
  EXPECT_EQ(out, Format(R"({"Version":"GET","Commit":"%s","Host":"/v1/test"} 200 application/json)",
                        client_cert_.id.String()));
  // Without a certificate.
  out = RunCommand(base + server_->url("/v1/test"));
  EXPECT_EQ(out,
            R"({"Message":"client certificate required: client has not sent any certificate during the TLS handshake"} 400 application/json)");
  // Removes the private key along with the certificates.
  std::filesystem::remove_all(dir);
}

TEST_F(RouteTest, PathGetsALeadingSlash) {
  // A request target without '/' in front, sent by hand over TLS.
  const auto dir = std::filesystem::temp_directory_path() / ("api_path_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = dir / "c.pem", key = dir / "k.pem";
  WritePEM(client_cert_, cert, key);
  // Echo returns the path as the handler sees it, which makes the added slash visible in the
  // reply.
  SetRoute(Echo(Route{.method = "GET"}));
  // The doubled backslashes leave \r\n for the shell's printf to expand. "Connection: close" lets
  // the server end the exchange, and timeout stops the command after 20 seconds if it does not.
  const std::string out = RunCommand(Format(
      "printf 'GET v1/test HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
      "timeout 20 openssl s_client -quiet -alpn http/1.1 -cert %s -key %s -connect 127.0.0.1:%d 2>/dev/null",
      cert, key, server_->port()));
  // Searches instead of comparing, because the output also holds the status line and the headers.
  EXPECT_NE(out.find(R"("Host":"/v1/test")"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn::api
