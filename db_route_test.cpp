// The backup and restore route on a node over HTTPS: who may call it, the
// compressed and plain backup, backups beside writes, restores, uploads
// that are refused without harm, and curl.
#include "db_route.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "debug_routes_testing.h"
#include "hsm/hsm.h"
#include "hsm/soft.h"
#include "internal/cluster/state.h"
#include "internal/db/db.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"
#include "kms/request.h"
#include "server_testing.h"
#include "tarrow/tarrow.h"

namespace quarn {
namespace {

namespace cmds = kms::cmds;
using servertest::Node;
using servertest::TempDir;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Whether the bytes are a sound state database: the database's own check
// and a walk of every page.
::testing::AssertionResult soundDatabase(const std::string& bytes) {
  TempDir dir;
  const std::string path = (dir.path() / "copy.db").string();
  writeFile(path, bytes);
  if (Error err = db::Verify(path)) return ::testing::AssertionFailure() << err.message();
  tarrow::Options o;
  o.ReadOnly = true;
  auto store = tarrow::DB::Open(path, 0600, &o);
  if (!store.ok()) return ::testing::AssertionFailure() << store.error().message();
  std::vector<Error> found;
  (void)(*store)->View([&](tarrow::Tx& tx) {
    found = tx.Check();
    return Error();
  });
  (void)(*store)->Close();
  if (!found.empty()) return ::testing::AssertionFailure() << found.front().message();
  return ::testing::AssertionSuccess();
}

// A software key whose n-th unseal from now can be made to fail.
class FlakyHSM final : public hsm::HSM {
 public:
  Error Close() override { return Error(); }
  std::string Name() const override { return key_.Name(); }
  Result<mtls::PrivateKey> PrivateKey(const Context& ctx, std::span<const uint8_t> context) override {
    return key_.PrivateKey(ctx, context);
  }
  Result<std::string> Seal(const Context& ctx, std::span<const uint8_t> p) override { return key_.Seal(ctx, p); }
  Result<SecretBuffer> Unseal(const Context& ctx, std::span<const uint8_t> c) override {
    if (++unseals_ == fail_at_.load()) return Error::New("unseal refused");
    return key_.Unseal(ctx, c);
  }
  void FailUnseal(int nth) { fail_at_.store(unseals_.load() + nth); }

 private:
  hsm::Key key_{*hsm::GenerateKey()};
  std::atomic<int> unseals_{0};
  std::atomic<int> fail_at_{-1};
};

class DBRoute : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(n_.Start().ok()); }

  std::filesystem::path dir() const { return n_.srv.Path; }

  Node::Reply backup(http::Client& c, std::vector<std::string> accept) {
    http::ClientRequest req;
    req.url = n_.url("/v1/db");
    for (const auto& a : accept) req.header.Add("Accept", a);
    auto resp = c.Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    Node::Reply r;
    if (!resp.ok()) return r;
    r.status = (*resp)->status();
    r.header = (*resp)->header();
    auto body = (*resp)->ReadAll();
    EXPECT_TRUE(body.ok()) << body.error().message();
    if (body.ok()) r.body = *body;
    return r;
  }

  Node::Reply restore(http::Client& c, const std::string& file) { return n_.Do(c, "PUT", "/v1/db", file); }

  int createEnclave(const std::string& name) {
    std::string body;
    servertest::AddFrame(&body, cmds::kEnclaveCreate, kms::CreateEnclaveRequest{.name = name});
    return n_.Do(n_.admin(), "POST", "/v1/kms", body).status;
  }

  bool hasEnclave(const std::string& name) {
    cluster::State& state = n_.srv.state();
    cluster::StateReadLock l(&state.lock());
    return n_.srv.database() != nullptr && n_.srv.database()->GetEnclave(name).ok();
  }

  uint64_t commit() { return n_.srv.State().Commit; }

  void expectNoLeftovers() {
    EXPECT_FALSE(std::filesystem::exists(dir() / "kms.db.restore"));
    EXPECT_FALSE(std::filesystem::exists(dir() / "kms.db.previous"));
  }

