/*
 * Sends one request from the engine's client to its server over TLS and reads the reply through
 * KmsReply: status, headers, body, then the end of the body.
 */
#include "internal/http/kms_reply.h"

#include <gtest/gtest.h>

#include "internal/http/testutil.h"

namespace quarn::http {
namespace {

TEST(KmsReply, ReadsStatusHeadersAndBody) {
  auto cert = testing::MakeCert("EC");
  ServerTlsConfig tc;
  tc.certificate = cert.cert;
  ServerConfig cfg;
  cfg.tls = *ServerTlsContext::New(tc);
  cfg.handler = [](Request&, ResponseWriter& w) {
    w.header().Add("Content-Type", "application/octet-stream");
    // Two lines whose names differ in case, asked for below in a third spelling, must come back as
    // two values in the order added.
    w.header().Add("X-Two", "1");
    w.header().Add("x-two", "2");
    w.WriteHeader(409);
    (void)w.Write("vote not granted");
  };
  testing::TestServer srv(std::move(cfg));
  ClientConfig cc;
  cc.tls.ca_pem = cert.pem;
  auto client = std::move(*Client::New(cc));
  ClientRequest req;
  req.url = srv.url("/");
  auto resp = client->Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  KmsReply reply(std::move(*resp));
  EXPECT_EQ(reply.StatusCode(), 409);
  EXPECT_EQ(reply.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(reply.HeaderValues("X-TWO"), (std::vector<std::string>{"1", "2"}));
  auto body = kms::ReadAtMost(reply.Body(), 5000);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "vote not granted");
  // The buffer needs room for a byte: a read into an empty one returns 0 even at the end.
  std::vector<uint8_t> one(1);
  auto end = reply.Body().Read(one);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(Is(end.error(), kms::kErrEOF));
  EXPECT_FALSE(reply.Body().Close());
}

}  // namespace
}  // namespace quarn::http
