/*
 * Runs a Client against TestServer instances over TLS 1.3 and checks both sides of each exchange:
 * what the call returns, and what the server recorded. The server's record (request count, target
 * path, command codes) is what shows that a batch shares one request or that a refused call never
 * left the client. Where a test needs a reply the server would not normally give, it installs a
 * hook that answers in its place, and clears it or switches it off before relying on normal
 * replies again. Servers are declared before the client that talks to them.
 */
#include <gtest/gtest.h>

#include "kms/client.h"
#include "kms/cmds/frame.h"
#include "kms/error.h"
#include "kms/test_client.h"
#include "kms/test_server.h"

namespace quarn::kms {
namespace {

using testing::TestServer;

// The test client, speaking TLS 1.3 only.
std::unique_ptr<Client> NewTestClient(const std::vector<const TestServer*>& servers) {
  http::ClientTlsConfig tls;
  tls.min_version = http::TlsVersion::kTLS13;
  return testing::NewTestClient(servers, tls);
}

// Copies the bytes into a string so that EXPECT_EQ can compare two buffers and print them when
// they differ.
std::string Text(const SecretBuffer& b) { return std::string(b.span().begin(), b.span().end()); }

// Takes one batch of three keys through generate and decrypt, then checks MAC and status calls on
// the same key. The key must be added to the server first, since the calls name it.
TEST(OperationsTest, KeyBatchesRoundTrip) {
  TestServer s;
  s.AddKeyVersion("e", "k");
  auto client = NewTestClient({&s});
  const Context ctx = Context::Background();

  std::vector<GenerateKeyRequest> gen(3);
  for (size_t i = 0; i < gen.size(); i++) {
    gen[i].name = "k";
    gen[i].associated_data = "ad" + std::to_string(i);
    // Lengths 16, 17 and 18 and associated data "ad0" to "ad2" make every entry distinct, so a
    // reply paired with the wrong request shows up in the size check or in the decryption below.
    gen[i].length = static_cast<int64_t>(16 + i);
  }
  auto keys = client->GenerateKey(ctx, "e", gen);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 3u);
  // Three records must travel as one request, so the server counts one request that carries the
  // command code three times.
  ASSERT_EQ(s.request_count(), 1u);
  EXPECT_EQ(s.requests()[0].commands, (std::vector<uint16_t>{207, 207, 207}));
  EXPECT_EQ(s.requests()[0].target, "/v1/kms/e");

  std::vector<DecryptRequest> dec;
  for (size_t i = 0; i < keys->size(); i++) {
    EXPECT_EQ((*keys)[i].plaintext.size(), 16 + i);  // in request order
    dec.push_back(DecryptRequest{"k", (*keys)[i].version, (*keys)[i].ciphertext, gen[i].associated_data});
  }
  auto plain = client->Decrypt(ctx, "e", dec);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ASSERT_EQ(plain->size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(Text((*plain)[i].plaintext), Text((*keys)[i].plaintext));

  // The wrong associated data is the server's 400, named by host.
  dec[1].associated_data = "other";
  // Only the middle entry is wrong, yet the whole call fails: a batch gives either all its results
  // or one error.
  auto bad = client->Decrypt(ctx, "e", dec);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "\"" + s.host() + "\": invalid ciphertext");
  EXPECT_TRUE(IsAPIError(bad.error(), kErrCiphertextInvalid));

  // Entries 0 and 1 are the same message and must give the same MAC; entry 2 differs in its
  // message alone and must not.
  auto macs = client->MAC(ctx, "e", {MACRequest{"k", 0, "m1"}, MACRequest{"k", 0, "m1"}, MACRequest{"k", 0, "m2"}});
  ASSERT_TRUE(macs.ok());
  EXPECT_EQ((*macs)[0].mac.size(), 32u);
  EXPECT_EQ((*macs)[0].mac, (*macs)[1].mac);
  EXPECT_NE((*macs)[0].mac, (*macs)[2].mac);

  auto st = client->KeyStatus(ctx, "e", {KeyStatusRequest{"k", 0}});
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)[0].name, "k");
  auto missing = client->KeyStatus(ctx, "e", {KeyStatusRequest{"nope", 0}});
  EXPECT_TRUE(IsAPIError(missing.error(), kErrKeyMissing));
}

