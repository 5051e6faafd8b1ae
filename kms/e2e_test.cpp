// The client against real servers: the quarn executable started as child
// processes on loopback ports, one sealed with a software key and one
// sealed by a key that the first one holds (the quarn sealing backend).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/pem.h>

#include "hsm/quarn.h"
#include "hsm/soft.h"
#include "kms/client.h"
#include "kms/error.h"
#include "kms/iter.h"
#include "internal/testing/scratch.h"

namespace quarn::kms {
namespace {

namespace fs = std::filesystem;

using test_support::FreePort;
using test_support::ReadFile;

// One `quarn server` child with a home directory of its own; its output
// goes to a file that the test polls.
class Node {
 public:
  // Prepares directories, port and arguments but starts no process. The port is fixed here so that
  // host() can be used in a client or configuration before Start. The data directory stays the
  // last argument, behind extra_args.
  Node(const fs::path& root, const std::string& name, std::vector<std::pair<std::string, std::string>> env,
       std::vector<std::string> extra_args = {})
      : home_(root / (name + "-home")), data_(root / (name + "-data")), log_(root / (name + ".log")) {
    // Made up front so that a test can put an authority certificate there before Start.
    fs::create_directories(home_ / ".quarn" / "CAs");
    port_ = FreePort();
    env_ = std::move(env);
    // Comes last in env_, and Start sets the variables in order with overwriting, so this HOME
    // wins over one that a test passes in.
    env_.emplace_back("HOME", home_.string());
    args_ = {"server", "--address", host(), "--host", host()};
    for (auto& a : extra_args) args_.push_back(a);
    args_.push_back(data_.string());
  }
  // A failed ASSERT returns from the test and destroys its local nodes, so no child is left
  // running.
  ~Node() { Stop(); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  fs::path home() const { return home_; }
  // Read from disk at each call. The constructor makes no certificate, so the server must have
  // been started before.
  std::string cert_pem() const { return ReadFile((home_ / ".quarn" / "public.crt").string()); }

  // Starts the server and waits until it says it serves.
  bool Start() {
    // Restarts append to the same log. The search for the ready line begins behind the earlier
    // output, or a second Start would find the old line and return too soon.
    size_t seen = ReadFile(log_.string()).size();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // Set in the child only, on top of the environment it inherits from the test process.
      for (auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(QUARN_BINARY)};
      for (auto& a : args_) argv.push_back(a.data());
      // execv needs a null as the last entry. It returns only on failure, and _exit then ends the
      // child without running the exit handlers copied from the test process.
      argv.push_back(nullptr);
      ::execv(QUARN_BINARY, argv.data());
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = ReadFile(log_.string());
      if (out.find("=> Server is up and running...", seen) != std::string::npos) return true;
      int status;
      // A child that ends before it serves is reaped here. Setting pid_ back to -1 keeps Stop from
      // signalling a process number that may belong to another process by then.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The time is up but the child still runs, so pid_ is kept for Stop to end it.
    return false;
  }

  // Interrupts the server and waits for it to end.
  void Stop() {
    // Covers a node that was never started, has died in Start or is stopped already. Passing -1 on
    // to kill would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status;
    // Polls for up to ten seconds and reaps the child as soon as it ends. After that it is killed,
    // and a blocking wait collects it so that no zombie remains.
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Allows a later Start on the same data directory and makes a second Stop do nothing.
    pid_ = -1;
  }

  std::string log() const { return ReadFile(log_.string()); }

 private:
  fs::path home_, data_, log_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::string> args_;
};

// Computes the identity of the first certificate in pem, or returns the empty identity if the text
// does not parse or no identity can be derived. The certificate object is owned here and freed
// once the identity is computed.
mtls::Identity PEMIdentity(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return mtls::Identity();
  auto id = http::CertificateIdentity(x);
  X509_free(x);
  return id.ok() ? *id : mtls::Identity();
}

// The nodes' self-signed certificates all carry the subject "CN=localhost"
// and no key identifiers, so as authorities of one trust store they shadow
// each other; a client of several nodes pins their identities instead.
std::unique_ptr<Client> ClientFor(const std::vector<const Node*>& nodes, const mtls::PrivateKey& key) {
  ClientConfig cfg;
  cfg.tls = http::ClientTlsConfig{};
  cfg.tls->min_version = http::TlsVersion::kTLS13;
  std::vector<mtls::Identity> ids;
  for (const Node* n : nodes) {
    cfg.endpoints.push_back(n->host());
    // The certificate is read from the node's home, so each node must have been started before a
    // client is made for it.
    ids.push_back(PEMIdentity(n->cert_pem()));
  }
  // A single self-signed certificate can serve as its own authority. With several nodes the
  // callback gets the set of their identities instead.
  if (nodes.size() == 1) {
    cfg.tls->ca_pem = nodes[0]->cert_pem();
  } else {
    cfg.tls->verify_peer = http::PinnedIdentities(std::make_shared<http::IdentitySet>(ids));
  }
  cfg.api_key = key;
  auto c = NewClient(std::move(cfg));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return std::move(*c);
}

// Shares one running server, a_, among the tests of the suite. What a test creates stays on that
// server for the next ones, so each test that stores keys uses an enclave name of its own.
class E2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new test_support::TempDir;
    soft_ = new hsm::Key(*hsm::GenerateKey());
    // The administrator key is derived from the software key. The child gets the same software key
    // through its environment, so both sides arrive at the same administrator without exchanging
    // it.
    admin_ = new mtls::PrivateKey(*soft_->PrivateKey(Context::Background(), {}));
    a_ = new Node(root_->path(), "a", {{"ZORVA_KMS_HSM_KEY", soft_->String()}});
    ASSERT_TRUE(a_->Start()) << a_->log();
  }
  static void TearDownTestSuite() {
    // The node goes first: its destructor stops the server, whose home, data and log lie below
    // root_.
    delete a_;
    delete admin_;
    delete soft_;
    delete root_;
  }

