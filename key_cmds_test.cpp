/*
 * Exercises the key commands by calling them directly, with no server or network between. The
 * fixture's helpers fill in one request, run it as the enclave admin `caller`, and return either
 * the command's Error or the decoded reply message. Within a test, state carries over through the
 * environment's database: a key has to be created or imported before it can be read, and a second
 * Create with add_version makes version 2. Refusals are checked by status and message, and
 * env.applies tells whether a write got as far as Apply.
 */
#include "key_cmds.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "enclave_cmds.h"
#include "internal/log/logger.h"
#include "internal/log/test_util.h"
#include "internal/sys/cpu.h"
#include "kms/cmds/command.h"
#include "kms/protobuf/response.pb.h"

namespace quarn::testing {
namespace {

SecretBuffer Bytes(size_t n, uint8_t b) {
  SecretBuffer out(n);
  for (size_t i = 0; i < n; ++i) out[i] = b;
  return out;
}

// Gives each test a new environment with one enclave, "e", so key names can be reused between
// tests without conflict.
class KeyCmdsTest : public ::testing::Test {
 protected:
  // Creating the enclave is itself a change that goes through Apply, so env.applies is already 1
  // when a test body starts; tests of refused writes therefore expect 1, not 0. An Error tests as
  // true when it holds a failure, hence ASSERT_FALSE for success.
  void SetUp() override { ASSERT_FALSE(testing::CreateEnclave(env, admin, "e")); }

  // Without add_version an existing name is a conflict. With it the ring gains a version, or
  // starts at version 1 when the name is new.
  Error Create(const std::string& name, bool add_version = false,
               kms::SecretKeyType type = kms::SecretKeyType::kUnset) {
    kms::CreateKeyRequest req;
    req.name = name;
    req.add_version = add_version;
    req.type = type;
    return createSecretKey(env, caller.Call(), req);
  }
  // Version 0 asks for the latest version, which is the default here and in the Encrypt and MAC
  // helpers.
  Result<pb::KeyStatusResponse> Status(const std::string& name, int64_t version = 0) {
    kms::KeyStatusRequest req;
    req.name = name;
    req.version = version;
    return testing::OneReply<pb::KeyStatusResponse>(secretKeyStatus, env, caller, req,
                                                    cmds::kKeyStatus);
  }
  Result<pb::EncryptResponse> Encrypt(const std::string& name, std::string_view plaintext,
                                      std::string ad = "", int64_t version = 0) {
    kms::EncryptRequest req;
    req.name = name;
    req.version = version;
    req.plaintext = SecretBuffer(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()));
    req.associated_data = ad;
    return testing::OneReply<pb::EncryptResponse>(encrypt, env, caller, req, cmds::kKeyEncrypt);
  }
  Result<std::string> Decrypt(const std::string& name, int64_t version, std::string ciphertext,
                              std::string ad = "") {
    kms::DecryptRequest req;
    req.name = name;
    req.version = version;
    req.ciphertext = std::move(ciphertext);
    req.associated_data = std::move(ad);
    // A refusal leaves here as the error of the Result, so tests can look at Decrypt(...).error()
    // as they do with the helpers that return a whole message.
    QUARN_ASSIGN_OR_RETURN(auto msg, testing::OneReply<pb::DecryptResponse>(
                                         decrypt, env, caller, req, cmds::kKeyDecrypt));
    return msg.plaintext();
  }
  Result<pb::GenerateKeyResponse> Generate(const std::string& name, int64_t length,
                                           std::string ad = "") {
    kms::GenerateKeyRequest req;
    req.name = name;
    req.length = length;
    req.associated_data = std::move(ad);
    return testing::OneReply<pb::GenerateKeyResponse>(generateDataKey, env, caller, req,
                                                      cmds::kKeyGenerate);
  }
  Result<pb::MACResponse> MAC(const std::string& name, const std::string& message,
                              int64_t version = 0) {
    kms::MACRequest req;
    req.name = name;
    req.version = version;
    req.message = message;
    return testing::OneReply<pb::MACResponse>(generateMAC, env, caller, req, cmds::kKeyMAC);
  }
  Result<pb::ListKeysResponse> List(const std::string& prefix, const std::string& continue_at = "",
                                    int64_t limit = 0) {
    return testing::OneReply<pb::ListKeysResponse>(listSecretKeys, env, caller,
                                                   testing::ListPage(prefix, continue_at, limit), cmds::kKeyList);
  }
  // Hands the versions on as given, neither sorted nor checked, so the command itself has to find
  // duplicates, zero numbers and bad lengths.
  Error ImportRing(const std::string& name, std::vector<kms::ImportKeyVersion> versions) {
    kms::ImportKeyRingRequest req;
    req.name = name;
    req.versions = std::move(versions);
    return importSecretKeyRing(env, caller.Call(), req);
  }
  // Builds the same material for the same arguments, which lets two rings share keys on purpose.
  // The key is filled with the low byte of n, so versions 1 and 257 have equal keys. The MAC key
  // is filled with 0x5a, the letter 'Z', whatever the version; with mac_len 0 none is given.
  static kms::ImportKeyVersion Version(uint32_t n, size_t key_len = 32, size_t mac_len = 0) {
    kms::ImportKeyVersion v;
    v.version = n;
    v.type = kms::SecretKeyType::kAES256;
    v.key = Bytes(key_len, static_cast<uint8_t>(n));
    if (mac_len > 0) v.mac_key = Bytes(mac_len, 0x5a);
    return v;
  }