// An empty batch succeeds with an empty result before any network use. The server holds no key
// here, and the final count of zero covers all eight calls.
TEST(OperationsTest, EmptyBatchesSendNothing) {
  TestServer s;
  auto client = NewTestClient({&s});
  const Context ctx = Context::Background();
  EXPECT_TRUE(client->GenerateKey(ctx, "e", {})->empty());
  EXPECT_TRUE(client->Decrypt(ctx, "e", {})->empty());
  EXPECT_TRUE(client->MAC(ctx, "e", {})->empty());
  EXPECT_TRUE(client->KeyStatus(ctx, "e", {})->empty());
  EXPECT_TRUE(client->EnclaveStatus(ctx, {})->empty());
  EXPECT_TRUE(client->GetPolicy(ctx, "e", {})->empty());
  EXPECT_TRUE(client->PolicyStatus(ctx, "e", {})->empty());
  EXPECT_TRUE(client->GetIdentity(ctx, "e", {})->empty());
  EXPECT_EQ(s.request_count(), 0u);
}

// Replies are paired with requests by position, so their number must
// match; and a reply announced beyond the batch limit is refused unread.
TEST(OperationsTest, RepliesAreCountedAndCapped) {
  TestServer s;
  s.AddKeyVersion("e", "k");
  auto client = NewTestClient({&s});
  // Atomic because the test changes it while the hook may read it from a thread of the server.
  std::atomic<int> mode{0};
  s.SetHook([&](http::Request&, http::ResponseWriter& w, const std::string&) {
    // Returning false leaves the request to the server's normal handling, true means that the hook
    // has answered it.
    if (mode == 0) return false;
    if (mode == 1) {
      // The single record is well formed and its length is announced correctly, so the only thing
      // wrong with this reply is one result for two requests.
      std::vector<uint8_t> out;
      (void)cmds::Encode(&out, cmds::kKeyMAC, MACResponse{1, std::string(32, 'x')});
      w.header().Set("Content-Length", std::to_string(out.size()));
      w.WriteHeader(200);
      (void)w.Write(std::string(out.begin(), out.end()));
    } else {
      // The announced length is 2^24 + 1, but only 1024 bytes follow before the abort. The
      // too-large error therefore has to come from the header, as the body never reaches that
      // size.
      w.header().Set("Content-Length", "16777217");
      w.WriteHeader(200);
      (void)w.Write(std::string(1024, 'x'));
      w.Abort();
    }
    return true;
  });
  std::vector<MACRequest> two{MACRequest{"k", 0, "a"}, MACRequest{"k", 0, "b"}};
  mode = 1;
  auto r = client->MAC(Context::Background(), "e", two);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "\"" + s.host() + "\": kms: invalid response: 1 results for 2 requests");
  mode = 2;
  r = client->MAC(Context::Background(), "e", two);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrResponseTooLarge)) << r.error().message();
  // The same client must work again after both failed replies.
  mode = 0;
  EXPECT_TRUE(client->MAC(Context::Background(), "e", two).ok());
}

