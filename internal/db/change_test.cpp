/*
 * Tests the type table, DecodeChange and the Validate methods without opening a store. The fill
 * helpers write key material that validation accepts, and the refusal cases then leave out or
 * spoil a field. Refusals are judged by status 400 and not by their text, so messages may be
 * reworded freely. The last tests pin what Validate must let through, including rings that only
 * the ring operation itself refuses.
 */
#include "internal/db/change.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quarn::db {
namespace {

namespace pb = zorvasrv::kms;

// The prefix and 43 characters, a B followed by 42 A's. CreateIdentity must accept it, so it has
// to parse and must not be the empty identity.
const std::string kIdentity = "h1:" + std::string(43, 'A').replace(0, 1, "B");

// The defaults, 32 bytes and type 1, make a key that converts. Cases pass 16 or 31 bytes, or type
// 3, to get one that does not.
void fillKey(pb::SecretKey* k, size_t len = 32, uint32_t type = 1) {
  k->set_key(std::string(len, 'k'));
  k->set_type(type);
}

// Fills both halves, because checkKeyVersion refuses a version that lacks either one. Hash 1 is
// accepted; a case below sets 2 to be refused.
void fillVersion(pb::SecretKeyVersion* v) {
  fillKey(v->mutable_key());
  v->mutable_hmackey()->set_key(std::string(32, 'h'));
  v->mutable_hmackey()->set_hash(1);
}

TEST(ChangeTypeOfTest, CodesAndEmptyChanges) {
  // 0 and 15 are the neighbours of the valid range 1 to 14, so a new change type has to move the
  // upper bound here and in the loops.
  EXPECT_EQ(ChangeTypeOf(0), nullptr);
  EXPECT_EQ(ChangeTypeOf(15), nullptr);
  for (uint32_t code = 1; code <= 14; ++code) {
    auto change = ChangeTypeOf(code);
    // An assertion that stops the test, since the next lines dereference the pointer.
    ASSERT_NE(change, nullptr) << code;
    EXPECT_EQ(change->Type(), code);
    // A size of zero means that no field is set, so decoding starts from a blank message.
    EXPECT_EQ(change->ProtoReflect().ByteSizeLong(), 0u) << code;
  }
}

TEST(ChangeTypeOfTest, MessageNamesMatchCodes) {
  // The empty string fills index 0 so that the index equals the code: names[1] is AddNode and
  // names[14] is CreateSecretKeyRing.
  const char* names[] = {"",
                         "AddNode",
                         "RemoveNode",
                         "CreateEnclave",
                         "DeleteEnclave",
                         "CreateSecretKey",
                         "DeleteSecretKey",
                         "CreateIdentity",
                         "DeleteIdentity",
                         "CreatePolicy",
                         "DeletePolicy",
                         "AssignPolicy",
                         "AddHSM",
                         "RemoveHSM",
                         "CreateSecretKeyRing"};
  // The message's own name is compared, which finds a class built on the wrong message even when
  // its Type matches the code.
  for (uint32_t code = 1; code <= 14; ++code) {
    EXPECT_EQ(ChangeTypeOf(code)->ProtoReflect().GetDescriptor()->name(), names[code]);
  }
}

TEST(DecodeChangeTest, RoundTripsItsOwnEncoding) {
  // The three changes differ in shape: a map of messages, a map of strings and a nested message.
  // They must also be complete, because DecodeChange validates what it has parsed.
  CreateSecretKeyRing ring;
  ring.msg().set_enclave("e");
  ring.msg().set_name("k");
  // Versions 3 and 7 leave gaps in the numbering, which Validate does not mind.
  fillVersion(&(*ring.msg().mutable_versions())[3]);
  fillVersion(&(*ring.msg().mutable_versions())[7]);
  CreateIdentity identity;
  identity.msg().set_enclave("e");
  identity.msg().set_identity(kIdentity);
  identity.msg().set_privilege(3);
  (*identity.msg().mutable_tags())["team"] = "storage";
  RemoveNode node;
  node.msg().mutable_node()->set_host("10.0.0.2");
  node.msg().mutable_node()->set_port(7373);
  node.msg().set_deleteclusteronnode(true);

  // The three types share only the base class, so the loop works through pointers to it.
  for (const Change* c : std::initializer_list<const Change*>{&ring, &identity, &node}) {
    std::string wire = c->ProtoReflect().SerializeAsString();
    auto decoded = DecodeChange(c->Type(), wire);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ((*decoded)->Type(), c->Type());
    // Compared field by field, not as bytes: protobuf does not promise the order in which map
    // entries are written.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals((*decoded)->ProtoReflect(),
                                                                   c->ProtoReflect()));
  }
}