  // A database of over 20 MiB sealed by this node's backend: far more
  // than the connection's buffers hold.
  const std::string& bigDatabase() {
    if (!big_.empty()) return big_;
    TempDir tmp;
    db::DBOptions opts;
    opts.HSMs = n_.srv.HSMs;
    opts.StoreOptionsForTesting = [](tarrow::Options& o) { o.NoSync = true; };
    auto big = db::DB::Open(Context::Background(), (tmp.path() / "kms.db").string(), &opts);
    EXPECT_TRUE(big.ok()) << big.error().message();
    if (!big.ok()) return big_;
    EXPECT_TRUE((*big)->Close().ok());
    // Room taken by a bucket of the store's own, which the state database
    // passes over.
    tarrow::Options o;
    o.NoSync = true;
    auto store = tarrow::DB::Open((tmp.path() / "kms.db").string(), 0600, &o);
    EXPECT_TRUE(store.ok());
    if (!store.ok()) return big_;
    const std::string value(1 << 20, 'v');
    EXPECT_TRUE((*store)
                    ->Update([&](tarrow::Tx& tx) -> Error {
                      QUARN_ASSIGN_OR_RETURN(tarrow::Bucket * b, tx.CreateBucket("test-filler"));
                      for (int i = 0; i < 20; ++i) QUARN_RETURN_IF_ERROR(b->Put("v" + std::to_string(i), value));
                      return Error();
                    })
                    .ok());
    EXPECT_TRUE((*store)->Close().ok());
    big_ = readFile(tmp.path() / "kms.db");
    EXPECT_GT(big_.size(), 16u << 20);
    return big_;
  }

  Node n_;
  std::string big_;
};

TEST_F(DBRoute, CallersAndMethods) {
  http::Client& other = n_.client(servertest::TestIdentity::New().cert);
  for (const char* m : {"GET", "PUT"}) {
    Node::Reply r = n_.Do(other, m, "/v1/db", "x");
    EXPECT_EQ(r.status, 403) << m;
    EXPECT_EQ(Node::Message(r), "access denied: insufficient permissions");
  }
  // A peer node may restore (and so seed) this node, not read it.
  const auto* ctx_bytes = reinterpret_cast<const uint8_t*>(hsm::kInternodeContext.data());
  auto peer_key = n_.srv.HSMs[0]->PrivateKey(Context::Background(), {ctx_bytes, hsm::kInternodeContext.size()});
  ASSERT_TRUE(peer_key.ok());
  http::Client& peer = n_.client(servertest::ClientCertificate(*peer_key));
  EXPECT_EQ(n_.Do(peer, "GET", "/v1/db").status, 403);
  EXPECT_EQ(restore(peer, "not a database").status, 400);

  Node::Reply r = n_.Do(n_.admin(), "DELETE", "/v1/db");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header.Get("Allow"), "GET, PUT");
  EXPECT_EQ(Node::Message(r), "invalid HTTP method 'DELETE' for route");
}

TEST_F(DBRoute, BackupIsCompressedWhenAccepted) {
  ASSERT_EQ(createEnclave("a"), 200);
  Node::Reply plain = backup(n_.admin(), {"application/*"});
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(plain.header.Has("Content-Encoding"));
  EXPECT_TRUE(soundDatabase(plain.body));

  struct Case {
    std::vector<std::string> accept;
    bool gzip;
  } cases[] = {
      {{"gzip"}, true},
      {{"*/*"}, true},
      {{"application/*", "gzip"}, true},
      {{"application/*, gzip"}, false},  // one line, taken whole
      {{}, false},
  };
  for (const Case& c : cases) {
    Node::Reply r = backup(n_.admin(), c.accept);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Encoding") == "gzip", c.gzip) << testing::PrintToString(c.accept);
    std::optional<std::string> body = c.gzip ? servertest::Gunzip(r.body) : std::optional<std::string>(r.body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, plain.body) << testing::PrintToString(c.accept);
  }
}

TEST_F(DBRoute, BackupsBesideWrites) {
  (void)n_.admin();  // made once, before two threads share it
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(createEnclave("w" + std::to_string(i)), 200);
  });
  std::vector<std::string> copies;
  for (int i = 0; i < 6; ++i) {
    Node::Reply r = backup(n_.admin(), {"gzip"});
    ASSERT_EQ(r.status, 200);
    std::optional<std::string> body = servertest::Gunzip(r.body);
    ASSERT_TRUE(body.has_value());
    copies.push_back(*body);
  }
  writer.join();
  for (const auto& c : copies) EXPECT_TRUE(soundDatabase(c));
}