// Requests that cannot be encoded fail in the client. The messages carry no host prefix, unlike
// errors that come from a server.
TEST(OperationsTest, EncodingErrorsComeBeforeSending) {
  TestServer s;
  auto client = NewTestClient({&s});
  Error err = client->AssignPolicy(Context::Background(), "e", AssignPolicyRequest{"p", mtls::Identity()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "kms: identity is empty");
  // Version 3 together with the all-versions flag contradicts itself; the flag with version 0 is
  // the accepted form.
  err = client->DeleteKey(Context::Background(), "e", DeleteKeyRequest{"k", 3, true});
  EXPECT_EQ(err.message(), "kms: invalid DeleteKeyRequest: all versions and non-zero version are incompatible");
  EXPECT_EQ(s.request_count(), 0u);
}

// Follows the client's host list through status, add, remove and edit calls. The steps build on
// each other: later checks need the list to be back to the first server alone.
TEST(OperationsTest, ClusterCommands) {
  TestServer a, b;
  auto client = NewTestClient({&a});
  // Trust b as well, without naming it as an endpoint.
  client = [&] {
    ClientConfig cfg;
    cfg.endpoints = {a.host()};
    cfg.api_key = *mtls::GenerateKey();
    cfg.tls = http::ClientTlsConfig{};
    // With both CA certificates in one PEM bundle the client can complete TLS with the second
    // server too, while its host list starts with the first one only.
    cfg.tls->ca_pem = a.ca_pem() + b.ca_pem();
    return std::move(*NewClient(std::move(cfg)));
  }();
  const Context ctx = Context::Background();

  auto st = client->ClusterStatus(ctx);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(st->nodes_up.size(), 1u);
  EXPECT_EQ(st->nodes_up.at(0).host, a.host());
  EXPECT_EQ(a.requests().back().target, "/v1/kms");

  // A reply without a status record fails the call.
  a.SetHook([](http::Request&, http::ResponseWriter& w, const std::string&) {
    // A 200 status with an empty body is not enough: the call needs a record to return.
    w.header().Set("Content-Length", "0");
    w.WriteHeader(200);
    return true;
  });
  EXPECT_FALSE(client->ClusterStatus(ctx).ok());
  a.SetHook(nullptr);

  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(client->AddNode(ctx, AddClusterNodeRequest{b.host()}));
  ASSERT_FALSE(client->AddNode(ctx, AddClusterNodeRequest{b.host()}));
  // Adding a host twice lists it twice, and the one removal below takes out both entries.
  EXPECT_EQ(client->Hosts(), (std::vector<std::string>{a.host(), b.host(), b.host()}));
  ASSERT_FALSE(client->RemoveNode(ctx, RemoveClusterNodeRequest{b.host(), false}));
  EXPECT_EQ(client->Hosts(), (std::vector<std::string>{a.host()}));

  // A refused change leaves the host list as it was.
  a.SetHook([](http::Request&, http::ResponseWriter& w, const std::string&) {
    testing::WriteError(w, 503, "cluster leader is unknown");
    return true;
  });
  Error err = client->AddNode(ctx, AddClusterNodeRequest{b.host()});
  EXPECT_EQ(err.message(), "\"" + a.host() + "\": cluster leader is unknown");
  EXPECT_EQ(client->Hosts(), (std::vector<std::string>{a.host()}));
  a.SetHook(nullptr);

  // The edit goes to the named node alone, also when it cannot be reached.
  uint16_t closed;
  {
    // This server lives only long enough to obtain a port. Once the scope ends nothing listens
    // there, so connecting to the saved number is refused.
    TestServer gone;
    closed = gone.port();
  }
  // Taken before both edits, so that the two later comparisons prove that neither one fell back to
  // the first server.
  size_t before = a.request_count();
  err = client->EditCluster(ctx, EditClusterRequest{"127.0.0.1:" + std::to_string(closed), {1}});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Connection refused"), std::string::npos) << err.message();
  EXPECT_EQ(a.request_count(), before);
  // The second server is no longer in the host list at this point; the client reaches it through
  // the host in the request.
  ASSERT_FALSE(client->EditCluster(ctx, EditClusterRequest{b.host(), {2}}));
  EXPECT_EQ(b.requests().back().commands, (std::vector<uint16_t>{4}));
  EXPECT_EQ(a.request_count(), before);
}

// Covers enclave and key changes, including repeated ones that the server must refuse.
TEST(OperationsTest, EnclaveAndWriteCommands) {
  TestServer s;
  auto client = NewTestClient({&s});
  const Context ctx = Context::Background();
  ASSERT_FALSE(client->CreateEnclave(ctx, CreateEnclaveRequest{"e2"}));
  EXPECT_TRUE(IsAPIError(client->CreateEnclave(ctx, CreateEnclaveRequest{"e2"}), kErrEnclaveAlreadyExists));
  // Results follow the request order, and "default" exists without having been created here.
  auto st = client->EnclaveStatus(ctx, {EnclaveStatusRequest{"e2"}, EnclaveStatusRequest{"default"}});
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)[0].name, "e2");
  EXPECT_EQ((*st)[1].name, "default");
  ASSERT_FALSE(client->CreateKey(ctx, "e2", CreateKeyRequest{"k"}));
  EXPECT_TRUE(IsAPIError(client->CreateKey(ctx, "e2", CreateKeyRequest{"k"}), kErrKeyAlreadyExists));
  ASSERT_FALSE(client->DeleteKey(ctx, "e2", DeleteKeyRequest{"k", 0, true}));
  ASSERT_FALSE(client->AddHSM(ctx, AddHSMRequest{"hsm:zorva:soft", false}));
  // Six changes were sent but four are listed: the repeated enclave and key creations were refused
  // and leave no entry.
  EXPECT_EQ(s.writes(), (std::vector<uint16_t>{101, 201, 202, 5}));
  // The HSM command belongs to no enclave, so its path ends without an enclave name.
  EXPECT_EQ(s.requests().back().target, "/v1/kms");
}

}  // namespace
}  // namespace quarn::kms