  TestEnv env;
  Caller admin{TestEnv::Identity(0xad), ""};
  // Runs the commands of the helpers as an admin inside "e"; its identity is what the createdby
  // fields must show.
  Caller caller{TestEnv::Identity(0x11), "e", kms::Privilege::kAdmin};
};

TEST_F(KeyCmdsTest, CreateAndRotate) {
  ASSERT_FALSE(Create("k"));
  ExpectAPIError(Create("k"), 409, "key already exists");
  ASSERT_FALSE(Create("k", /*add_version=*/true));
  auto st = Status("k");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->name(), "k");
  EXPECT_EQ(st->version(), 2u);
  EXPECT_EQ(st->createdby(), caller.identity.String());
  // The expected type depends on the machine running the test. The || binds tighter than ?:, so
  // either FIPS mode or AES support selects AES256.
  EXPECT_EQ(st->type(), sys::FIPS140() || sys::SupportsAES() ? "AES256" : "ChaCha20");

  // Adding a version to a name that does not exist creates the ring, starting at 1.
  ASSERT_FALSE(Create("fresh", /*add_version=*/true));
  EXPECT_EQ(Status("fresh")->version(), 1u);
  // The status command answers a missing version with the same text as a missing key, unlike
  // encrypt, decrypt, MAC and delete, which say that the version does not exist.
  ExpectAPIError(Status("k", 9).error(), 404, "key does not exist");
  ExpectAPIError(Status("missing").error(), 404, "key does not exist");
}

TEST_F(KeyCmdsTest, KeyTypes) {
  ASSERT_FALSE(Create("c", false, kms::SecretKeyType::kChaCha20));
  EXPECT_EQ(Status("c")->type(), "ChaCha20");
  // The cast makes a value that names no cipher; the message must show its number.
  ExpectAPIError(Create("x", false, static_cast<kms::SecretKeyType>(7)), 400,
                 "secret key type '!INVALID:7' is not supported");

  // FIPS mode is combined with a processor without AES, so AES256 for an unset type can come from
  // FIPS mode alone.
  sys::SetFIPS140ForTesting(true);
  sys::SetSupportsAESForTesting(false);
  Error chacha = Create("f", false, kms::SecretKeyType::kChaCha20);
  auto unset = secretKeyTypeOf(kms::SecretKeyType::kUnset);
  // Sets FIPS mode to off rather than clearing the override, so that the mode of the host cannot
  // decide the next result.
  sys::SetFIPS140ForTesting(false);
  auto plain = secretKeyTypeOf(kms::SecretKeyType::kUnset);
  // Both overrides are cleared before the results are checked, because they are process-wide and
  // would otherwise reach into later tests.
  sys::SetFIPS140ForTesting(std::nullopt);
  sys::SetSupportsAESForTesting(std::nullopt);
  ExpectAPIError(chacha, 400, "secret key type 'ChaCha20' is not supported");
  EXPECT_EQ(*unset, key::SecretKeyType::kAES256);
  EXPECT_EQ(*plain, key::SecretKeyType::kChaCha20) << "no AES instructions, no FIPS";
}