  // Static because SetUpTestSuite runs before any test object exists.
  static test_support::TempDir* root_;
  static hsm::Key* soft_;
  static mtls::PrivateKey* admin_;
  static Node* a_;
};
test_support::TempDir* E2ETest::root_ = nullptr;
hsm::Key* E2ETest::soft_ = nullptr;
mtls::PrivateKey* E2ETest::admin_ = nullptr;
Node* E2ETest::a_ = nullptr;

TEST_F(E2ETest, KeyManagement) {
  auto client = ClientFor({a_}, *admin_);
  const Context ctx = Context::Background();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call demands
  // success, here and in the other tests.
  ASSERT_FALSE(client->Live(ctx, {}));
  auto cluster = client->ClusterStatus(ctx);
  ASSERT_TRUE(cluster.ok()) << cluster.error().message();
  EXPECT_EQ(cluster->nodes_up.size(), 1u);

  ASSERT_FALSE(client->CreateEnclave(ctx, CreateEnclaveRequest{"tenant"}));
  EXPECT_TRUE(IsAPIError(client->CreateEnclave(ctx, CreateEnclaveRequest{"tenant"}), kErrEnclaveAlreadyExists));
  // The key named other lies outside the prefix that is listed below and is the one deleted at the
  // end.
  for (const char* name : {"app-1", "app-2", "app-3", "other"}) {
    ASSERT_FALSE(client->CreateKey(ctx, "tenant", CreateKeyRequest{name}));
  }

  // One batch of three requests for the same key, each with different associated data. Replies are
  // matched to requests by index.
  std::vector<GenerateKeyRequest> gen(3);
  for (size_t i = 0; i < gen.size(); i++) {
    gen[i].name = "app-1";
    gen[i].associated_data = "context " + std::to_string(i);
  }
  auto keys = client->GenerateKey(ctx, "tenant", gen);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  ASSERT_EQ(keys->size(), 3u);
  std::vector<DecryptRequest> dec;
  for (size_t i = 0; i < 3; i++) {
    // Each ciphertext goes back with the version from its reply and the associated data it was
    // made with.
    dec.push_back(DecryptRequest{"app-1", (*keys)[i].version, (*keys)[i].ciphertext, gen[i].associated_data});
  }
  auto plain = client->Decrypt(ctx, "tenant", dec);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(std::equal((*plain)[i].plaintext.span().begin(), (*plain)[i].plaintext.span().end(),
                           (*keys)[i].plaintext.span().begin(), (*keys)[i].plaintext.span().end()));
  }
  // One bad item fails the whole batch: items 1 and 2 are still correct, yet the call returns an
  // error and no plaintexts.
  dec[0].associated_data = "wrong";
  auto wrong = client->Decrypt(ctx, "tenant", dec);
  ASSERT_FALSE(wrong.ok());
  // The client puts the quoted host before the server's message, while AsAPIError still finds the
  // status underneath.
  EXPECT_EQ(wrong.error().message(), "\"" + a_->host() + "\": ciphertext is not authentic");
  EXPECT_EQ(AsAPIError(wrong.error())->code, 400);

