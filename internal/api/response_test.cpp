/*
 * Checks the reply readers against a real TLS server, so that lengths and chunked bodies come from
 * the HTTP stack and not from a fake. Each test hands a canned reply to Get, which stores it under
 * the mutex and sends one request; the server's handler copies it out and plays it back. The test
 * then runs a reader on the response and compares status, message or decoded fields.
 */
#include "internal/api/response.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "internal/http/client.h"
#include "internal/http/testutil.h"
#include "kms/protobuf/response.pb.h"

namespace quarn::api {
namespace {

using http::testing::MakeCert;
using http::testing::TestCert;
using http::testing::TestServer;

// A peer that answers every request with the reply the test set: status,
// Content-Type and body, with or without a declared length.
struct Canned {
  // The fields are in the order in which the tests brace-initialize them; a reply that leaves out
  // the last one has a declared length.
  int status = 200;
  std::string type;
  std::string body;
  bool declared = true;
};

// Holds one server and one client per test. The handler runs on the server's side while the test
// sets the next reply, hence the mutex around `canned_`.
class ResponseTest : public ::testing::Test {
 protected:
  ResponseTest() : cert_(MakeCert("EC")) {
    http::ServerConfig cfg = http::testing::QuietServerConfig(cert_);
    cfg.handler = [this](http::Request&, http::ResponseWriter& w) {
      Canned c;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Works on a copy, so the lock is not held while the reply is written.
        c = canned_;
      }
      if (!c.type.empty()) w.header().Set("Content-Type", c.type);
      if (c.declared) w.header().Set("Content-Length", std::to_string(c.body.size()));
      w.WriteHeader(c.status);
      (void)w.Write(c.body);
      // Flushing sends the reply before the handler ends, so its length stays undeclared and the
      // client reports a negative content length.
      if (!c.declared) (void)w.Flush();
    };
    server_ = std::make_unique<TestServer>(std::move(cfg));
    http::ClientConfig cc;
    cc.http2 = false;  // chunked bodies of unknown length
    // The server's certificate is its own trust root here; without it the client would refuse the
    // handshake.
    cc.tls.ca_pem = cert_.pem;
    client_ = std::move(*http::Client::New(std::move(cc)));
  }

  // Stores the reply first and only then sends the request, so the handler finds the new one.
  std::unique_ptr<http::ClientResponse> Get(Canned c) {
    {
      std::lock_guard<std::mutex> l(mu_);
      canned_ = std::move(c);
    }
    http::ClientRequest req;
    req.url = server_->url("/");
    auto resp = client_->Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    return std::move(*resp);
  }

