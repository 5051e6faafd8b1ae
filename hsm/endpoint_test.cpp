#include "hsm/endpoint.h"

#include <gtest/gtest.h>

namespace quarn::hsm {
namespace {

TEST(Endpoints, ListErrors) {
  struct Case {
    std::vector<std::string> in;
    std::string error;
  } cases[] = {
      {{}, "missing endpoint"},
      {{"https://a.example", ""}, "empty endpoint"},
      {{"ftp://u:secret@a.example"}, "invalid endpoint \"ftp://u:xxxxx@a.example\": unsupported scheme \"ftp\""},
      {{"https://u:secret@/path"}, "invalid endpoint \"https://u:xxxxx@/path\": missing host"},
      {{"https://"}, "invalid endpoint \"https://\": missing host"},
      {{"https://u:secret@a.example:port"},
       "invalid endpoint: parse \"https://u:xxxxx@a.example:port\": invalid port \":port\" after host"},
      // A password holding '/', '?' or '#' ends the authority early: the
      // host field then holds part of it, and none of it may show.
      {{"https://u:se/cret@a.example"}, "invalid endpoint: parse \"https://u:xxxxx@a.example\": invalid port after host"},
      {{"https://u:se?cret@a.example/v1"},
       "invalid endpoint: parse \"https://u:xxxxx@a.example/v1\": invalid port after host"},
      {{"https://u:se#cret@a.example"}, "invalid endpoint: parse \"https://u:xxxxx@a.example\": invalid port after host"},
      {{"https://a b.example"}, "invalid endpoint: parse \"https://a b.example\": invalid character \" \" in host name"},
      {{"https://[::1"}, "invalid endpoint: parse \"https://[::1\": missing ']' in host"},
  };
  for (const Case& c : cases) {
    Result<std::vector<URL>> r = parseEndpoints(c.in);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Endpoints, NormalisesAndDropsDuplicates) {
  Result<std::vector<URL>> r =
      parseEndpoints({"HTTPS://Vault.Example:8200/", "https://vault.example:8200", "vault.example:8200//", "http://x/a/"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].String(), "https://vault.example:8200");
  EXPECT_EQ((*r)[1].String(), "http://x/a");

  // An escaped slash keeps the path exactly as written.
  Result<std::vector<URL>> esc = parseEndpoints({"https://h/a%2F/"});
  ASSERT_TRUE(esc.ok());
  EXPECT_EQ((*esc)[0].path, "/a%2F/");
}

TEST(Endpoints, HostPort) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://h", "h:443"},         {"http://h", "h:80"},           {"socks5://h", "h:1080"},
      {"socks5h://h:9", "h:9"},       {"https://[::1]:8443", "[::1]:8443"}, {"https://[fe80::1]", "[fe80::1]:443"},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURL(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(hostPort(*u), c.want) << c.url;
  }
}

TEST(Endpoints, JoinPath) {
  Result<URL> base = ParseURL("https://h:1/base");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(JoinPath(*base, {"v1", "transit", "encrypt", "k"}).String(), "https://h:1/base/v1/transit/encrypt/k");
  EXPECT_EQ(JoinPath(*base, {"v1", "", "a/b", "x"}).String(), "https://h:1/base/v1/a/b/x");
  EXPECT_EQ(JoinPath(*base, {"token", "1.0", "Login", "v", "/"}).String(), "https://h:1/base/token/1.0/Login/v/");
  EXPECT_EQ(JoinPath(*base, {"..", "x"}).String(), "https://h:1/x");
  Result<URL> bare = ParseURL("https://h");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(JoinPath(*bare, {"a b", "c?d"}).String(), "https://h/a%20b/c%3Fd");
  EXPECT_EQ(QueryEscape("my key/1&x"), "my+key%2F1%26x");
}

TEST(Endpoints, UserInformation) {
  Result<URL> u = ParseURL("socks5://us%40er:p%3Ass@proxy:1080");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->username, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->Redacted(), "socks5://us%40er:xxxxx@proxy:1080");
}

}  // namespace
}  // namespace quarn::hsm