TEST_F(DBRoute, RestoreReplacesTheState) {
  ASSERT_EQ(createEnclave("a"), 200);
  const uint64_t at_backup = commit();
  Node::Reply b = backup(n_.admin(), {"gzip"});
  std::optional<std::string> file = servertest::Gunzip(b.body);
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(createEnclave("b"), 200);
  ASSERT_TRUE(hasEnclave("b"));

  // A link at the temporary name is replaced, never written through.
  const std::filesystem::path victim = dir().parent_path() / (dir().filename().string() + "-victim");
  writeFile(victim, "keep");
  std::filesystem::create_symlink(victim, dir() / "kms.db.restore");

  Node::Reply r = restore(n_.admin(), *file);
  EXPECT_EQ(r.status, 200) << Node::Message(r);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(readFile(victim), "keep");
  std::filesystem::remove(victim);
  EXPECT_TRUE(hasEnclave("a"));
  EXPECT_FALSE(hasEnclave("b"));
  EXPECT_EQ(commit(), at_backup);
  expectNoLeftovers();
  // The node serves on with the restored state.
  EXPECT_EQ(createEnclave("c"), 200);
  EXPECT_EQ(commit(), at_backup + 1);
  EXPECT_TRUE(soundDatabase(readFile(dir() / "kms.db")));
  EXPECT_EQ(std::filesystem::status(dir() / "kms.db").permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
  // Closing the node closes the restored database (and drops its lock).
  n_.Stop();
  EXPECT_TRUE(db::Verify((dir() / "kms.db").string()).ok());
}

TEST_F(DBRoute, UnusableUploadsLeaveTheNodeAsItWas) {
  ASSERT_EQ(createEnclave("a"), 200);
  Node::Reply b = backup(n_.admin(), {});
  ASSERT_EQ(b.status, 200);
  const std::string good = b.body;
  ASSERT_GE(good.size(), 4u * 4096);

  std::string bare;  // a store file without the state database's records
  {
    TempDir tmp;
    auto store = tarrow::DB::Open((tmp.path() / "bare.db").string(), 0600, nullptr);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->Close().ok());
    bare = readFile(tmp.path() / "bare.db");
  }
  // The page that the first meta page names as the root bucket's.
  uint64_t root = 0;
  std::memcpy(&root, good.data() + 32, sizeof root);
  ASSERT_GT(root, 1u);
  ASSERT_LT((root + 1) * 4096, good.size());
  std::string damaged = good;
  for (size_t i = root * 4096; i < (root + 1) * 4096; ++i) damaged[i] = static_cast<char>(0xab);
  std::string torn = good;
  for (size_t i = good.size() - 4096; i < good.size(); ++i) torn[i] = static_cast<char>(i * 31);

  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"not a database", std::string(65536, 'z')},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"the root page overwritten", damaged},
      {"the last page torn", torn},
      {"no sealed root key", bare},
  };
  for (const Case& c : cases) {
    servertest::LogCapture logs;
    Node::Reply r = restore(n_.admin(), c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(Node::Message(r), "failed to restore state: not a valid database file") << c.what;
    EXPECT_TRUE(logs.Has("failed to verify database snapshot: ")) << c.what;
    expectNoLeftovers();
    EXPECT_TRUE(hasEnclave("a")) << c.what;
  }
  EXPECT_EQ(createEnclave("b"), 200);
}

// A database sealed by backends this node does not have is refused before
// the one in use is closed.
TEST_F(DBRoute, ForeignDatabaseIsRefusedAndTheNodeServesOn) {
  ASSERT_EQ(createEnclave("a"), 200);
  servertest::TestDB foreign;
  ASSERT_TRUE(foreign.CreateEnclave("foreign").ok());
  ASSERT_TRUE(foreign.db->Close().ok());
  foreign.db.reset();
  servertest::LogCapture logs;
  Node::Reply r = restore(n_.admin(), readFile(foreign.dir.path() / "kms.db"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Node::Message(r), "failed to restore state");
  EXPECT_TRUE(logs.Has("failed to open restored database: "));
  expectNoLeftovers();
  EXPECT_TRUE(n_.srv.started());
  EXPECT_TRUE(hasEnclave("a"));
  EXPECT_FALSE(hasEnclave("foreign"));
  EXPECT_EQ(createEnclave("b"), 200);
}

TEST_F(DBRoute, OnlySingleNodeClustersRestore) {
  Node::Reply b = backup(n_.admin(), {});
  const std::string before = readFile(dir() / "kms.db");
  {
    cluster::State& state = n_.srv.state();
    cluster::StateWriteLock l(&state.lock());
    ASSERT_TRUE(state.cluster.Add(cluster::Addr("127.0.0.1", "7374")).second);
  }
  Node::Reply r = restore(n_.admin(), b.body);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Node::Message(r), "only single-node clusters accept state to restore");
  EXPECT_TRUE(readFile(dir() / "kms.db") == before);
  expectNoLeftovers();
}

// A client that leaves during a large backup ends the copy; the state's
// lock is released and writes go on.
TEST_F(DBRoute, BackupEndsWhenTheClientLeaves) {
  ASSERT_EQ(restore(n_.admin(), bigDatabase()).status, 200);
  servertest::LogCapture logs;
  for (bool http2 : {true, false}) {
    http::Client& c = n_.client(servertest::ClientCertificate(*n_.srv.State().APIKey), http2);
    http::ClientRequest req;
    req.url = n_.url("/v1/db");
    auto resp = c.Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp.ok());
    char buf[1024];
    ASSERT_TRUE((*resp)->Read(buf, sizeof buf).ok());
    (*resp)->Close();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!logs.Has("failed to generate database snapshot: ") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(logs.Has("failed to generate database snapshot: ")) << http2;
    EXPECT_EQ(createEnclave(http2 ? "after-h2" : "after-h1"), 200);
  }
}

