/*
 * Checks pattern matching by itself, then the decisions of whole policies, then the stored form in
 * both directions. Policies are built by assigning rule sets straight into the Allow and Deny
 * maps, with Cmd turning a command name into the map key. The stored-form tests go through
 * MarshalPB or a hand-filled message and then UnmarshalPB, and also look at what a failed load
 * leaves behind.
 */
#include "internal/iam/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/protobuf/db.pb.h"
#include "kms/error.h"

namespace quarn::iam {
namespace {

// Gives the map key for a command name the test knows to be valid. The check is EXPECT_TRUE
// because the fatal ASSERT macros compile only in functions that return void.
kms::cmds::Command Cmd(std::string_view name) {
  Result<kms::cmds::Command> c = kms::cmds::Command::Parse(name);
  EXPECT_TRUE(c.ok()) << name;
  return *c;
}

TEST(MatchTest, Patterns) {
  struct Case {
    std::string_view pattern, resource;
    bool match;
  };
  // The rows sit on both sides of each boundary. "key-*" leaves the prefix "key-", so "key-"
  // itself matches and "key", one byte shorter, does not. "**" leaves the prefix "*", so "*x"
  // matches and "x" does not. The empty pattern does not match even the empty name here.
  const Case cases[] = {
      {"", "", false},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"key-*", "key-", true},
      {"key-*", "key-2024", true},
      {"key-*", "key", false},
      {"key-*", "Key-1", false},
      {"my-key", "my-key", true},
      {"my-key", "my-key-2", false},
      {"my-key", "My-key", false},
      {"my-key*", "my-key", true},
      {"my-key*", "my-key-2", true},
      {"my-key*", "my-ke", false},
      {"a*b", "a*b", true},
      {"a*b", "axb", false},
      {"a*b", "ab", false},
      {"**", "*x", true},
      {"**", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.resource), c.match) << c.pattern << " vs " << c.resource;
  }
}

// The allow/deny decisions of whole policies.
TEST(PolicyTest, Verify) {
  // Deny cuts a range out of a broad allow: "secret-1" fits both "*" and "secret-*" and is
  // refused, while "public-1" fits only "*" and passes.
  Policy encrypt_not_secret;
  encrypt_not_secret.Allow[Cmd("KEY:ENCRYPT")] = {"*"};
  encrypt_not_secret.Deny[Cmd("KEY:ENCRYPT")] = {"secret-*"};

  Policy exact;
  exact.Allow[Cmd("KEY:ENCRYPT")] = {"my-key"};

  Policy prefix;
  prefix.Allow[Cmd("KEY:ENCRYPT")] = {"my-key*"};

  Policy middle_star;
  middle_star.Allow[Cmd("KEY:ENCRYPT")] = {"a*b"};

  Policy empty;

  Policy empty_sets;
  // Assigning an empty set still creates the map entry, so this policy has commands that are
  // present but have no patterns. In `empty` the entry itself is absent. Both must end in a
  // refusal.
  empty_sets.Allow[Cmd("KEY:ENCRYPT")] = {};
  empty_sets.Deny[Cmd("KEY:ENCRYPT")] = {};
  empty_sets.Allow[Cmd("KEY:DECRYPT")] = {};

  // An empty resource name is covered by an empty pattern through the set
  // lookup, although the empty pattern matches nothing by itself.
  Policy empty_name;
  empty_name.Allow[Cmd("KEY:LIST")] = {""};

  // Deny is decided first, also when allow names the resource exactly.
  Policy deny_wins;
  deny_wins.Allow[Cmd("KEY:ENCRYPT")] = {"k1"};
  deny_wins.Deny[Cmd("KEY:ENCRYPT")] = {"*"};

  // A deny rule of another command changes nothing.
  Policy other_deny;
  other_deny.Allow[Cmd("KEY:ENCRYPT")] = {"k1"};
  other_deny.Deny[Cmd("KEY:DECRYPT")] = {"*"};

  struct Case {
    const char* name;
    // The table points at the policies above, so they have to outlive the loop.
    const Policy* policy;
    std::string_view command, resource;
    bool allowed;
  };
  const Case cases[] = {
      {"deny pattern", &encrypt_not_secret, "KEY:ENCRYPT", "secret-1", false},
      {"allow star", &encrypt_not_secret, "KEY:ENCRYPT", "public-1", true},
      {"allow star empty name", &encrypt_not_secret, "KEY:ENCRYPT", "", true},
      {"no rule for command", &encrypt_not_secret, "KEY:DECRYPT", "public-1", false},
      {"no rule for command 2", &encrypt_not_secret, "KEY:DECRYPT", "secret-1", false},
      {"exact", &exact, "KEY:ENCRYPT", "my-key", true},
      {"exact longer", &exact, "KEY:ENCRYPT", "my-key-2", false},
      {"exact case", &exact, "KEY:ENCRYPT", "My-key", false},
      {"prefix itself", &prefix, "KEY:ENCRYPT", "my-key", true},
      {"prefix longer", &prefix, "KEY:ENCRYPT", "my-key-2", true},
      {"prefix shorter", &prefix, "KEY:ENCRYPT", "my-ke", false},
      {"middle star identical", &middle_star, "KEY:ENCRYPT", "a*b", true},
      {"middle star other", &middle_star, "KEY:ENCRYPT", "axb", false},
      {"empty policy", &empty, "KEY:ENCRYPT", "k", false},
      {"empty policy empty name", &empty, "KEY:ENCRYPT", "", false},
      {"empty sets", &empty_sets, "KEY:ENCRYPT", "k", false},
      {"empty sets decrypt", &empty_sets, "KEY:DECRYPT", "", false},
      {"empty pattern empty name", &empty_name, "KEY:LIST", "", true},
      {"empty pattern other name", &empty_name, "KEY:LIST", "a", false},
      {"deny before allow", &deny_wins, "KEY:ENCRYPT", "k1", false},
      {"deny of other command", &other_deny, "KEY:ENCRYPT", "k1", true},
  };
  for (const Case& c : cases) {
    Error err = c.policy->Verify(Cmd(c.command), c.resource);
    // A refusal is checked by identity, status and text, because a change to one of them would not
    // show in the other two.
    if (c.allowed) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      EXPECT_TRUE(Is(err, kms::kErrAccessDenied)) << c.name;
      EXPECT_EQ(err.status(), 403) << c.name;
      EXPECT_EQ(err.message(), "access denied: insufficient permissions") << c.name;
    }
  }
}

