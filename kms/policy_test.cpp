/*
 * Pins down the text and message forms of RuleSet and of the policy map built on it. The rule set
 * cases come first, since the map tests rely on the same value forms: a string, an array or an
 * object. Readers are mostly given sets that already hold a name, which tells replacing from
 * adding and shows what a failed read leaves behind.
 */
#include <gtest/gtest.h>

#include "kms/policy_map.h"
#include "kms/rule_set.h"

namespace quarn::kms {
namespace {

TEST(RuleSetJSON, Writes) {
  struct Case {
    RuleSet set;
    std::string json;
  };
  // Names are ordered by length first and then by bytes, so "b" comes before "aa". A single name
  // is written as a bare string, none as an empty array. The empty name is kept when writing.
  const Case cases[] = {
      {{}, "[]"},
      {{"k1"}, R"("k1")"},
      {{"ab", "b", "aa"}, R"(["b","aa","ab"])"},
      {{"", "k"}, R"(["","k"])"},
      {{"key-*", "my-key", "z"}, R"(["z","key-*","my-key"])"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = c.set.MarshalJSON();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.json);
  }
}

TEST(RuleSetJSON, Reads) {
  struct Case {
    std::string json;
    RuleSet want;
  };
  // All of these forms are accepted. Object keys are the names and their members do not count;
  // duplicates collapse, and the empty name is dropped, so a lone empty string reads as the empty
  // set.
  const Case cases[] = {
      {"[]", {}},
      {R"("")", {}},
      {"{}", {}},
      {"null", {}},
      {R"("k1")", {"k1"}},
      {R"(["k1"])", {"k1"}},
      {R"(["b","aa","ab","b"])", {"ab", "b", "aa"}},
      {R"(["","k1"])", {"k1"}},
      {R"({"":{},"k1":{"ignored":1},"k2":null})", {"k1", "k2"}},
      {R"(  ["a","b"] )", {"a", "b"}},
  };
  for (const Case& c : cases) {
    // A successful read must replace this name, even when the input gives no names at all.
    RuleSet set{"old"};
    Error err = set.UnmarshalJSON(c.json);
    ASSERT_TRUE(err.ok()) << c.json << ": " << err.message();
    EXPECT_EQ(set, c.want) << c.json;
  }
}

TEST(RuleSetJSON, RefusesAndKeepsTheSet) {
  // Covers wrong types at the top level, inside an array and as an object's value, and then broken
  // syntax. In the array the bad element comes first, in the object the key itself is valid.
  for (std::string_view bad : {"5", "true", R"([1,"a"])", R"({"a":5})", "[", R"("a)"}) {
    RuleSet set{"keep"};
    EXPECT_FALSE(set.UnmarshalJSON(bad).ok()) << bad;
    EXPECT_EQ(set, RuleSet({"keep"})) << bad;
  }
}

TEST(RuleSetJSON, RoundTripsInOrder) {
  RuleSet set{"ab", "b", "aa", "key-1", "c"};
  Result<std::string> text = set.MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"(["b","c","aa","ab","key-1"])");
  RuleSet back;
  ASSERT_TRUE(back.UnmarshalJSON(*text).ok());
  EXPECT_EQ(back, set);
}

TEST(RuleSetPB, DropsTheEmptyName) {
  RuleSet set{"", "k1"};
  RuleSet::Message msg;
  ASSERT_TRUE(set.MarshalPB(&msg).ok());
  EXPECT_EQ(msg.rules_size(), 1);
  EXPECT_TRUE(msg.rules().contains("k1"));

  (*msg.mutable_rules())[""];
  (*msg.mutable_rules())["k2"];
  // As with JSON, reading replaces the old content, and the empty name put into the message above
  // is skipped.
  RuleSet back{"stale"};
  ASSERT_TRUE(back.UnmarshalPB(msg).ok());
  EXPECT_EQ(back, RuleSet({"k1", "k2"}));
}

TEST(PolicyMap, KeysThatFoldToOneCommandAreMerged) {
  // Two spellings of one command must not lose either rule set: a lost
  // Deny pattern would widen the policy.
  PolicyMapPB msg;
  (*msg["KEY:ENCRYPT"].mutable_rules())["secret-*"];
  (*msg["key:encrypt"].mutable_rules())["other"];
  (*msg["Key:Decrypt"].mutable_rules())["k"];
  Result<PolicyMap> map = PolicyMapFromPB(msg);
  ASSERT_TRUE(map.ok());
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at(cmds::kKeyEncrypt), RuleSet({"secret-*", "other"}));
  EXPECT_EQ(map->at(cmds::kKeyDecrypt), RuleSet({"k"}));

