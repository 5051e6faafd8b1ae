/*
 * Checks the request records in three ways: marshalling them to messages, reading messages back,
 * and framing several into one body. Records that must marshal go through ToPB, while refusals
 * call MarshalPB or UnmarshalPB directly and mostly compare the exact error text, so rewording an
 * error or reordering checks fails here. Messages are filled by hand where the sending side would
 * refuse the value or not produce it. The tests share no state, but within a test records and
 * messages are reused, so later expectations can depend on earlier assignments.
 */
#include "kms/request.h"

#include <gtest/gtest.h>

#include "kms/cmds/frame.h"
#include "kms/protobuf/codec.h"
#include "kms/records_testing.h"

namespace quarn::kms {
namespace {

using testing::TestIdentity;

// Takes the length from the view, so the buffer holds just the characters, without a terminating
// zero.
SecretBuffer Secret(std::string_view s) {
  return SecretBuffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Marshals a record that is expected to succeed. EXPECT rather than ASSERT is needed because the
// function returns a value; after a failure the test goes on with whatever the message holds.
template <typename R>
typename R::Message ToPB(const R& r) {
  typename R::Message msg;
  Error err = r.MarshalPB(&msg);
  EXPECT_TRUE(err.ok()) << err.message();
  return msg;
}

TEST(Requests, VersionAndCountMapping) {
  ListRequest list;
  list.enclave = "not-sent";
  list.limit = -5;
  EXPECT_EQ(ToPB(list).limit(), 0u);
  // Negative and too large values are treated differently: -5 is raised to 0, while a value past
  // 32 bits loses its high bits. 4294967296 is 2^32 and leaves 0; one more leaves 1.
  list.limit = 4294967296;
  EXPECT_EQ(ToPB(list).limit(), 0u);
  list.limit = 4294967297;
  EXPECT_EQ(ToPB(list).limit(), 1u);
  // The enclave never travels.
  EXPECT_EQ(ToPB(list).SerializeAsString().find("not-sent"), std::string::npos);

  DecryptRequest dec;
  // The same -1 gives two results: DecryptRequest keeps the low 32 bits, all ones, which is
  // 4294967295, while KeyStatusRequest sends 0.
  dec.version = -1;
  EXPECT_EQ(ToPB(dec).version(), 4294967295u);
  KeyStatusRequest status;
  status.version = -1;
  EXPECT_EQ(ToPB(status).version(), 0u);
  GenerateKeyRequest gen;
  gen.version = -3;
  gen.length = -1;
  EXPECT_EQ(ToPB(gen).version(), 0u);
  EXPECT_EQ(ToPB(gen).length(), 0u);

  EditClusterRequest edit;
  // 4294967298 is 2^32 + 2, so its low 32 bits are 2.
  edit.remove = {1, -1, 4294967298};
  auto msg = ToPB(edit);
  ASSERT_EQ(msg.removeids_size(), 3);
  EXPECT_EQ(msg.removeids(1), 4294967295u);
  EXPECT_EQ(msg.removeids(2), 2u);
  EditClusterRequest back;
  ASSERT_TRUE(back.UnmarshalPB(msg).ok());
  // The round trip does not restore the input: ids are read as unsigned, so -1 returns as
  // 4294967295 and the third id as 2.
  EXPECT_EQ(back.remove, (std::vector<int64_t>{1, 4294967295, 2}));
}

TEST(Requests, KeyTypes) {
  CreateKeyRequest create;
  create.name = "k";
  // An unset type is sent as empty text rather than refused, and empty text reads back as kUnset
  // below.
  EXPECT_EQ(ToPB(create).type(), "");
  create.type = SecretKeyType::kChaCha20;
  EXPECT_EQ(ToPB(create).type(), "ChaCha20");

  CreateKeyRequest::Message msg;
  // Type names are matched by exact case: "AES256" is accepted elsewhere in these tests, "aes256"
  // is not. The error quotes the text as received.
  msg.set_type("aes256");
  CreateKeyRequest read;
  Error err = read.UnmarshalPB(msg);
  EXPECT_EQ(err.message(), "kms: key type 'aes256' is not supported");
  msg.set_type("");
  ASSERT_TRUE(read.UnmarshalPB(msg).ok());
  EXPECT_EQ(read.type, SecretKeyType::kUnset);

  ImportKeyRequest::Message imp;
  imp.set_type("AES-256");
  ImportKeyRequest ir;
  EXPECT_EQ(ir.UnmarshalPB(imp).message(), "kms: key type 'AES-256' is not supported");

  ImportKeyRingRequest::Message ring;
  // The first version is valid, so the error must come from the second: every version's type is
  // checked, and one bad version refuses the ring.
  ring.add_versions()->set_type("AES256");
  ring.add_versions()->set_type("chacha20");
  ImportKeyRingRequest rr;
  EXPECT_EQ(rr.UnmarshalPB(ring).message(), "kms: key type 'chacha20' is not supported");
}

TEST(Requests, ImportKeyRingChecksOnSendOnly) {
  ImportKeyRingRequest req;
  ImportKeyRingRequest::Message msg;
  // Both name and versions are missing here, so this error also proves that the name is checked
  // first.
  EXPECT_EQ(req.MarshalPB(&msg).message(), "kms: invalid ImportKeyRingRequest: name is empty");
  req.name = "ring";
  EXPECT_EQ(req.MarshalPB(&msg).message(), "kms: invalid ImportKeyRingRequest: no key versions");
  ImportKeyRingRequest read;
  // Reading accepts what sending refuses: an empty message has neither name nor versions.
  EXPECT_TRUE(read.UnmarshalPB(ImportKeyRingRequest::Message()).ok());

  ImportKeyVersion v;
  v.version = 7;
  v.type = SecretKeyType::kAES256;
  // 32 characters, which is the key size expected after the round trip.
  v.key = Secret("0123456789abcdef0123456789abcdef");
  v.mac_key = Secret("mac");
  req.versions.push_back(v);
  auto pbmsg = ToPB(req);
  ASSERT_EQ(pbmsg.versions_size(), 1);
  EXPECT_EQ(pbmsg.versions(0).version(), 7u);
  EXPECT_EQ(pbmsg.versions(0).type(), "AES256");
  EXPECT_EQ(pbmsg.versions(0).mackey(), "mac");
  ASSERT_TRUE(read.UnmarshalPB(pbmsg).ok());
  ASSERT_EQ(read.versions.size(), 1u);
  EXPECT_EQ(read.versions[0].version, 7u);
  EXPECT_EQ(read.versions[0].key.size(), 32u);
}

TEST(Requests, DeleteKeyVersions) {
  struct Case {
    int64_t version;
    bool all;
    bool ok;
    uint32_t sent;
  };
  // With all set, -1 passes because it is sent as 0, but 3 is refused because a single version and
  // all versions contradict each other. Without all, 3 is sent as it is and -1 is refused.
  const Case cases[] = {
      {0, false, true, 0}, {3, false, true, 3}, {0, true, true, 0},
      {-1, true, true, 0}, {3, true, false, 0},
      // Would clamp to 0 and delete the latest version instead.
      {-1, false, false, 0},
  };
  for (const Case& c : cases) {
    DeleteKeyRequest req{"k", c.version, c.all};
    DeleteKeyRequest::Message msg;
    Error err = req.MarshalPB(&msg);
    EXPECT_EQ(err.ok(), c.ok) << c.version << " " << c.all;
    if (err.ok()) {
      EXPECT_EQ(msg.version(), c.sent);
    }
  }
  DeleteKeyRequest negative{"k", -1, false};
  DeleteKeyRequest::Message refused;
  EXPECT_EQ(negative.MarshalPB(&refused).message(),
            "kms: invalid DeleteKeyRequest: version '-1' is negative");
  DeleteKeyRequest req{"k", 3, true};
  DeleteKeyRequest::Message msg;
  EXPECT_EQ(req.MarshalPB(&msg).message(),
            "kms: invalid DeleteKeyRequest: all versions and non-zero version are incompatible");
  // Set by hand, since MarshalPB refuses this pair. The reading side has to make the same check on
  // its own.
  msg.set_version(3);
  msg.set_allversions(true);
  DeleteKeyRequest read;
  EXPECT_EQ(read.UnmarshalPB(msg).message(),
            "kms: invalid DeleteKeyRequest: all versions and non-zero version are incompatible");
  // The all versions flag is still set from above, so clearing the version alone makes the message
  // valid.
  msg.set_version(0);
  EXPECT_TRUE(read.UnmarshalPB(msg).ok());
  EXPECT_TRUE(read.all_versions);
}

TEST(Requests, Identities) {
  AssignPolicyRequest assign;
  assign.policy = "p";
  AssignPolicyRequest::Message msg;
  EXPECT_EQ(assign.MarshalPB(&msg).message(), "kms: identity is empty");
  AssignPolicyRequest read;
  EXPECT_EQ(read.UnmarshalPB(msg).message(), "kms: identity is empty");
  msg.set_identity("h1:bogus");
  // rfind with position 0 can match only at the start, so a result of 0 means that the error
  // begins with this prefix. The rest of the text is left open.
  EXPECT_EQ(read.UnmarshalPB(msg).message().rfind("mtls: invalid identity", 0), 0u);
  assign.identity = TestIdentity(7);
  auto ok = ToPB(assign);
  EXPECT_EQ(ok.identity(), TestIdentity(7).String());
  ASSERT_TRUE(read.UnmarshalPB(ok).ok());
  EXPECT_EQ(read.identity, TestIdentity(7));

  // No emptiness check of their own.
  IdentityRequest id;
  EXPECT_EQ(ToPB(id).identity(), "");
  IdentityRequest id_back;
  // Starts from a non-zero identity, so the zero found afterwards shows that an empty field
  // overwrites the old value instead of being skipped.
  id_back.identity = TestIdentity(1);
  ASSERT_TRUE(id_back.UnmarshalPB(IdentityRequest::Message()).ok());
  EXPECT_TRUE(id_back.identity.IsZero());
  DeleteIdentityRequest::Message del;
  del.set_identity("nope");
  DeleteIdentityRequest del_back;
  EXPECT_FALSE(del_back.UnmarshalPB(del).ok());
}

TEST(Requests, CreateIdentity) {
  CreateIdentityRequest req;
  req.identity = TestIdentity(2);
  req.privilege = Privilege::kAdmin;
  req.is_service_account = true;
  req.tags = {{"team", "ops"}};
  auto msg = ToPB(req);
  EXPECT_EQ(msg.privilege(), "Admin");
  CreateIdentityRequest back;
  ASSERT_TRUE(back.UnmarshalPB(msg).ok());
  EXPECT_EQ(back.identity, req.identity);
  EXPECT_EQ(back.privilege, Privilege::kAdmin);
  EXPECT_TRUE(back.is_service_account);
  EXPECT_EQ(back.tags, req.tags);

  req.privilege = Privilege::kNone;
  EXPECT_EQ(ToPB(req).privilege(), "");
  // A code without a name does not fail the marshalling; it is written out as a marker holding the
  // number.
  req.privilege = static_cast<Privilege>(9);
  EXPECT_EQ(ToPB(req).privilege(), "!INVALID:9");

  // The privilege is checked before the identity.
  CreateIdentityRequest::Message bad;
  // Both fields are bad, so the error shows which check runs first. Emptying the privilege then
  // lets the identity error through, and emptying both makes the message readable.
  bad.set_privilege("admin");
  bad.set_identity("garbage");
  EXPECT_EQ(back.UnmarshalPB(bad).message(), "kms: invalid privilege 'admin'");
  bad.set_privilege("");
  EXPECT_EQ(back.UnmarshalPB(bad).message().rfind("mtls: ", 0), 0u);
  bad.set_identity("");
  ASSERT_TRUE(back.UnmarshalPB(bad).ok());
  // This record held kAdmin from the earlier read, so an empty privilege must have reset it to
  // kNone.
  EXPECT_EQ(back.privilege, Privilege::kNone);
}

TEST(Requests, Policies) {
  CreatePolicyRequest::Message msg;
  msg.set_name("p");
  (*(*msg.mutable_allow())["key:encrypt"].mutable_rules())["k1"];
  (*(*msg.mutable_deny())["KEY:DECRYPT"].mutable_rules())["secret"];
  CreatePolicyRequest req;
  ASSERT_TRUE(req.UnmarshalPB(msg).ok());
  ASSERT_EQ(req.allow.count(cmds::kKeyEncrypt), 1u);
  EXPECT_TRUE(req.allow.at(cmds::kKeyEncrypt).Contains("k1"));
  EXPECT_TRUE(req.deny.at(cmds::kKeyDecrypt).Contains("secret"));

  auto out = ToPB(req);
  // The command was read from lower case "key:encrypt" and is written back in upper case, so both
  // spellings lead to one Command.
  EXPECT_TRUE(out.allow().contains("KEY:ENCRYPT"));
  (*msg.mutable_deny())["KEY:ZAP"];
  // One unknown command in either map refuses the whole message, even though its other entries are
  // valid.
  EXPECT_EQ(req.UnmarshalPB(msg).message(), "kms: invalid cmd 'KEY:ZAP'");
}

TEST(Requests, LogRequestTimes) {
  LogRequest req;
  req.level = -4;
  req.trace_level = 8;
  auto msg = ToPB(req);
  // A default Time is not left out of the message: it is sent as the first second of year 1,
  // counted from the Unix epoch, and so reads back as the zero time.
  EXPECT_EQ(msg.since().seconds(), -62135596800);
  LogRequest back;
  ASSERT_TRUE(back.UnmarshalPB(msg).ok());
  EXPECT_TRUE(back.since.IsZero());
  EXPECT_EQ(back.level, -4);
  EXPECT_EQ(back.trace_level, 8);

  // Without a Timestamp the time is the epoch, not the zero time.
  ASSERT_TRUE(back.UnmarshalPB(LogRequest::Message()).ok());
  EXPECT_FALSE(back.since.IsZero());
  EXPECT_EQ(back.since.UnixSeconds(), 0);

  // The 5 nanoseconds show that the part below a second survives the round trip too.
  req.since = Time::Unix(1700000000, 5);
  ASSERT_TRUE(back.UnmarshalPB(ToPB(req)).ok());
  EXPECT_EQ(back.since, req.since);

  // A hostile Timestamp neither overflows nor crashes.
  LogRequest::Message wild;
  // The largest seconds value together with negative nanoseconds. Only acceptance is checked, not
  // the time that results.
  wild.mutable_since()->set_seconds(INT64_MAX);
  wild.mutable_since()->set_nanos(-5);
  EXPECT_TRUE(back.UnmarshalPB(wild).ok());
}

TEST(Requests, FramedRoundTrip) {
  std::vector<uint8_t> body;
  EncryptRequest enc;
  enc.name = "k";
  enc.version = 2;
  enc.plaintext = Secret("hello");
  enc.associated_data = "ad";
  ASSERT_TRUE(cmds::Encode(&body, cmds::kKeyEncrypt, enc).ok());
  // Encode appends, so the three frames end up one after another in body. This one carries a
  // record without fields and must still be found again by the decoder.
  ASSERT_TRUE(cmds::Encode(&body, cmds::kClusterStatus, ClusterStatusRequest{}).ok());
  MACRequest mac{"m", 0, "msg"};
  ASSERT_TRUE(cmds::Encode(&body, cmds::kKeyMAC, mac).ok());

  std::span<const uint8_t> rest = body;
  EncryptRequest e2;
  // Each Decode returns the bytes after its frame, and these are the input of the next call. The
  // calls must therefore name the commands in the order in which they were encoded.
  auto r1 = cmds::Decode(rest, cmds::kKeyEncrypt, &e2);
  ASSERT_TRUE(r1.ok());
  ClusterStatusRequest cs;
  auto r2 = cmds::Decode(*r1, cmds::kClusterStatus, &cs);
  ASSERT_TRUE(r2.ok());
  MACRequest m2;
  auto r3 = cmds::Decode(*r2, cmds::kKeyMAC, &m2);
  ASSERT_TRUE(r3.ok());
  // Nothing may be left over once the third frame is read.
  EXPECT_TRUE(r3->empty());
  EXPECT_EQ(e2.name, "k");
  EXPECT_EQ(e2.version, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e2.plaintext.data()), e2.plaintext.size()),
            "hello");
  EXPECT_EQ(m2.message, "msg");

