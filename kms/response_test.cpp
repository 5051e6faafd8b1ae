/*
 * Checks how response records are written, read back and refused. RoundTrip carries a record
 * through serialized bytes, so a value counts as kept only if it survives the wire encoding. Where
 * a round trip would hide the detail, as with truncated keys, absent fields or refused names, a
 * test builds or inspects the message itself.
 */
#include "kms/response.h"

#include <gtest/gtest.h>

#include "kms/error.h"
#include "kms/records_testing.h"

namespace quarn::kms {
namespace {

using testing::TestIdentity;

// ASSERT returns without a value and so compiles only in a void function. With EXPECT a failed
// step is reported and the caller's comparisons still run.
template <typename R>
R RoundTrip(const R& r) {
  typename R::Message msg;
  EXPECT_TRUE(r.MarshalPB(&msg).ok());
  typename R::Message parsed;
  EXPECT_TRUE(parsed.ParseFromString(msg.SerializeAsString()));
  R back;
  Error err = back.UnmarshalPB(parsed);
  EXPECT_TRUE(err.ok()) << err.message();
  return back;
}

TEST(Responses, ServerStatusDurationsAndIntegers) {
  ServerStatusResponse s;
  s.version = "v1";
  // -1.5 s splits into -1 s and -500000000 ns: both parts carry the sign, rather than -2 s plus a
  // positive half.
  s.up_time = Duration::Milliseconds(-1500);
  // 4294967297 is 2^32 + 1, so it is written as key 1 and stays apart from node 0.
  s.nodes = {{0, "10.0.0.1:7373"}, {4294967297, "wraps"}};
  s.id = 3;
  s.leader_id = -1;
  s.commit = UINT64_MAX;
  s.cpu_arch = "amd64";
  s.cpus = 8;
  s.hsms = {"hsm:zorva:soft"};
  ServerStatusResponse::Message msg;
  ASSERT_TRUE(s.MarshalPB(&msg).ok());
  EXPECT_EQ(msg.uptime().seconds(), -1);
  EXPECT_EQ(msg.uptime().nanos(), -500000000);
  EXPECT_EQ(msg.arch(), "amd64");
  EXPECT_TRUE(msg.nodes().contains(1));  // low 32 bits of the key

  ServerStatusResponse back = RoundTrip(s);
  EXPECT_EQ(back.up_time, Duration::Milliseconds(-1500));
  // The sign survives here, unlike that of block_rate in SimpleRecords, where -1 comes back as
  // 4294967295.
  EXPECT_EQ(back.leader_id, -1);
  EXPECT_EQ(back.commit, UINT64_MAX);
  EXPECT_EQ(back.hsms, s.hsms);
  EXPECT_EQ(back.cpus, 8u);

  // Absent durations read as 0; huge ones saturate.
  ServerStatusResponse::Message empty;
  // INT64_MAX / 2 is about 4.6e18 seconds, while an int64 count of nanoseconds ends near 9.2e9
  // seconds, so multiplying by 1e9 would overflow.
  empty.mutable_lastheartbeat()->set_seconds(INT64_MAX / 2);
  empty.mutable_electiontimeout()->set_seconds(-(INT64_MAX / 2));
  ServerStatusResponse e;
  ASSERT_TRUE(e.UnmarshalPB(empty).ok());
  EXPECT_EQ(e.up_time, Duration());
  EXPECT_EQ(e.last_heartbeat.nanos(), INT64_MAX);
  EXPECT_EQ(e.election_timeout.nanos(), INT64_MIN);
}

TEST(Responses, ClusterStatus) {
  ClusterStatusResponse c;
  c.nodes_up[1].host = "a:7373";
  c.nodes_up[1].up_time = Duration::Seconds(5);
  c.nodes_down[2] = "b:7373";
  ClusterStatusResponse back = RoundTrip(c);
  ASSERT_EQ(back.nodes_up.size(), 1u);
  EXPECT_EQ(back.nodes_up.at(1).host, "a:7373");
  EXPECT_EQ(back.nodes_up.at(1).up_time, Duration::Seconds(5));
  EXPECT_EQ(back.nodes_down.at(2), "b:7373");
}

TEST(Responses, KeyStatusTypeMustParse) {
  KeyStatusResponse k;
  k.name = "k";
  KeyStatusResponse::Message msg;
  ASSERT_TRUE(k.MarshalPB(&msg).ok());
  // An unset type is written without complaint and refused only by the reader, so RoundTrip, which
  // expects both directions to succeed, cannot be used until k.type is set below.
  EXPECT_EQ(msg.type(), "!INVALID:0");
  KeyStatusResponse back;
  EXPECT_EQ(back.UnmarshalPB(msg).message(), "kms: key type '!INVALID:0' is not supported");
  msg.set_type("");
  EXPECT_EQ(back.UnmarshalPB(msg).message(), "kms: key type '' is not supported");

  k.type = SecretKeyType::kAES256;
  k.version = 4;
  k.created_at = Time::Unix(1700000000, 0);
  k.created_by = TestIdentity(9);
  KeyStatusResponse good = RoundTrip(k);
  EXPECT_EQ(good.type, SecretKeyType::kAES256);
  EXPECT_EQ(good.created_by, k.created_by);
  EXPECT_EQ(good.created_at, k.created_at);
}

TEST(Responses, IdentityAcceptsAnyPrivilegeAndChecksInOrder) {
  IdentityResponse::Message msg;
  msg.set_privilege(7);
  msg.add_serviceaccounts(TestIdentity(3).String());
  IdentityResponse r;
  // The message sets neither identity nor creator, so this also shows that empty ones are
  // accepted.
  ASSERT_TRUE(r.UnmarshalPB(msg).ok());
  EXPECT_EQ(static_cast<uint32_t>(r.privilege), 7u);
  ASSERT_EQ(r.service_accounts.size(), 1u);
  EXPECT_EQ(r.service_accounts[0], TestIdentity(3));

  // The valid first account does not help: one bad entry fails the whole record.
  msg.add_serviceaccounts("bad-account");
  EXPECT_FALSE(r.UnmarshalPB(msg).ok());

  IdentityResponse full;
  full.identity = TestIdentity(1);
  full.privilege = Privilege::kUser;
  full.policy = "p";
  full.created_by = TestIdentity(2);
  full.is_service_account = true;
  full.service_accounts = {TestIdentity(4), TestIdentity(5)};
  full.tags = {{"a", "b"}};
  IdentityResponse back = RoundTrip(full);
  EXPECT_EQ(back.identity, full.identity);
  EXPECT_EQ(back.privilege, Privilege::kUser);
  EXPECT_EQ(back.service_accounts, full.service_accounts);
  EXPECT_EQ(back.tags, full.tags);
  EXPECT_TRUE(back.created_at.IsZero());
}

TEST(Responses, PolicyChecksCreatorBeforeMaps) {
  PolicyResponse::Message msg;
  // Creator and command name are both bad, so the error that comes back tells which is checked
  // first. Clearing the creator below then lets the map's error through.
  msg.set_createdby("not-an-identity");
  (*msg.mutable_allow())["bogus"];
  PolicyResponse p;
  EXPECT_EQ(p.UnmarshalPB(msg).message().rfind("mtls: ", 0), 0u);
  msg.set_createdby("");
  EXPECT_EQ(p.UnmarshalPB(msg).message(), "kms: invalid cmd 'bogus'");

  PolicyResponse full;
  full.name = "p";
  full.allow[cmds::kKeyEncrypt] = RuleSet{"k*"};
  full.deny[cmds::kKeyDecrypt] = RuleSet{"secret", "x"};
  full.created_at = Time::Unix(5, 6);
  PolicyResponse back = RoundTrip(full);
  EXPECT_EQ(back.allow, full.allow);
  EXPECT_EQ(back.deny, full.deny);
  EXPECT_EQ(back.created_at, full.created_at);
}

TEST(Responses, SimpleRecords) {
  GenerateKeyResponse g;
  // 2^32 + 3 keeps its low 32 bits, which are 3.
  g.version = 4294967296 + 3;
  g.plaintext = SecretBuffer(std::vector<uint8_t>{1, 2, 3});
  g.ciphertext = "ct";
  GenerateKeyResponse gb = RoundTrip(g);
  EXPECT_EQ(gb.version, 3);
  EXPECT_EQ(gb.plaintext.size(), 3u);
  EXPECT_EQ(gb.ciphertext, "ct");

  MACResponse m{2, std::string(32, 'm')};
  EXPECT_EQ(RoundTrip(m).mac, m.mac);
  DecryptResponse d;
  d.plaintext = SecretBuffer(std::vector<uint8_t>{9});
  EXPECT_EQ(RoundTrip(d).plaintext[0], 9);

  ProfileStatusResponse prof;
  prof.started = Time::Unix(100, 0);
  prof.cpu = true;
  // -1 goes out as 0xFFFFFFFF and is read back as unsigned, giving 4294967295.
  prof.block_rate = -1;
  prof.mutex_fraction = 5;
  ProfileStatusResponse pb2 = RoundTrip(prof);
  EXPECT_EQ(pb2.started, prof.started);
  EXPECT_EQ(pb2.block_rate, 4294967295);
  EXPECT_EQ(pb2.mutex_fraction, 5);

  EnclaveStatusResponse en{"e", Time(), mtls::Identity()};
  EnclaveStatusResponse::Message em;
  ASSERT_TRUE(en.MarshalPB(&em).ok());
  // -62135596800 seconds is 0001-01-01 00:00:00 UTC. A zero Time is thus written as a real
  // timestamp and differs from an absent field, which reads as the Unix epoch below.
  EXPECT_EQ(em.createdat().seconds(), -62135596800);
  EXPECT_EQ(em.createdby(), "");
  EXPECT_TRUE(RoundTrip(en).created_at.IsZero());
  EnclaveStatusResponse absent;
  ASSERT_TRUE(absent.UnmarshalPB(EnclaveStatusResponse::Message()).ok());
  EXPECT_EQ(absent.created_at, Time::Unix(0, 0));
}

TEST(Responses, Pages) {
  pb::ListKeysResponse msg;
  auto* k1 = msg.add_keys();
  k1->set_name("a");
  k1->set_type("AES256");
  auto* k2 = msg.add_keys();
  k2->set_name("b");
  k2->set_type("ChaCha20");
  msg.set_continueat("c");
  Result<Page<KeyStatusResponse>> page = ToPage(msg, "10.0.0.1:7373");
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[1].name, "b");
  EXPECT_EQ(page->continue_at, "c");

  // The first key is still valid, yet no partial page comes back; the error gains the quoted host
  // as its prefix.
  k2->set_type("");
  Result<Page<KeyStatusResponse>> bad = ToPage(msg, "10.0.0.1:7373");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "\"10.0.0.1:7373\": kms: key type '' is not supported");

  pb::ListIdentitiesResponse ids;
  ids.add_identities()->set_identity(TestIdentity(1).String());
  Result<Page<IdentityResponse>> ip = ToPage(ids, "h");
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(ip->items[0].identity, TestIdentity(1));
  EXPECT_TRUE(ip->continue_at.empty());
}

}  // namespace
}  // namespace quarn::kms