  // Three spellings of one command, each with a different value form, must end up as one entry
  // with all four names.
  Result<PolicyMap> json =
      UnmarshalPolicyMapJSON(R"({"KEY:MAC":"a","key:mac":["b","c"],"kEy:MaC":{"d":{}}})");
  ASSERT_TRUE(json.ok()) << json.error().message();
  ASSERT_EQ(json->size(), 1u);
  EXPECT_EQ(json->at(cmds::kKeyMAC), RuleSet({"a", "b", "c", "d"}));
}

TEST(PolicyMap, MessageForm) {
  // The code 999 has no name but still converts, because the protobuf writer does not refuse it.
  // The empty rule name next to "a" is dropped, which leaves one rule.
  PolicyMap map = {{cmds::kKeyEncrypt, RuleSet{"a", ""}}, {cmds::Command(999), RuleSet{"x"}}};
  PolicyMapPB msg;
  PolicyMapToPB(map, &msg);
  ASSERT_EQ(msg.size(), 2u);
  EXPECT_EQ(msg.at("KEY:ENCRYPT").rules_size(), 1);
  EXPECT_TRUE(msg.contains("!INVALID:999"));

  PolicyMapPB bad;
  // The subscript alone inserts the key with an empty rule set, so only the key can be the cause
  // of the error.
  bad["key:bogus"];
  Result<PolicyMap> got = PolicyMapFromPB(bad);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "kms: invalid cmd 'key:bogus'");
  Result<PolicyMap> empty = PolicyMapFromPB(PolicyMapPB());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(PolicyMap, DocumentForm) {
  PolicyMap map = {{cmds::kKeyEncrypt, RuleSet{"k1"}},
                   {cmds::kKeyDecrypt, RuleSet{"bb", "a"}},
                   {cmds::kKeyMAC, RuleSet{}}};
  Result<std::string> text = MarshalPolicyMapJSON(map);
  ASSERT_TRUE(text.ok());
  // Entries follow the map's command order, not the alphabet. A command without rules is written
  // as an empty array and is still an entry after reading back.
  EXPECT_EQ(*text, R"({"KEY:ENCRYPT":"k1","KEY:DECRYPT":["a","bb"],"KEY:MAC":[]})");
  Result<PolicyMap> back = UnmarshalPolicyMapJSON(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, map);

  // Unlike the protobuf form, JSON output fails for a command code without a name.
  EXPECT_FALSE(MarshalPolicyMapJSON({{cmds::Command(7), RuleSet{"x"}}}).ok());
  Result<PolicyMap> bad = UnmarshalPolicyMapJSON(R"({"KEY:NOPE":"x"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "kms: invalid cmd 'KEY:NOPE'");
  EXPECT_FALSE(UnmarshalPolicyMapJSON(R"({"KEY:MAC":5})").ok());
  EXPECT_FALSE(UnmarshalPolicyMapJSON("[1]").ok());
}

}  // namespace
}  // namespace quarn::kms

namespace quarn::kms {
namespace {

TEST(PolicyMap, DeeplyNestedDocumentsFailCleanly) {
  // A document is a file the tool reads: nesting far beyond any stack must
  // end in an error, not in a crash.
  constexpr int kDepth = 200000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  // Each round opens one more object as the value of "a"; the line below closes them all, so the
  // document is deep but valid JSON.
  for (int i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "{}" + std::string(kDepth, '}');

  // Refused because an array's elements must be strings, and here the element is another array.
  EXPECT_FALSE(UnmarshalPolicyMapJSON(R"({"KEY:MAC":)" + arrays + "}").ok());
  // The members of a rule's object are ignored, however deep they go.
  Result<PolicyMap> deep = UnmarshalPolicyMapJSON(R"({"KEY:MAC":{"k":)" + objects + "}}");
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  EXPECT_EQ(deep->at(cmds::kKeyMAC), RuleSet({"k"}));
  RuleSet set;
  // The same input given directly to a rule set, without the map reader around it.
  EXPECT_FALSE(set.UnmarshalJSON(arrays).ok());
}

}  // namespace
}  // namespace quarn::kms