// Several requests here have a second fault as well, such as a ring with no versions or a data key
// of 5000 bytes. The answer must still be about the name, which shows that it is checked before
// the rest.
TEST_F(KeyCmdsTest, EveryCommandRefusesABadNameFirst) {
  const std::string bad = "-k";
  const std::string want = "key name '-k' is empty, too long or contains invalid characters";
  std::vector<uint8_t> reply;
  ExpectAPIError(Create(bad), 400, want);
  kms::ImportKeyRequest imp;
  imp.name = bad;
  ExpectAPIError(importSecretKey(env, caller.Call(), imp), 400, want);
  ExpectAPIError(ImportRing(bad, {}), 400, want);
  kms::DeleteKeyRequest del;
  del.name = bad;
  ExpectAPIError(deleteSecretKey(env, caller.Call(), del), 400, want);
  ExpectAPIError(Status(bad).error(), 400, want);
  ExpectAPIError(Encrypt(bad, "x").error(), 400, want);
  ExpectAPIError(Decrypt(bad, 0, "x").error(), 400, want);
  ExpectAPIError(Generate(bad, 5000).error(), 400, want);
  ExpectAPIError(MAC(bad, "m").error(), 400, want);
  EXPECT_EQ(env.applies, 1) << "only the fixture's enclave was applied";
}

TEST_F(KeyCmdsTest, ImportKey) {
  kms::ImportKeyRequest req;
  req.name = "imp";
  req.type = kms::SecretKeyType::kAES256;
  // One byte short of the 32 that the second attempt uses. The refused import must leave nothing
  // behind, or that attempt would meet a conflict.
  req.key = Bytes(31, 0x42);
  ExpectAPIError(importSecretKey(env, caller.Call(), req), 400, "invalid secret key");
  req.key = Bytes(32, 0x42);
  ASSERT_FALSE(importSecretKey(env, caller.Call(), req));
  ExpectAPIError(importSecretKey(env, caller.Call(), req), 409, "key already exists");

  // Reads the stored ring straight from the database, since the imported flag and the raw key
  // bytes are checked in their stored form.
  auto ring = env.db().GetSecretKeyRing("e", "imp");
  ASSERT_TRUE(ring.ok());
  const auto& v = ring->versions().at(1);
  EXPECT_TRUE(v.imported());
  EXPECT_EQ(v.key().key(), std::string(32, 0x42));
  EXPECT_EQ(v.hmackey().key().size(), 32u) << "a fresh MAC key";
}

TEST_F(KeyCmdsTest, ImportRingKeepsNumbersAndGaps) {
  // Versions 3 and 7 leave a gap. The latest is the highest number, 7, and asking for 5 is a 404
  // rather than a fallback to a neighbour.
  ASSERT_FALSE(ImportRing("ring", {Version(3), Version(7, 32, 32)}));
  auto enc = Encrypt("ring", "hello");
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  EXPECT_EQ(enc->version(), 7u);
  ExpectAPIError(Encrypt("ring", "hello", "", 5).error(), 404, "key version does not exist");
  EXPECT_EQ(*Decrypt("ring", 7, enc->ciphertext()), "hello");
  ExpectAPIError(ImportRing("ring", {Version(1)}), 409, "key already exists");

  // The MAC key given with version 7 is the one the ring uses.
  auto mac = MAC("ring", "msg", 7);
  ASSERT_TRUE(mac.ok());
  // A second ring with the same version 7 must give the same MAC. Had the import made a fresh MAC
  // key instead of taking the given one, the two would differ.
  ASSERT_FALSE(ImportRing("again", {Version(7, 32, 32)}));
  EXPECT_EQ(MAC("again", "msg")->mac(), mac->mac());
}

// Each case has one fault, and the message names the version at fault where there is one. In {2,
// 1, 2} the equal numbers are not adjacent, so comparing neighbours in the given order would miss
// them.
TEST_F(KeyCmdsTest, ImportRingRefusals) {
  struct Case {
    std::vector<kms::ImportKeyVersion> versions;
    std::string want;
  } cases[] = {
      {{}, "secret key ring has no key versions"},
      {{Version(0)}, "key version must not be zero"},
      {{Version(2), Version(1), Version(2)}, "duplicate key version '2'"},
      {{Version(1), Version(4, 16)}, "invalid secret key for version '4'"},
      {{Version(1), Version(5, 32, 7)}, "invalid MAC key for version '5'"},
  };
  for (auto& c : cases) ExpectAPIError(ImportRing("r", c.versions), 400, c.want);

  // The entries are default-constructed and carry no keys. An answer about their number shows that
  // the count is checked before the entries are.
  std::vector<kms::ImportKeyVersion> too_many(10001);
  ExpectAPIError(ImportRing("r", std::move(too_many)), 400, "too many secret key versions");
  EXPECT_EQ(env.applies, 1);
}

