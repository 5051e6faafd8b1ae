#include "kms/internal/https/url.h"

#include <gtest/gtest.h>

namespace quarn::kms::https {
namespace {

TEST(URLTest, JoinPath) {
  EXPECT_EQ(JoinPath({"/v1/kms/", "my-enclave"}), "/v1/kms/my-enclave");
  EXPECT_EQ(JoinPath({"/v1/kms/", ""}), "/v1/kms");
  EXPECT_EQ(JoinPath({"/v1/kms/", "a/"}), "/v1/kms/a/");
  EXPECT_EQ(JoinPath({"/v1//kms/", "./x"}), "/v1/kms/x");
  EXPECT_EQ(JoinPath({"/v1/kms/", "../../.."}), "/");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(URLTest, HostURL) {
  struct Case {
    std::string host;
    std::string enclave;
    std::string want;
  } cases[] = {
      {"127.0.0.1:7373", "e", "https://127.0.0.1:7373/v1/kms/e"},
      {"http://127.0.0.1:7373", "", "https://127.0.0.1:7373/v1/kms"},
      {"https://[::1]:7373", "e", "https://[::1]:7373/v1/kms/e"},
      {"kms.test:7373/base", "e", "https://kms.test:7373/base/v1/kms/e"},
      // Characters that would end the path are escaped, not sent raw.
      {"h:1", "a?b#c d", "https://h:1/v1/kms/a%3Fb%23c%20d"},
  };
  for (const Case& c : cases) {
    auto url = HostURL(c.host, {"/v1/kms/", c.enclave});
    ASSERT_TRUE(url.ok()) << c.host << ": " << url.error().message();
    EXPECT_EQ(*url, c.want) << c.host;
  }
  EXPECT_FALSE(HostURL("h:99999", {"/v1/kms/"}).ok());
}

TEST(URLTest, HostPart) {
  EXPECT_EQ(URLHost("https://a:1/v1/kms?x"), "a:1");
  EXPECT_EQ(URLTarget("https://a:1/v1/kms?x"), "/v1/kms?x");
  EXPECT_EQ(WithURLHost("https://a:1/v1/kms?x", "b:2"), "https://b:2/v1/kms?x");
  EXPECT_EQ(WithURLHost("https://a:1", "b:2"), "https://b:2");
}

}  // namespace
}  // namespace quarn::kms::https