  // Equal messages under one key must give equal MACs, so the two replies are compared with each
  // other and need no fixed value.
  auto macs = client->MAC(ctx, "tenant", {MACRequest{"app-1", 0, "m"}, MACRequest{"app-1", 0, "m"}});
  ASSERT_TRUE(macs.ok()) << macs.error().message();
  EXPECT_EQ((*macs)[0].mac, (*macs)[1].mac);

  Iter<KeyStatusResponse> it([&](const Context& c, const ListRequest& r) { return client->ListKeys(c, r); });
  std::vector<std::string> names;
  // The loop ends at the first result that is not ok, be it the end or a failure. A listing that
  // breaks off early shows up as missing names in the comparison.
  for (auto k = it.SeekTo(ctx, {"tenant", "app-", "", 2}); k.ok(); k = it.Next(ctx)) names.push_back(k->name);
  EXPECT_EQ(names, (std::vector<std::string>{"app-1", "app-2", "app-3"}));

  auto missing = client->KeyStatus(ctx, "tenant", {KeyStatusRequest{"nope", 0}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "\"" + a_->host() + "\": key does not exist");
  ASSERT_FALSE(client->DeleteKey(ctx, "tenant", DeleteKeyRequest{"other", 0, true}));
  // IsAPIError looks beneath the host prefix that the text comparison above has to spell out.
  EXPECT_TRUE(IsAPIError(client->KeyStatus(ctx, "tenant", {KeyStatusRequest{"other", 0}}).error(), kErrKeyMissing));

  // Someone else's key is not the administrator.
  auto stranger = ClientFor({a_}, *mtls::GenerateKey());
  EXPECT_TRUE(IsAPIError(stranger->KeyStatus(ctx, "tenant", {KeyStatusRequest{"app-1", 0}}).error(),
                         kErrAccessDenied));
}

// Policies, identities, listings and the node calls on a real server.
TEST_F(E2ETest, Administration) {
  auto client = ClientFor({a_}, *admin_);
  const Context ctx = Context::Background();
  Error err = client->CreateEnclave(ctx, CreateEnclaveRequest{"admin-e"});
  ASSERT_TRUE(!err || IsAPIError(err, kErrEnclaveAlreadyExists)) << err.message();

  CreatePolicyRequest policy;
  policy.name = "readers";
  policy.allow[cmds::kKeyStatus].Add("app-*");
  ASSERT_FALSE(client->CreatePolicy(ctx, "admin-e", policy));
  auto got = client->GetPolicy(ctx, "admin-e", {PolicyRequest{"readers"}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)[0].name, "readers");
  // The rules are keyed by command, so this counts commands, not patterns.
  EXPECT_EQ((*got)[0].allow.size(), 1u);
  auto pst = client->PolicyStatus(ctx, "admin-e", {PolicyRequest{"readers"}});
  ASSERT_TRUE(pst.ok()) << pst.error().message();
  EXPECT_EQ((*pst)[0].created_by, admin_->identity());
  auto policies = client->ListPolicies(ctx, ListRequest{"admin-e", "", "", 0});
  ASSERT_TRUE(policies.ok()) << policies.error().message();
  ASSERT_EQ(policies->items.size(), 1u);

  mtls::PrivateKey user = *mtls::GenerateKey();
  CreateIdentityRequest id;
  id.identity = user.identity();
  id.privilege = Privilege::kUser;
  ASSERT_FALSE(client->CreateIdentity(ctx, "admin-e", id));
  ASSERT_FALSE(client->AssignPolicy(ctx, "admin-e", AssignPolicyRequest{"readers", user.identity()}));
  auto ident = client->GetIdentity(ctx, "admin-e", {IdentityRequest{user.identity()}});
  ASSERT_TRUE(ident.ok()) << ident.error().message();
  EXPECT_EQ((*ident)[0].policy, "readers");
  auto ids = client->ListIdentities(ctx, ListRequest{"admin-e", "", "", 0});
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  // The one entry is the new user; the administrator is not listed, although it acts in this
  // enclave.
  EXPECT_EQ(ids->items.size(), 1u);

  // The user may read the status of keys its policy names, and no more.
  ASSERT_FALSE(client->CreateKey(ctx, "admin-e", CreateKeyRequest{"app-1"}));
  ASSERT_FALSE(client->CreateKey(ctx, "admin-e", CreateKeyRequest{"secret"}));
  auto as_user = ClientFor({a_}, user);
  // The name app-1 matches the pattern app-*, while secret does not.
  EXPECT_TRUE(as_user->KeyStatus(ctx, "admin-e", {KeyStatusRequest{"app-1", 0}}).ok());
  EXPECT_TRUE(IsAPIError(as_user->KeyStatus(ctx, "admin-e", {KeyStatusRequest{"secret", 0}}).error(),
                         kErrAccessDenied));
  // Refused even for app-1, because the policy allows the status command alone.
  EXPECT_TRUE(IsAPIError(as_user->GenerateKey(ctx, "admin-e", {GenerateKeyRequest{"app-1"}}).error(),
                         kErrAccessDenied));
  ASSERT_FALSE(client->DeleteIdentity(ctx, "admin-e", DeleteIdentityRequest{user.identity()}));
  ASSERT_FALSE(client->DeletePolicy(ctx, "admin-e", DeletePolicyRequest{"readers"}));

  auto enclaves = client->EnclaveStatus(ctx, {EnclaveStatusRequest{"admin-e"}});
  ASSERT_TRUE(enclaves.ok()) << enclaves.error().message();
  EXPECT_EQ((*enclaves)[0].name, "admin-e");
  // The shared server may hold enclaves of other tests, so the listing is searched for one name
  // and not compared as a whole.
  Iter<EnclaveStatusResponse> all([&](const Context& c, const ListRequest& r) { return client->ListEnclaves(c, r); });
  bool found = false;
  for (auto e = all.SeekTo(ctx, {}); e.ok(); e = all.Next(ctx)) found = found || e->name == "admin-e";
  EXPECT_TRUE(found);
  ASSERT_FALSE(client->DeleteEnclave(ctx, DeleteEnclaveRequest{"admin-e"}));
  EXPECT_TRUE(IsAPIError(client->EnclaveStatus(ctx, {EnclaveStatusRequest{"admin-e"}}).error(), kErrEnclaveMissing));
}

// The log stream of a named node.
TEST_F(E2ETest, Logs) {
  auto client = ClientFor({a_}, *admin_);
  const Context ctx = Context::Background();
  // The recent records of the server, from its start.
  LogRequest logs;
  logs.host = a_->host();
  // One second after the epoch lies before anything the server has logged, so records that exist
  // already are included.
  logs.since = Time::Unix(1);
  auto stream = client->Logs(ctx, logs);
  // The optional is tested before it is dereferenced, since an error without a status gives none.
  // Code 501 skips the test; any other error fails at the assertion below.
  if (!stream.ok() && AsAPIError(stream.error()) && AsAPIError(stream.error())->code == 501) {
    GTEST_SKIP() << "the server does not stream its log yet: " << stream.error().message();
  }
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  log::LogRecord rec;
  ASSERT_TRUE((*stream)->Next(&rec)) << (*stream)->err().message();
  EXPECT_FALSE(rec.message.empty());
  (void)(*stream)->Close();
}

TEST_F(E2ETest, Profiling) {
  auto client = ClientFor({a_}, *admin_);
  const Context ctx = Context::Background();
  // Of the four flags only the one for the heap profile is on, which the status is checked against
  // below.
  Error err = client->StartProfiling(ctx, StartProfilingRequest{a_->host(), false, true, false, false, 0, 0});
  if (err && AsAPIError(err) && AsAPIError(err)->code == 501) {
    GTEST_SKIP() << "the server does not profile yet: " << err.message();
  }
  ASSERT_FALSE(err) << err.message();
  auto st = client->ProfilingStatus(ctx, ProfilingStatusRequest{a_->host()});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(st->heap);
  EXPECT_FALSE(st->cpu);
  auto archive = client->StopProfiling(ctx, StopProfilingRequest{a_->host()});
  ASSERT_TRUE(archive.ok()) << archive.error().message();
  size_t size = 0;
  uint8_t buf[4096];
  // Read reports the end as an error too, so the loop runs until the first result that is not ok.
  for (auto n = (*archive)->Read(buf); n.ok(); n = (*archive)->Read(buf)) size += *n;
  EXPECT_GT(size, 0u);
}

TEST_F(E2ETest, Backup) {
  auto client = ClientFor({a_}, *admin_);
  const Context ctx = Context::Background();
  auto db = client->ReadDB(ctx, ReadDBRequest{});
  if (!db.ok() && AsAPIError(db.error()) && AsAPIError(db.error())->code == 501) {
    GTEST_SKIP() << "the server does not serve backups yet: " << db.error().message();
  }
  ASSERT_TRUE(db.ok()) << db.error().message();
  size_t size = 0;
  uint8_t buf[4096];
  for (;;) {
    auto n = (*db)->Read(buf);
    if (!n.ok()) {
      // A complete backup ends with kErrEOF. Any other error means that the stream broke off, and
      // the test fails even though bytes have arrived.
      EXPECT_TRUE(Is(n.error(), kErrEOF)) << n.error().message();
      break;
    }
    size += *n;
  }
  // More than one buffer holds, so the data must have come in at least two reads.
  EXPECT_GT(size, 4096u);

}

// A server sealed by a key of another server starts, restarts and derives
// the same administrator key each time.
TEST_F(E2ETest, QuarnSealedServer) {
  const Context ctx = Context::Background();
  auto client = ClientFor({a_}, *admin_);
  Error err = client->CreateEnclave(ctx, CreateEnclaveRequest{"sealing"});
  ASSERT_TRUE(!err || IsAPIError(err, kErrEnclaveAlreadyExists)) << err.message();
  // The key that seals node b; it has to exist before b and the backend below use it.
  ASSERT_FALSE(client->CreateKey(ctx, "sealing", CreateKeyRequest{"root"}));

  std::string key_text;
  {
    auto text = admin_->MarshalText();
    ASSERT_TRUE(text.ok());
    key_text.assign(text->span().begin(), text->span().end());
  }
  fs::path config = fs::path(root_->path()) / "b.yml";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // child reads it.
  std::ofstream(config) << "version: v1\nhsm:\n  zorva:\n    quarn:\n      server:\n        - " << a_->host()
                        << "\n      enclave: sealing\n      key: root\n      auth:\n        key: " << key_text << "\n";
  // No sealing key is passed in env; b is pointed to the key on a_ by its configuration file.
  Node b(root_->path(), "b", {}, {"--config", config.string()});
  // B trusts A's certificate as an authority.
  std::ofstream((b.home() / ".quarn" / "CAs" / "a.crt").string()) << a_->cert_pem();

  // The same backend as in the configuration file, built inside the test process. It yields b's
  // administrator key before b has ever run.
  hsm::Quarn backend;
  backend.Endpoints = {a_->host()};
  backend.Enclave = "sealing";
  backend.Key = "root";
  backend.APIKey = *admin_;
  backend.TLS = http::ClientTlsConfig{};
  backend.TLS->ca_pem = a_->cert_pem();
  auto b_admin = backend.PrivateKey(ctx, {});
  ASSERT_TRUE(b_admin.ok()) << b_admin.error().message();

  // Both runs use the one b_admin derived above, so the second fails if a restart changes the
  // administrator.
  for (int run = 0; run < 2; run++) {
    ASSERT_TRUE(b.Start()) << b.log();
    auto bc = ClientFor({&b}, *b_admin);
    auto st = bc->ClusterStatus(ctx);
    ASSERT_TRUE(st.ok()) << "run " << run << ": " << st.error().message();
    ASSERT_EQ(st->nodes_up.size(), 1u);
    const ServerStatusResponse& node = st->nodes_up.begin()->second;
    EXPECT_EQ(node.hsms, (std::vector<std::string>{"hsm:zorva:quarn"}));
    // The data of run 0 is still there in run 1, so the run number keeps the enclave names apart.
    ASSERT_FALSE(bc->CreateEnclave(ctx, CreateEnclaveRequest{"b-" + std::to_string(run)}));
    b.Stop();
  }
}

// Three nodes on one software key form a cluster through the client; a
// node that stops is failed over, and writes still reach the leader.
TEST_F(E2ETest, ThreeNodeCluster) {
  const Context ctx = Context::Background();
  // All three nodes get the same software key, which makes admin_ the administrator of each.
  Node b(root_->path(), "c3-b", {{"ZORVA_KMS_HSM_KEY", soft_->String()}});
  Node c(root_->path(), "c3-c", {{"ZORVA_KMS_HSM_KEY", soft_->String()}});
  ASSERT_TRUE(b.Start()) << b.log();
  ASSERT_TRUE(c.Start()) << c.log();
  auto client = ClientFor({a_, &b, &c}, *admin_);
  // The client was built with all three nodes so that their identities are pinned. The two others
  // leave its host list until AddNode has joined them to the cluster.
  client->load_balancer().RemoveHost(b.host());
  client->load_balancer().RemoveHost(c.host());
  for (const Node* n : {&b, &c}) {
    Error err = client->AddNode(ctx, AddClusterNodeRequest{n->host()});
    // The log of a_ tells a missing feature from a real failure: only this exact message skips the
    // test.
    if (err && a_->log().find("Failed to replicate database to " + n->host() + ": not implemented") !=
                   std::string::npos) {
      GTEST_SKIP() << "the server cannot hand its database to a joining node yet";
    }
    ASSERT_FALSE(err) << err.message() << "\n" << a_->log() << "\n" << n->log();
  }
  // Each successful AddNode has put its host back on the client's list, in the order of joining.
  EXPECT_EQ(client->Hosts(), (std::vector<std::string>{a_->host(), b.host(), c.host()}));
  auto st = client->ClusterStatus(ctx);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->nodes_up.size(), 3u);

