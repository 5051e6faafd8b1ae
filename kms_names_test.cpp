// The checks of names and tags that every command handler shares.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kms_handler.h"

namespace quarn {
namespace {

// Feeds tables of inputs to validName and verifyTags, which need no server or database, and
// compares the results. The cases sit on both sides of each limit, such as names of 80 and 81
// bytes. Strings with an embedded zero byte are built with an explicit length, since they would
// otherwise be cut short.
TEST(ValidName, Table) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},        {"a-b", true},          {"_a", true},  {"a:b", true},
      {"__", true},       {"::", true},           {"a_", true},  {"A9z", true},
      {"", false},        {"_", false},           {":", false},  {"-", false},
      {"-ab", false},     {"ab-", false},         {"a b", false}, {"a/b", false},
      {"a.b", false},     {"\xc3\xa4", false},    {std::string("a\0b", 3), false},
      {std::string(80, 'x'), true}, {std::string(81, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validName(c.name), c.ok) << "'" << c.name << "'";
}

TEST(VerifyTags, Limits) {
  EXPECT_TRUE(verifyTags({}).ok());

  std::map<std::string, std::string> tags;
  // Fills the map with k0 to k31, exactly the 32 allowed; k32 is then the 33rd and tips it over.
  for (int i = 0; i < 32; ++i) tags["k" + std::to_string(i)] = "v";
  EXPECT_TRUE(verifyTags(tags).ok());
  tags["k32"] = "v";
  EXPECT_EQ(verifyTags(tags).message(), "too many tags");

  // An empty `want` stands for acceptance, as a successful result has an empty message.
  struct Case {
    std::string key, value, want;
  } cases[] = {
      {std::string(64, 'k'), std::string(256, 'v'), ""},
      {"a-./_Z9", "a-./_Z9", ""},
      {"", "v", "tags contain an empty key"},
      {std::string(65, 'k'), "v", "tag " + std::string(65, 'k') + " is too long"},
      {"k", "", "value for tag k is empty"},
      {"k", std::string(257, 'v'), "tag value " + std::string(257, 'v') + " is too long"},
      {"a key", "v", "tag a key contains invalid characters"},
      {"k", "a=b", "tag value a=b contains invalid characters"},
      // The length tests come before the character tests.
      {std::string(65, ' '), "v", "tag " + std::string(65, ' ') + " is too long"},
  };
  for (const auto& c : cases) {
    Error err = verifyTags({{c.key, c.value}});
    EXPECT_EQ(err.message(), c.want) << c.key;
    // Status 0 means that no HTTP status is attached; the calling handler picks one.
    EXPECT_EQ(err.status(), 0);
  }
}

}  // namespace
}  // namespace quarn
