#include "kms/error.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "key/secret_key.h"
#include "kms/fake_http_reply.h"
#include "kms/protobuf/response.pb.h"

namespace quarn::kms {
namespace {

std::string Binary(std::string_view message) {
  zorva::kms::ErrResponse msg;
  msg.set_message(std::string(message));
  return msg.SerializeAsString();
}

TEST(APIErrors, SharedValues) {
  struct Case {
    const Error& err;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {kErrAccessDenied, 403, "access denied: insufficient permissions"},
      {kErrEnclaveAlreadyExists, 409, "enclave already exists"},
      {kErrEnclaveMissing, 404, "enclave does not exist"},
      {kErrKeyAlreadyExists, 409, "key already exists"},
      {kErrKeyMissing, 404, "key does not exist"},
      {kErrPolicyMissing, 404, "policy does not exist"},
      {kErrIdentityMissing, 404, "identity does not exist"},
      {kErrCiphertextInvalid, 400, "invalid ciphertext"},
      {kErrContentLengthNegative, 411, "request content length is negative"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.status(), c.code) << c.text;
    EXPECT_EQ(c.err.message(), c.text);
  }
  // A decryption failure of the key package is this very value.
  EXPECT_TRUE(Is(key::kErrCiphertextInvalid, kErrCiphertextInvalid));
}

TEST(APIErrors, FoundThroughWrappingByValue) {
  // An error read back from a reply is another value with the same fields.
  Error remote = APIError{404, "key does not exist"}.ToError();
  Error wrapped = WrapHost("https://10.0.0.1:7373", Errorf("client: %w", remote));
  EXPECT_TRUE(IsAPIError(wrapped, kErrKeyMissing));
  EXPECT_FALSE(IsAPIError(wrapped, kErrPolicyMissing));
  EXPECT_FALSE(IsAPIError(APIError{409, "key does not exist"}.ToError(), kErrKeyMissing));
  EXPECT_TRUE(IsAPIError(Error::Join({Error::New("a"), kErrAccessDenied}), kErrAccessDenied));

  std::optional<APIError> found = AsAPIError(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (APIError{404, "key does not exist"}));
  EXPECT_EQ(FindStatus(wrapped).status(), 404);
  EXPECT_FALSE(AsAPIError(Error::New("plain")).has_value());
}

TEST(HostErrors, Text) {
  struct Case {
    std::string host;
    std::string text;
  };
  const Case cases[] = {
      {"https://127.0.0.1:7373", "\"127.0.0.1:7373\": key does not exist"},
      {"http://127.0.0.1:7373", "\"http://127.0.0.1:7373\": key does not exist"},
      {"HTTPS://a:1", "\"HTTPS://a:1\": key does not exist"},
      {"https://we\"ird\n", "\"we\\\"ird\\n\": key does not exist"},
      {"", "key does not exist"},
  };
  for (const Case& c : cases) {
    HostError h{c.host, kErrKeyMissing};
    EXPECT_EQ(h.Text(), c.text);
    Error e = h.ToError();
    EXPECT_EQ(e.message(), c.text);
    EXPECT_TRUE(Is(e, kErrKeyMissing));
  }
}

TEST(ReadError, Bodies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int64_t length;
    std::string type;
    std::string want;  // message; empty "?" means: starts with a decoder error
  };
  const std::string long_text(9000, 'x');
  const Case cases[] = {
      {"json declared", 404, R"({"Message":"key does not exist"})", -2, "application/json",
       "key does not exist"},
      {"json names", 404, R"({"message":"key does not exist"})", -2, "application/json",
       "key does not exist"},
      {"binary", 403, Binary("access denied: insufficient permissions"), -2,
       "application/octet-stream", "access denied: insufficient permissions"},
      {"binary empty", 500, "", -2, "application/octet-stream", ""},
      {"charset not recognised", 400, R"({"message":"x"})", -2,
       "application/json; charset=utf-8", R"({"message":"x"})"},
      {"plain text keeps newline", 502, "bad gateway\n", -2, "text/plain", "bad gateway\n"},
      {"no type", 500, "boom", -1, "", "boom"},
      {"limit 5000 when unknown", 500, long_text, -1, "text/plain", long_text.substr(0, 5000)},
      {"limit 5000 when larger", 500, long_text, 9000, "text/plain", long_text.substr(0, 5000)},
      {"limit 5000 when zero", 500, long_text, 0, "text/plain", long_text.substr(0, 5000)},
      {"limit by length", 500, long_text, 3000, "text/plain", long_text.substr(0, 3000)},
  };
  for (const Case& c : cases) {
    int64_t length = c.length == -2 ? static_cast<int64_t>(c.body.size()) : c.length;
    FakeReply reply(c.status, c.body, length);
    if (!c.type.empty()) reply.AddHeader("Content-Type", c.type);
    APIError got = ReadError(reply);
    EXPECT_EQ(got.code, c.status) << c.name;
    EXPECT_EQ(got.message, c.want) << c.name;
    EXPECT_EQ(reply.Body().closes(), 0) << c.name;
  }
}

TEST(ReadError, UndecodableBodiesBecomeTheMessage) {
  {
    FakeReply reply(404, R"({"error":"nope"})");
    reply.AddHeader("Content-Type", "application/json");
    APIError got = ReadError(reply);
    EXPECT_EQ(got.code, 404);
    EXPECT_FALSE(got.message.empty());
    EXPECT_NE(got.message.find("error"), std::string::npos) << got.message;
  }
  {
    // A binary message cut short by its announced length.
    std::string body = Binary("key does not exist");
    FakeReply reply(404, body, 5);
    reply.AddHeader("Content-Type", "application/octet-stream");
    APIError got = ReadError(reply);
    EXPECT_EQ(got.code, 404);
    EXPECT_EQ(got.message.rfind("proto: ", 0), 0u) << got.message;
  }
  {
    FakeReply reply(503, "partial body");
    reply.Body().FailAt(4, Error::New("connection reset"));
    reply.AddHeader("Content-Type", "application/json");
    APIError got = ReadError(reply);
    EXPECT_EQ(got.code, 503);
    EXPECT_EQ(got.message, "connection reset");
  }
}

}  // namespace
}  // namespace quarn::kms
