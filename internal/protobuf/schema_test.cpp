// The schemas are stored and wire formats: these tests pin the parts that
// other nodes and existing files rely on.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/protobuf/db.pb.h"
#include "internal/protobuf/hsm.pb.h"
#include "internal/protobuf/rpc.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;

// Counts the message itself plus all types nested in it at any depth, so a message holding two
// plain nested types gives 3. Map fields raise the count too, because protobuf generates a nested
// entry type for each of them.
int CountMessages(const Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

int CountMessages(const FileDescriptor* f) {
  int n = 0;
  for (int i = 0; i < f->message_type_count(); ++i) n += CountMessages(f->message_type(i));
  return n;
}

TEST(SchemaTest, FilesAndMessageCounts) {
  const FileDescriptor* db = zorvasrv::kms::Info::descriptor()->file();
  const FileDescriptor* rpc = zorvasrv::kms::rpc::AddNode::descriptor()->file();
  const FileDescriptor* hsm = zorvasrv::kms::QuarnHSMCiphertext::descriptor()->file();
  EXPECT_EQ(db->name(), "internal/protobuf/db.proto");
  EXPECT_EQ(rpc->name(), "internal/protobuf/rpc.proto");
  EXPECT_EQ(hsm->name(), "internal/protobuf/hsm.proto");
  // 13 top-level messages and 22 in total leave 9 nested types. Adding a map field therefore
  // changes the second number even though no new message is written in the schema.
  EXPECT_EQ(db->message_type_count(), 13);
  EXPECT_EQ(CountMessages(db), 22);
  EXPECT_EQ(rpc->message_type_count(), 20);
  EXPECT_EQ(CountMessages(rpc), 23);
  // The loop below indexes messages 0 to 5, so a different count has to end the test here.
  ASSERT_EQ(hsm->message_type_count(), 6);
  // The position of each message is pinned as well as its name: swapping two of them in the schema
  // fails the loop.
  const char* hsm_order[] = {"QuarnHSMCiphertext",          "HashicorpVaultCiphertext",
                             "EntrustKeyControlCiphertext", "PKCS11Ciphertext",
                             "ThalesCipherTrustCiphertext", "FortanixDSMCiphertext"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(hsm->message_type(i)->name(), hsm_order[i]);
}

// Field number and JSON name of a few fields whose names differ from the
// lower-cased field name.
TEST(SchemaTest, JsonNames) {
  // Number and JSON name are pinned separately because they protect different encodings: the
  // binary form carries only the number, the JSON form only the name.
  struct Case {
    const Descriptor* message;
    const char* field;
    int number;
    const char* json;
  } cases[] = {
      {zorvasrv::kms::Info::descriptor(), "CommitID", 3, "commit"},
      {zorvasrv::kms::SecretKeyVersion::descriptor(), "HMACKey", 2, "hmac_key"},
      {zorvasrv::kms::FortanixDSMCiphertext::descriptor(), "KeyID", 2, "kid"},
      {zorvasrv::kms::rpc::RemoveNode::descriptor(), "DeleteClusterOnNode", 2,
       "delete_cluster_on_node"},
      {zorvasrv::kms::rpc::CreateIdentity::descriptor(), "ParentPrivilege", 7,
       "parent_privilege"},
  };
  for (const Case& c : cases) {
    const auto* f = c.message->FindFieldByName(c.field);
    // A missing field ends the test before the null descriptor is used; the streamed name tells
    // which row failed.
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->number(), c.number) << c.field;
    EXPECT_EQ(f->json_name(), c.json) << c.field;
  }
}

TEST(SchemaTest, ZeroValuesStayOffTheWire) {
  zorvasrv::kms::rpc::ReplicateRequest replicate;
  replicate.set_commit(7);
  zorvasrv::kms::rpc::ReplicateRequest only_commit;
  only_commit.set_commit(7);
  (void)replicate.mutable_cluster();  // an empty map encodes to nothing
  EXPECT_EQ(replicate.SerializeAsString(), only_commit.SerializeAsString());

  zorvasrv::kms::rpc::CreateIdentity identity;
  identity.set_enclave("e");
  identity.set_privilege(3);
  std::string wire = identity.SerializeAsString();
  // 0x0a is field 1 with wire type 2 (1<<3 | 2), followed by length 1 and "e"; 0x18 is field 3 as
  // a varint (3<<3 | 0), followed by 3. The literal is split because "e" is a hex digit and would
  // otherwise join the \x01 escape.
  EXPECT_EQ(wire, std::string("\x0a\x01" "e" "\x18\x03", 5));
}

TEST(SchemaTest, SealedRootKeyKeepsTombstones) {
  zorvasrv::kms::SealedRootKey sealed;
  (*sealed.mutable_keys())["hsm:zorva:soft"] = "";
  (*sealed.mutable_keys())["hsm:hashicorp:vault"] = "sealed";
  zorvasrv::kms::SealedRootKey decoded;
  ASSERT_TRUE(decoded.ParseFromString(sealed.SerializeAsString()));
  ASSERT_EQ(decoded.keys().size(), 2u);
  // An entry with an empty value is still written to the wire, so a key present with "" stays
  // distinct from an absent key.
  EXPECT_EQ(decoded.keys().at("hsm:zorva:soft"), "");
  EXPECT_EQ(decoded.keys().at("hsm:hashicorp:vault"), "sealed");
}

TEST(SchemaTest, SealedMessagesRoundTrip) {
  zorvasrv::kms::ThalesCipherTrustCiphertext thales;
  thales.set_cipher(1);
  thales.set_version(4);
  thales.set_datakey("wrapped");
  thales.set_ciphertext("local");
  zorvasrv::kms::ThalesCipherTrustCiphertext decoded;
  ASSERT_TRUE(decoded.ParseFromString(thales.SerializeAsString()));
  EXPECT_EQ(decoded.cipher(), 1u);
  EXPECT_EQ(decoded.version(), 4u);
  // iv and tag were not set above, so nothing is encoded for them and they read back as the empty
  // default.
  EXPECT_EQ(decoded.iv(), "");
  EXPECT_EQ(decoded.tag(), "");
  EXPECT_EQ(decoded.datakey(), "wrapped");
  EXPECT_EQ(decoded.ciphertext(), "local");

  zorvasrv::kms::HashicorpVaultCiphertext vault;
  // 0x12 announces field 2 with a length of 5, but only two bytes follow, so parsing must fail.
  EXPECT_FALSE(vault.ParseFromString(std::string("\x12\x05" "ab", 4)));  // truncated
}

}  // namespace