// Passing through the wire bytes shows that the stored form alone is enough to rebuild the policy.
// The empty pattern and the command without patterns are included because empty keys and empty
// messages must survive as map entries.
TEST(PolicyTest, RoundTrip) {
  Policy p;
  p.Allow[Cmd("KEY:ENCRYPT")] = {"*", "a", ""};
  p.Allow[Cmd("POLICY:GET")] = {};
  p.Deny[Cmd("KEY:DECRYPT")] = {"secret-*"};
  // The nanoseconds are not zero, so a form that kept only whole seconds would fail the comparison
  // below.
  p.CreatedAt = Time::Unix(1700000000, 123456789);
  // With different marks in the first and last byte, a shortened or reversed identity would not
  // compare equal.
  std::array<uint8_t, 32> raw{};
  raw[0] = 7;
  raw[31] = 9;
  p.CreatedBy = mtls::Identity(raw);

  zorvasrv::kms::Policy pb;
  ASSERT_TRUE(p.MarshalPB(&pb).ok());
  EXPECT_TRUE(pb.allow().contains("KEY:ENCRYPT"));
  EXPECT_EQ(pb.allow().at("KEY:ENCRYPT").rules_size(), 3);
  EXPECT_EQ(pb.createdby(), p.CreatedBy.String());

  std::string wire;
  ASSERT_TRUE(pb.SerializeToString(&wire));
  zorvasrv::kms::Policy decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));

  Policy q;
  ASSERT_TRUE(q.UnmarshalPB(decoded).ok());
  EXPECT_EQ(q.Allow, p.Allow);
  EXPECT_EQ(q.Deny, p.Deny);
  EXPECT_EQ(q.CreatedAt, p.CreatedAt);
  EXPECT_EQ(q.CreatedBy, p.CreatedBy);

  // The empty identity travels as the empty text and a missing time reads as
  // the Unix epoch.
  Policy bare;
  zorvasrv::kms::Policy bare_pb;
  ASSERT_TRUE(bare.MarshalPB(&bare_pb).ok());
  EXPECT_EQ(bare_pb.createdby(), "");
  // Clearing the field makes the time absent whatever MarshalPB wrote for it, so the epoch read
  // below comes from the missing field.
  bare_pb.clear_createdat();
  Policy r;
  ASSERT_TRUE(r.UnmarshalPB(bare_pb).ok());
  EXPECT_TRUE(r.CreatedBy.IsZero());
  EXPECT_EQ(r.CreatedAt, Time::Unix(0));
}

// The message is filled by hand because a policy's own maps are keyed by parsed commands and
// cannot hold two spellings of one name.
TEST(PolicyTest, UnmarshalCommandNames) {
  zorvasrv::kms::Policy pb;
  (*(*pb.mutable_allow())["key:encrypt"].mutable_rules())["a"];
  (*(*pb.mutable_allow())["KEY:ENCRYPT"].mutable_rules())["b"];
  (*(*pb.mutable_deny())["Key:Decrypt"].mutable_rules())["c"];
  Policy p;
  ASSERT_TRUE(p.UnmarshalPB(pb).ok());
  ASSERT_EQ(p.Allow.size(), 1u);
  // Both spellings name one command, and neither rule set is lost.
  EXPECT_EQ(p.Allow.at(Cmd("KEY:ENCRYPT")), (RuleSet{"a", "b"}));
  EXPECT_EQ(p.Deny.at(Cmd("KEY:DECRYPT")), (RuleSet{"c"}));

  // An unknown command name fails with the parser's error and changes
  // nothing.
  zorvasrv::kms::Policy bad = pb;
  (*(*bad.mutable_deny())["KEY:NOPE"].mutable_rules())["x"];
  // The target already has one allow and one deny entry, so a failed load that emptied it would
  // show in the counts.
  Error err = p.UnmarshalPB(bad);
  EXPECT_EQ(err.message(), "kms: invalid cmd 'KEY:NOPE'");
  EXPECT_EQ(p.Allow.size(), 1u);
  EXPECT_EQ(p.Deny.size(), 1u);

  // So does an invalid creator.
  zorvasrv::kms::Policy bad_creator = pb;
  bad_creator.set_createdby("h1:not-an-identity");
  Policy untouched;
  // KEY:MAC does not occur in the message, whose own rules are valid. Finding it as the only entry
  // afterwards proves that those rules were not taken over before the creator was rejected.
  untouched.Allow[Cmd("KEY:MAC")] = {"m"};
  EXPECT_FALSE(untouched.UnmarshalPB(bad_creator).ok());
  EXPECT_EQ(untouched.Allow.size(), 1u);
  EXPECT_TRUE(untouched.Allow.contains(Cmd("KEY:MAC")));
}

}  // namespace
}  // namespace quarn::iam