// A copy that fails midway (the file shrinks under it here) is cut off:
// the client sees a failed transfer, never a short file or a gzip stream
// that ends like a complete one.
TEST_F(DBRoute, FailedCopyIsAbortedNotFinished) {
  servertest::LogCapture logs;
  for (bool http2 : {true, false}) {
    for (bool gzip : {true, false}) {
      ASSERT_EQ(restore(n_.admin(), bigDatabase()).status, 200);
      http::Client& c = n_.client(servertest::ClientCertificate(*n_.srv.State().APIKey), http2);
      http::ClientRequest req;
      req.url = n_.url("/v1/db");
      if (gzip) req.header.Add("Accept", "gzip");
      auto resp = c.Do(Context::Background(), std::move(req));
      ASSERT_TRUE(resp.ok());
      ASSERT_EQ((*resp)->status(), 200);
      ASSERT_EQ(::truncate((dir() / "kms.db").c_str(), 8192), 0);
      std::string got;
      char buf[65536];
      Error err;
      for (;;) {
        Result<size_t> n = (*resp)->Read(buf, sizeof buf);
        if (!n.ok()) {
          err = n.error();
          break;
        }
        if (*n == 0) break;
        got.append(buf, *n);
      }
      EXPECT_TRUE(err) << "http2=" << http2 << " gzip=" << gzip << " read " << got.size();
      EXPECT_LT(got.size(), bigDatabase().size());
      if (gzip) {
        EXPECT_FALSE(servertest::Gunzip(got).has_value());
      }
      EXPECT_TRUE(logs.Has("failed to generate database snapshot: "));
    }
  }
}

// The restored file opens once before the old one is given up; when it
// fails to open again in its place, the old file is put back and serves.
TEST(DBRouteRecovery, OldDatabaseComesBackWhenTheNewOneFailsToOpen) {
  auto flaky = std::make_shared<FlakyHSM>();
  Node n;
  n.srv.HSMs = {flaky};
  ASSERT_TRUE(n.Start().ok());
  auto create = [&n](const std::string& name) {
    std::string body;
    servertest::AddFrame(&body, cmds::kEnclaveCreate, kms::CreateEnclaveRequest{.name = name});
    return n.Do(n.admin(), "POST", "/v1/kms", body).status;
  };
  auto has = [&n](const std::string& name) {
    cluster::State& state = n.srv.state();
    cluster::StateReadLock l(&state.lock());
    return n.srv.database() != nullptr && n.srv.database()->GetEnclave(name).ok();
  };
  ASSERT_EQ(create("a"), 200);
  Node::Reply b = n.Do(n.admin(), "GET", "/v1/db");
  ASSERT_EQ(b.status, 200);
  ASSERT_EQ(create("b"), 200);

  servertest::LogCapture logs;
  flaky->FailUnseal(2);  // the trial opening passes, the opening in place fails
  Node::Reply r = n.Do(n.admin(), "PUT", "/v1/db", b.body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Node::Message(r), "failed to restore state");
  EXPECT_TRUE(logs.Has("failed to open restored database: "));
  EXPECT_TRUE(n.srv.started());
  EXPECT_TRUE(has("a"));
  EXPECT_TRUE(has("b"));
  const std::filesystem::path dir = n.srv.Path;
  EXPECT_FALSE(std::filesystem::exists(dir / "kms.db.restore"));
  EXPECT_FALSE(std::filesystem::exists(dir / "kms.db.previous"));
  EXPECT_EQ(create("c"), 200);
  EXPECT_TRUE(soundDatabase(readFile(dir / "kms.db")));
}

TEST(DBRouteOutside, CurlBacksUpAndRestores) {
  servertest::CurlAdmin admin;
  Node n;
  n.srv.Admin = admin.id();
  ASSERT_TRUE(n.Start().ok());
  admin.WriteFiles(n.cert().pem);
  const std::string file = (admin.dir.path() / "backup.db.gz").string();
  for (const char* version : {"--http1.1", "--http2"}) {
    auto [out, rc] = admin.Curl(std::string(version) + " -H 'Accept: gzip' -o " + file + " -w '%{http_code}' " +
                                n.url("/v1/db"));
    EXPECT_EQ(out, "200") << version;
    std::optional<std::string> db = servertest::Gunzip(readFile(file));
    ASSERT_TRUE(db.has_value()) << version;
    EXPECT_TRUE(soundDatabase(*db));
    writeFile(admin.dir.path() / "backup.db", *db);
    std::tie(out, rc) = admin.Curl(std::string(version) + " -T " + (admin.dir.path() / "backup.db").string() +
                                   " -o /dev/null -w '%{http_code}' " + n.url("/v1/db"));
    EXPECT_EQ(out, "200") << version;
  }
}

}  // namespace
}  // namespace quarn