  Error err = client->CreateEnclave(ctx, CreateEnclaveRequest{"cluster"});
  ASSERT_TRUE(!err || IsAPIError(err, kErrEnclaveAlreadyExists)) << err.message();
  ASSERT_FALSE(client->CreateKey(ctx, "cluster", CreateKeyRequest{"k"}));

  // With one node stopped, every read and write still succeeds.
  c.Stop();
  // Repeated so that the client has many chances to pick the stopped node; each call must succeed
  // all the same.
  for (int i = 0; i < 10; i++) {
    auto ks = client->KeyStatus(ctx, "cluster", {KeyStatusRequest{"k", 0}});
    ASSERT_TRUE(ks.ok()) << ks.error().message();
    auto gen = client->GenerateKey(ctx, "cluster", {GenerateKeyRequest{"k"}});
    ASSERT_TRUE(gen.ok()) << gen.error().message();
  }
  // An error is expected here: the failures of the hosts are joined, and the only one comes from
  // the stopped node, with its name in front.
  Error live = client->Live(ctx, {});
  ASSERT_TRUE(live);
  ASSERT_EQ(live.joined().size(), 1u) << live.message();
  EXPECT_TRUE(live.message().starts_with("\"" + c.host() + "\": ")) << live.message();
}

}  // namespace
}  // namespace quarn::kms