TEST(DecodeChangeTest, RefusesWhatItCannotUse) {
  auto unknown = DecodeChange(15, "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().status(), 400);
  // The second byte announces five bytes of content but only two follow, so the parse fails before
  // any field check. The literal is split because "ab" would otherwise be read as part of the hex
  // escape.
  auto garbage = DecodeChange(kChangeCreateEnclave, std::string("\x0a\x05" "ab", 4));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().status(), 400);
  auto empty = DecodeChange(kChangeCreateEnclave, "");  // decodes, but has no name
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().status(), 400);
}

// Every change refuses what would otherwise reach the store or an
// assertion, with a 400-class error.
TEST(ChangeValidateTest, RefusesUnusableFields) {
  // Pairs a label for the failure output with a function that builds the change. Each builder
  // returns its own type, which std::function converts to a pointer to Change.
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Change>()> make;
  } cases[] = {
      {"enclave without name",
       [] {
         auto c = std::make_unique<CreateEnclave>();
         fillKey(c->msg().mutable_enclave()->mutable_key());
         return c;
       }},
      {"enclave without key",
       [] {
         auto c = std::make_unique<CreateEnclave>();
         c->msg().set_name("e");
         return c;
       }},
      {"enclave with a short key",
       [] {
         auto c = std::make_unique<CreateEnclave>();
         c->msg().set_name("e");
         // The name is set, so the length of 16 is the only thing left to refuse.
         fillKey(c->msg().mutable_enclave()->mutable_key(), 16);
         return c;
       }},
      {"enclave with an unknown key type",
       [] {
         auto c = std::make_unique<CreateEnclave>();
         c->msg().set_name("e");
         fillKey(c->msg().mutable_enclave()->mutable_key(), 32, 3);
         return c;
       }},
      {"enclave with a bad creator",
       [] {
         auto c = std::make_unique<CreateEnclave>();
         c->msg().set_name("e");
         fillKey(c->msg().mutable_enclave()->mutable_key());
         // The creator may be empty, but once given it must parse as an identity.
         c->msg().mutable_enclave()->set_createdby("nobody");
         return c;
       }},
      {"delete enclave without name", [] { return std::make_unique<DeleteEnclave>(); }},
      {"key without version",
       [] {
         auto c = std::make_unique<CreateSecretKey>();
         c->msg().set_enclave("e");
         c->msg().set_name("k");
         return c;
       }},
      {"key without enclave",
       [] {
         auto c = std::make_unique<CreateSecretKey>();
         c->msg().set_name("k");
         fillVersion(c->msg().mutable_key());
         return c;
       }},
      {"key version without HMAC key",
       [] {
         auto c = std::make_unique<CreateSecretKey>();
         c->msg().set_enclave("e");
         c->msg().set_name("k");
         fillVersion(c->msg().mutable_key());
         // Starts from a good version and takes one half away, so that has_hmackey turns false
         // while the secret key stays valid.
         c->msg().mutable_key()->clear_hmackey();
         return c;
       }},
      {"key version with a bad HMAC hash",
       [] {
         auto c = std::make_unique<CreateSecretKey>();
         c->msg().set_enclave("e");
         c->msg().set_name("k");
         fillVersion(c->msg().mutable_key());
         c->msg().mutable_key()->mutable_hmackey()->set_hash(2);
         return c;
       }},
      {"ring with a bad version",
       [] {
         auto c = std::make_unique<CreateSecretKeyRing>();
         c->msg().set_enclave("e");
         c->msg().set_name("k");
         fillVersion(&(*c->msg().mutable_versions())[1]);
         // Overwrites only the secret key of the version filled just before, now one byte short.
         // The number must not be 0, because Validate skips that version.
         fillKey((*c->msg().mutable_versions())[1].mutable_key(), 31);
         return c;
       }},
      {"delete key without name",
       [] {
         auto c = std::make_unique<DeleteSecretKey>();
         c->msg().set_enclave("e");
         return c;
       }},
      {"identity that is not an identity text",
       [] {
         auto c = std::make_unique<CreateIdentity>();
         c->msg().set_enclave("e");
         // The right prefix with a body that does not parse, so the refusal comes from the parser
         // and not from the test for emptiness.
         c->msg().set_identity("h1:short");
         return c;
       }},
      {"identity without enclave",
       [] {
         auto c = std::make_unique<CreateIdentity>();
         c->msg().set_identity(kIdentity);
         return c;
       }},
      {"delete identity without identity",
       [] {
         auto c = std::make_unique<DeleteIdentity>();
         c->msg().set_enclave("e");
         return c;
       }},
      {"policy without name",
       [] {
         auto c = std::make_unique<CreatePolicy>();
         c->msg().set_enclave("e");
         return c;
       }},
      {"policy with an unknown command",
       [] {
         auto c = std::make_unique<CreatePolicy>();
         c->msg().set_enclave("e");
         c->msg().set_name("p");
         (*c->msg().mutable_policy()->mutable_allow())["KEY:NOPE"];
         return c;
       }},
      {"delete policy without enclave",
       [] {
         auto c = std::make_unique<DeletePolicy>();
         c->msg().set_name("p");
         return c;
       }},
      {"assign without identity",
       [] {
         auto c = std::make_unique<AssignPolicy>();
         c->msg().set_enclave("e");
         c->msg().set_policy("p");
         return c;
       }},
      {"HSM without name",
       [] {
         auto c = std::make_unique<AddHSM>();
         c->msg().set_sealedkey("sealed");
         return c;
       }},
      {"HSM without sealed key",
       [] {
         auto c = std::make_unique<AddHSM>();
         c->msg().set_name("hsm:zorva:soft");
         return c;
       }},
      {"remove HSM without name", [] { return std::make_unique<RemoveHSM>(); }},
      {"node port out of range",
       [] {
         auto c = std::make_unique<AddNode>();
         // Above the limit of 65535; the host stays unset because Validate does not look at it.
         c->msg().mutable_node()->set_port(70000);
         return c;
       }},
  };
  for (const Case& c : cases) {
    Error err = c.make()->Validate();
    // An Error is true when it holds a failure. The first change that is wrongly accepted ends the
    // loop, and its label tells which one it was.
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.status(), 400) << c.what << ": " << err.message();
  }
}