// Together with the refusal of 10001 entries above, this fixes the limit at exactly 10000,
// inclusive.
TEST_F(KeyCmdsTest, ImportRingOfTheMostVersions) {
  std::vector<kms::ImportKeyVersion> versions;
  for (uint32_t n = 1; n <= 10000; ++n) versions.push_back(Version(n));
  ASSERT_FALSE(ImportRing("big", std::move(versions)));
  EXPECT_EQ(Status("big")->version(), 10000u);
}

TEST_F(KeyCmdsTest, EncryptDecrypt) {
  ASSERT_FALSE(Create("k"));
  ASSERT_FALSE(Create("k", true));
  auto enc = Encrypt("k", "secret payload", "ad");
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->version(), 2u);
  // The ciphertext is a constant 44 bytes longer than the plaintext: 14 bytes here become 58.
  EXPECT_EQ(enc->ciphertext().size(), std::string("secret payload").size() + 44);
  EXPECT_EQ(*Decrypt("k", 2, enc->ciphertext(), "ad"), "secret payload");
  EXPECT_EQ(*Decrypt("k", 0, enc->ciphertext(), "ad"), "secret payload") << "0 is the latest";

  std::string changed = enc->ciphertext();
  changed[3] ^= 1;
  // Wrong associated data, the wrong version, a flipped bit and a text shorter than the 44 bytes
  // of overhead all give one message, so the caller does not learn which check failed. A change
  // that told them apart would break this.
  for (auto err : {Decrypt("k", 2, enc->ciphertext(), "other").error(),
                   Decrypt("k", 1, enc->ciphertext(), "ad").error(),
                   Decrypt("k", 2, changed, "ad").error(), Decrypt("k", 2, "short", "ad").error()}) {
    ExpectAPIError(err, 400, "ciphertext is not authentic");
  }
  // A version that does not exist is reported as such, before authenticity comes into question.
  ExpectAPIError(Decrypt("k", 3, enc->ciphertext(), "ad").error(), 404,
                 "key version does not exist");
  ExpectAPIError(Encrypt("nokey", "x").error(), 404, "key does not exist");
}

TEST_F(KeyCmdsTest, GenerateDataKey) {
  ASSERT_FALSE(Create("k"));
  // Zero and negative lengths mean the default of 32 bytes; 1 and 1024 are the ends of the
  // accepted range.
  for (int64_t length : {int64_t(0), int64_t(-3), int64_t(1), int64_t(1024)}) {
    auto gen = Generate("k", length, "ctx");
    ASSERT_TRUE(gen.ok()) << gen.error().message();
    size_t want = length <= 0 ? 32 : static_cast<size_t>(length);
    EXPECT_EQ(gen->plaintext().size(), want);
    EXPECT_EQ(gen->version(), 1u);
    // The encrypted copy must open under the same version and associated data and give back the
    // plaintext of the reply, since an application keeps the ciphertext and later recovers the
    // data key from it.
    EXPECT_EQ(*Decrypt("k", 1, gen->ciphertext(), "ctx"), gen->plaintext());
  }
  ExpectAPIError(Generate("k", 1025).error(), 400, "request key length too large");
  // The length is checked before the database.
  ExpectAPIError(Generate("nokey", 1025).error(), 400, "request key length too large");
}

// A MAC has to be reproducible for as long as its version exists, so naming version 1 and taking
// the latest agree. After a rotation the default moves to version 2, whose different MAC key gives
// another value for the same message.
TEST_F(KeyCmdsTest, MACIsStablePerVersion) {
  ASSERT_FALSE(Create("k"));
  auto a = MAC("k", "message");
  auto b = MAC("k", "message", 1);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->mac().size(), 32u);
  EXPECT_EQ(a->mac(), b->mac());
  ASSERT_FALSE(Create("k", true));
  auto c = MAC("k", "message");
  EXPECT_EQ(c->version(), 2u);
  EXPECT_NE(c->mac(), a->mac());
  ExpectAPIError(MAC("k", "message", 3).error(), 404, "key version does not exist");
}

TEST_F(KeyCmdsTest, Delete) {
  ASSERT_FALSE(Create("k"));
  ASSERT_FALSE(Create("k", true));
  kms::DeleteKeyRequest del;
  del.name = "k";
  del.version = -1;  // taken as the latest
  ASSERT_FALSE(deleteSecretKey(env, caller.Call(), del));
  // Version 2 was the latest and is gone, so version 1 becomes the latest again.
  EXPECT_EQ(Status("k")->version(), 1u);
  del.version = 5;
  ExpectAPIError(deleteSecretKey(env, caller.Call(), del), 404, "key version does not exist");
  del.version = 0;
  // Removes the ring as a whole, so the next delete finds no key rather than a key without
  // versions.
  del.all_versions = true;
  ASSERT_FALSE(deleteSecretKey(env, caller.Call(), del));
  ExpectAPIError(Status("k").error(), 404, "key does not exist");
  ExpectAPIError(deleteSecretKey(env, caller.Call(), del), 404, "key does not exist");
}