  // Encoding the decoded records again gives the same body.
  std::vector<uint8_t> again;
  ASSERT_TRUE(cmds::Encode(&again, cmds::kKeyEncrypt, e2).ok());
  ASSERT_TRUE(cmds::Encode(&again, cmds::kClusterStatus, cs).ok());
  ASSERT_TRUE(cmds::Encode(&again, cmds::kKeyMAC, m2).ok());
  EXPECT_EQ(again, body);

  // A refused record stops the batch before anything is appended.
  AssignPolicyRequest empty;
  EXPECT_FALSE(cmds::Encode(&again, cmds::kPolicyAssign, empty).ok());
  EXPECT_EQ(again, body);

  // Marshal and Unmarshal handle a bare message, without a command frame around it.
  Result<std::string> plain = protobuf::Marshal(LogRequest{});
  ASSERT_TRUE(plain.ok());
  LogRequest lr;
  EXPECT_TRUE(protobuf::Unmarshal(std::span<const uint8_t>(
                                      reinterpret_cast<const uint8_t*>(plain->data()), plain->size()),
                                  &lr)
                  .ok());
  // Holds only because the zero time was sent explicitly; a message lacking the Timestamp would
  // read as the epoch.
  EXPECT_TRUE(lr.since.IsZero());
}

}  // namespace
}  // namespace quarn::kms