TEST(ChangeValidateTest, LeavesRingRulesToTheRingWithItsOwnTexts) {
  // An empty ring or version 0 is refused by the ring operation itself,
  // with the texts clients know, not by a generic validation text.
  CreateSecretKeyRing empty;
  empty.msg().set_enclave("e");
  empty.msg().set_name("k");
  // No versions means no loop rounds in Validate, so the empty ring passes.
  EXPECT_TRUE(empty.Validate().ok());
  CreateSecretKeyRing zero;
  zero.msg().set_enclave("e");
  zero.msg().set_name("k");
  // The version is complete, so its number alone makes it unacceptable to the ring.
  fillVersion(&(*zero.msg().mutable_versions())[0]);
  EXPECT_TRUE(zero.Validate().ok());
}

TEST(ChangeValidateTest, AcceptsCompleteChanges) {
  CreateSecretKey key;
  key.msg().set_enclave("e");
  key.msg().set_name("k");
  fillVersion(key.msg().mutable_key());
  CreatePolicy policy;
  policy.msg().set_enclave("e");
  policy.msg().set_name("p");
  (*policy.msg().mutable_policy()->mutable_allow())["key:encrypt"];  // any letter case
  AddNode node;  // membership changes carry nothing the store needs
  // The node change is left blank on purpose: its port reads as 0, which is in range.
  for (const Change* c : std::initializer_list<const Change*>{&key, &policy, &node}) {
    Error err = c->Validate();
    EXPECT_FALSE(err) << err.message();
  }
}

}  // namespace
}  // namespace quarn::db