TEST_F(KeyCmdsTest, ListPrefixAndPaging) {
  for (const char* name : {"a1", "a2", "a3", "b1"}) ASSERT_FALSE(Create(name));
  auto page = List("a", "", 2);
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page->keys_size(), 2);
  EXPECT_EQ(page->keys(0).name(), "a1");
  EXPECT_EQ(page->keys(0).version(), 1u);
  EXPECT_EQ(page->keys(0).createdby(), caller.identity.String());
  EXPECT_FALSE(page->keys(0).type().empty());
  // The continuation is the first name not yet returned, and the next page begins with it. With a
  // limit of 2 the first page holds a1 and a2, and the second, started at "a3", holds a3.
  EXPECT_EQ(page->continueat(), "a3");
  auto rest = List("a", "a3", 2);
  ASSERT_EQ(rest->keys_size(), 1);
  // The key b1 lies outside the prefix, so it must not appear as a further page.
  EXPECT_EQ(rest->continueat(), "");

  EXPECT_TRUE(List("-x").ok()) << "a prefix may begin with '-'";
  ExpectAPIError(List(std::string(81, 'a')).error(), 400,
                 "prefix '" + std::string(81, 'a') + "' is too long or contains invalid characters");
}

// A page boundary must not give away a name the policy hides: both the keys and continueat are
// limited to what "app-*" matches.
TEST_F(KeyCmdsTest, ListShowsAUserOnlyWhatItsPolicyAllows) {
  for (const char* name : {"app-1", "app-2", "db"}) ASSERT_FALSE(Create(name));
  Caller user(TestEnv::Identity(0x33), "e", kms::Privilege::kUser);
  user.access.policy.Allow[cmds::kKeyList] = kms::RuleSet{"app-*"};
  kms::ListRequest req;
  req.limit = 1;
  std::vector<uint8_t> reply;
  ASSERT_FALSE(listSecretKeys(env, user.Call(), req, &reply));
  auto page = OneFrame<pb::ListKeysResponse>(reply, cmds::kKeyList);
  ASSERT_EQ(page.keys_size(), 1);
  EXPECT_EQ(page.keys(0).name(), "app-1");
  EXPECT_EQ(page.continueat(), "app-2");

  req.continue_at = "app-2";
  reply.clear();
  ASSERT_FALSE(listSecretKeys(env, user.Call(), req, &reply));
  page = OneFrame<pb::ListKeysResponse>(reply, cmds::kKeyList);
  ASSERT_EQ(page.keys_size(), 1);
  EXPECT_EQ(page.continueat(), "") << "db is hidden, so app-2 ends the listing";
}

// The failure is set after SetUp, whose own change has to succeed. The command must pass the
// status and message of Apply through unchanged.
TEST_F(KeyCmdsTest, WritesAnswerWhatApplyAnswers) {
  env.fail_apply = Error::WithStatus(503, "cluster leader is unknown");
  ExpectAPIError(Create("k"), 503, "cluster leader is unknown");
}

TEST_F(KeyCmdsTest, LogLinesCarryNoKeyMaterial) {
  auto capture = std::make_shared<log::testing::CaptureHandler>();
  // The default logger is shared by the process, so the handler is taken out again before the
  // records are examined.
  ASSERT_TRUE(log::Default().Add(capture));
  kms::ImportKeyRequest req;
  req.name = "imp";
  req.type = kms::SecretKeyType::kAES256;
  // A run of one letter is easy to find in a log line. This key is all 'Q', and the MAC key of
  // version 2 below is nine times 'Z'.
  req.key = Bytes(31, 'Q');
  ExpectAPIError(importSecretKey(env, caller.Call(), req), 400, "invalid secret key");
  ExpectAPIError(ImportRing("r", {Version(1), Version(2, 32, 9)}), 400,
                 "invalid MAC key for version '2'");
  (void)log::Default().Remove(capture);
  auto records = capture->records();
  // Without a record the loop below would pass without having checked anything.
  ASSERT_FALSE(records.empty()) << "refused key material is logged as an error";
  for (const auto& r : records) {
    EXPECT_EQ(r.message.find("QQQQ"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("ZZZZ"), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace quarn::testing