  TestCert cert_;
  std::mutex mu_;
  Canned canned_;
  // Declared after the mutex and the reply, so it is destroyed before them: the handler uses both
  // through `this`.
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<http::Client> client_;
};

// The serialized ErrResponse, as a binary error reply carries it.
std::string Binary(const std::string& message) {
  zorva::kms::ErrResponse m;
  m.set_message(message);
  return m.SerializeAsString();
}

TEST_F(ResponseTest, ReadErrorByContentType) {
  struct Case {
    Canned reply;
    std::string want;
  };
  // 6014 bytes in all: 12 before the text, 6000 of text and 2 after it. A cut at 5000 loses the
  // closing quote and brace.
  const std::string big_json = R"({"Message":")" + std::string(6000, 'x') + R"("})";
  const Case cases[] = {
      {{404, "application/json", R"({"Message":"key does not exist"})"}, "key does not exist"},
      {{404, "application/json", R"({"message":"json name"})"}, "json name"},
      {{403, "application/octet-stream", Binary("access denied")}, "access denied"},
      {{500, "text/plain", "plain words"}, "plain words"},
      {{500, "text/html", "<b>html</b>"}, "<b>html</b>"},
      // With parameters the type is not text/plain: the JSON decoder tries
      // and its error is the message.
      {{502, "text/plain; charset=utf-8", "bad gateway"}, ""},
      {{500, "", R"({"Message":"no type"})"}, "no type"},
      // Unknown length, shorter than the limit: the whole body.
      {{409, "text/plain", "chunked short", false}, "chunked short"},
      // Longer than the limit: the first 5000 bytes.
      {{500, "text/plain", std::string(7000, 'y'), false}, std::string(5000, 'y')},
      {{500, "text/plain", std::string(7000, 'z'), true}, std::string(5000, 'z')},
  };
  for (const Case& tc : cases) {
    auto resp = Get(tc.reply);
    Error err = ReadError(*resp);
    EXPECT_EQ(err.status(), tc.reply.status) << tc.reply.type;
    // An empty `want` stands for "some decoder error": there must be a message, but not the raw
    // body.
    if (tc.want.empty()) {
      EXPECT_FALSE(err.message().empty());
      EXPECT_NE(err.message(), tc.reply.body);
    } else {
      EXPECT_EQ(err.message(), tc.want) << tc.reply.type;
    }
  }
  // A JSON error longer than the limit is cut, so it does not decode.
  auto resp = Get({500, "application/json", big_json});
  Error err = ReadError(*resp);
  EXPECT_EQ(err.status(), 500);
  EXPECT_FALSE(err.message().empty());
  // The message is the decoder's complaint, not the 5000 bytes that were read.
  EXPECT_LT(err.message().size(), 5000u);
}

TEST_F(ResponseTest, ReadErrorMessageHonoursTheLimitAndLength) {
  auto resp = Get({500, "text/plain", "0123456789"});
  auto msg = readErrorMessage(*resp, 4);
  ASSERT_TRUE(msg.ok());
  // The limit of 4 is below the declared 10 and wins; in the next case the declared 10 is below
  // the limit of 100.
  EXPECT_EQ(*msg, "0123");
  resp = Get({500, "text/plain", "0123456789"});
  msg = readErrorMessage(*resp, 100);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(*msg, "0123456789");
  resp = Get({500, "application/octet-stream", "\xff\xff\xff"});
  // Unlike ReadError, this function hands a decoding failure back as an error instead of using its
  // text as the message.
  EXPECT_FALSE(readErrorMessage(*resp, 100).ok());
}

TEST_F(ResponseTest, ReadMessage) {
  zorva::kms::VersionResponse v;
  v.set_version("2026-01-01T00-00-00Z");
  v.set_fips140(true);

  auto resp = Get({200, "application/octet-stream", v.SerializeAsString()});
  zorva::kms::VersionResponse got;
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the message was read.
  ASSERT_FALSE(ReadMessage(*resp, &got));
  EXPECT_EQ(got.version(), v.version());
  EXPECT_TRUE(got.fips140());

  resp = Get({200, "application/json", R"({"Version":"j","fips140":true})"});
  ASSERT_FALSE(ReadMessage(*resp, &got));
  EXPECT_EQ(got.version(), "j");

  // Unknown length.
  resp = Get({200, "application/octet-stream", v.SerializeAsString(), false});
  Error err = ReadMessage(*resp, &got);
  EXPECT_EQ(err.status(), 411);
  EXPECT_EQ(err.message(), "request content length is negative");

  // A reply above the cap is refused before it is read.
  resp = Get({200, "application/octet-stream", std::string(2000, 'a')});
  err = ReadMessage(*resp, &got, 1000);
  EXPECT_TRUE(err);
  // Status 0 tells this local refusal from an API error: no status was attached to it.
  EXPECT_EQ(err.status(), 0);

  // Malformed bytes: the decoder's error, no crash.
  resp = Get({200, "application/octet-stream", "\x0a\xff\xff\xff\xff"});
  EXPECT_TRUE(ReadMessage(*resp, &got));
  resp = Get({200, "application/json", R"({"Unknown":1})"});
  EXPECT_TRUE(ReadMessage(*resp, &got));
}

}  // namespace
}  // namespace quarn::api
