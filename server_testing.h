// Fixtures of the server's tests: a state database on a software sealing
// key in a temporary directory, and the change records that fill it.
#ifndef QUARN_SERVER_TESTING_H_
#define QUARN_SERVER_TESTING_H_

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_env.h"
#include "hsm/soft.h"
#include "internal/base/mutex.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "internal/db/enclave_testing.h"
#include "internal/http/client.h"
#include "internal/http/testutil.h"
#include "internal/http/tls.h"
#include "internal/log/handler.h"
#include "internal/log/logger.h"
#include "internal/log/record.h"
#include "kms/cmds/frame.h"
#include "kms/protobuf/response.pb.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"
#include "ring_cache.h"
#include "tarrow/bucket.h"
#include "tarrow/db.h"
#include "tarrow/tx.h"
#include "server.h"

namespace quarn::servertest {

using db::testing::TempDir;

// Each call makes a new random key. Data sealed with one cannot be unsealed with another, so
// whoever reopens a database must keep the pointer.
inline std::shared_ptr<hsm::HSM> SoftHSM() {
  return std::make_shared<hsm::Key>(*hsm::GenerateKey());
}

// A database "kms.db" in its own directory; `after_commit` runs after each
// commit.
struct TestDB {
  // Declared first and therefore destroyed last, after the destructor has closed the database file
  // that lies in it.
  TempDir dir;
  // Kept for the life of the fixture because `open` runs again after Tamper and needs the same
  // sealing key.
  std::shared_ptr<hsm::HSM> hsm = SoftHSM();
  std::unique_ptr<db::DB> db;

  explicit TestDB(std::function<Error()> after_commit = nullptr) : after_commit_(std::move(after_commit)) {
    open();
  }
  ~TestDB() {
    if (db) (void)db->Close();
  }

  std::string path() const { return (dir.path() / "kms.db").string(); }

  // Changes the stored file behind the database's back (closed meanwhile),
  // to damage what it holds.
  Error Tamper(const std::function<Error(tarrow::Tx&)>& edit) {
    // The file is edited through a second handle, so the first has to be closed and released
    // before it. The object behind `db` is replaced, and references to the old one are invalid
    // after this call.
    QUARN_RETURN_IF_ERROR(db->Close());
    db.reset();
    auto store = tarrow::DB::Open(path(), 0600, nullptr);
    if (!store.ok()) return store.error();
    Error err = (*store)->Update(edit);
    Error closed = (*store)->Close();
    // Reopens even when the edit failed, so that `db` can be used again. Of two errors, the one
    // from the edit is returned.
    open();
    return err ? err : closed;
  }

  Error CreateEnclave(std::string_view name) {
    db::CreateEnclave c;
    c.msg().set_name(std::string(name));
    *c.msg().mutable_enclave() = db::testing::NewEnclave();
    return db->Apply(c);
  }
  Error DeleteEnclave(std::string_view name) {
    db::DeleteEnclave c;
    c.msg().set_name(std::string(name));
    return db->Apply(c);
  }
  // Adds a new version to key `name` (creating the key).
  Error AddKeyVersion(std::string_view enclave, std::string_view name) {
    db::CreateSecretKey c;
    c.msg().set_enclave(std::string(enclave));
    c.msg().set_name(std::string(name));
    *c.msg().mutable_key() = db::testing::NewVersion();
    return db->Apply(c);
  }
  Error DeleteKey(std::string_view enclave, std::string_view name) {
    db::DeleteSecretKey c;
    c.msg().set_enclave(std::string(enclave));
    c.msg().set_name(std::string(name));
    // Removes the key as a whole; the record can also stand for the deletion of a single version.
    c.msg().set_allversions(true);
    return db->Apply(c);
  }

  // Creates `identity` in `enclave` with `privilege` (2 Admin, 3 User).
  Error CreateIdentity(std::string_view enclave, const mtls::Identity& identity, uint32_t privilege) {
    db::CreateIdentity c;
    c.msg().set_enclave(std::string(enclave));
    c.msg().set_identity(identity.String());
    c.msg().set_privilege(privilege);
    return db->Apply(c);
  }
  // Stores policy `name` with the given allow rules (command name to rules).
  Error CreatePolicy(std::string_view enclave, std::string_view name,
                     const std::vector<std::pair<std::string, std::string>>& allow) {
    db::CreatePolicy c;
    c.msg().set_enclave(std::string(enclave));
    c.msg().set_name(std::string(name));
    // Indexing a protobuf map creates the missing entry, so naming the command and the rule is
    // enough to store both. Several rules for one command gather under the same entry, and a
    // repeated pair changes nothing.
    for (const auto& [cmd, rule] : allow) {
      (*(*c.msg().mutable_policy()->mutable_allow())[cmd].mutable_rules())[rule];
    }
    return db->Apply(c);
  }
  Error AssignPolicy(std::string_view enclave, std::string_view policy, const mtls::Identity& id) {
    db::AssignPolicy c;
    c.msg().set_enclave(std::string(enclave));
    c.msg().set_policy(std::string(policy));
    c.msg().set_identity(id.String());
    return db->Apply(c);
  }
 private:
  // Runs from the constructor and again from Tamper, each time with the same key and hook. A
  // failure is reported to the test and leaves `db` null, which the destructor allows for.
  void open() {
    db::DBOptions opts;
    opts.HSMs = {hsm};
    opts.AfterCommit = after_commit_;
    auto opened = db::DB::Open(Context::Background(), path(), &opts);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (opened.ok()) db = std::move(*opened);
  }

  std::function<Error()> after_commit_;
};

// A CommandEnv over a TestDB with the server's ring cache: writes commit
// locally as on the leader of a one-node cluster. `fail_ring`, when set,
// makes every key ring lookup fail with that error.
class TestCommandEnv final : public CommandEnv {
 public:
  // The hook reports the new commit number to the cache after each commit, so that rings cached
  // before it are not served again. It uses `cache_` and `t_` through `this`, so the object must
  // stay at its address.
  explicit TestCommandEnv(mtls::Identity admin)
      : admin_(admin), t_([this] {
          cache_.Observe(t_.db->Commit());
          return Error();
        }) {}

  // Takes the shared side of the mutex that Apply takes exclusively. Each call needs its RUnlock,
  // and a thread that calls Apply while it still holds the read lock blocks forever.
  void RLock() override {
    mu_.lock_shared();
    ++read_locks;
  }
  void RUnlock() override { mu_.unlock_shared(); }
  const db::DB& DB() override { return *t_.db; }
  Error Apply(const db::Change& change) override {
    std::unique_lock<std::shared_mutex> l(mu_);
    return t_.db->Apply(change);
  }
  mtls::Identity Admin() override { return admin_; }
  Result<std::shared_ptr<const key::SecretKeyRing>> SecretKeyRing(const CommandCall& call,
                                                                  std::string_view name) override {
    // Counted before the hook and before the forced error, so failed lookups count too. As the
    // hook runs first, it can set `fail_ring` for the very lookup it is called from.
    ++ring_lookups;
    if (ring_hook) ring_hook(call);
    if (fail_ring) return fail_ring;
    Result<RingCache::Ring> ring = cache_.Get(*t_.db, call.enclave, name);
    if (!ring.ok()) return ring.error();
    return std::shared_ptr<const key::SecretKeyRing>(*ring);
  }

  // Changes made through the fixture go straight to the database and do not take the write lock
  // that Apply takes.
  TestDB& t() { return t_; }
  RingCache& cache() { return cache_; }

  // Counts the locks taken so far, not those held now: RUnlock does not lower it.
  std::atomic<int> read_locks{0};
  std::atomic<int> ring_lookups{0};
  Error fail_ring;
  // Runs before every key ring lookup.
  std::function<void(const CommandCall&)> ring_hook;

 private:
  mtls::Identity admin_;
  std::shared_mutex mu_;
  // Declared before `t_` so that it exists before the database opens and is still there while the
  // database closes, since the commit hook uses it.
  RingCache cache_;
  TestDB t_;
};

// The client certificate of a private key, for the engine's client.
inline std::shared_ptr<const http::Certificate> ClientCertificate(const mtls::PrivateKey& key) {
  Result<mtls::TLSCertificate> tc = mtls::GenerateCertificate(key);
  EXPECT_TRUE(tc.ok()) << tc.error().message();
  std::vector<http::X509Ptr> chain;
  for (const auto& x : tc->chain()) chain.push_back(http::RefX509(x.get()));
  // The `EvpPkeyPtr` below takes over one reference, while `tc` keeps and later releases its own.
  // Without the extra reference the key would be freed twice.
  EVP_PKEY_up_ref(tc->private_key());
  return http::Certificate::FromParts(std::move(chain), EvpPkeyPtr(tc->private_key()));
}

// A new ML-DSA key, its identity and its client certificate.
struct TestIdentity {
  mtls::PrivateKey key;
  std::shared_ptr<const http::Certificate> cert;
  mtls::Identity id() const { return key.identity(); }

  static TestIdentity New() {
    TestIdentity t;
    t.key = *mtls::GenerateKey();
    t.cert = ClientCertificate(t.key);
    return t;
  }
};

// Collects the messages of the process-wide logger while it lives.
class LogCapture {
 public:
  // The handler is shared with the logger and stays registered until the destructor removes it, so
  // messages from all threads of the process are collected, not just those of one node.
  LogCapture() : h_(std::make_shared<H>()) { log::Default().Add(h_); }
  ~LogCapture() { log::Default().Remove(h_); }

  // Returns a copy made under the lock, so the caller can walk through it while other threads go
  // on logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(h_->mu);
    return h_->lines;
  }
  bool Has(std::string_view text) {
    for (const auto& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct H final : log::Handler {
    bool Enabled(log::Level) const override { return true; }
    Error Handle(const log::Record& r) override {
      std::lock_guard<std::mutex> l(mu);
      // Keeps the message text alone, so `Has` cannot find a record's level or other fields.
      lines.push_back(r.message);
      return Error();
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<H> h_;
};

// A node in a temporary directory, served from a thread of its own.
class Node {
 public:
  // Sets defaults that a test may change through `srv` before Start. A given `path` replaces the
  // node's own directory, which lets two nodes share one folder.
  explicit Node(std::string path = "") : cert_(http::testing::MakeCert("EC")) {
    srv.Addr = cluster::Addr("127.0.0.1", "7373");
    srv.Path = path.empty() ? dir_.path().string() : path;
    srv.HSMs = {SoftHSM()};
    srv.TLS = http::ServerTlsConfig{.certificate = cert_.cert};
    srv.HeartbeatInterval = Duration::Milliseconds(50);
    srv.ShutdownTimeout = Duration::Seconds(2);
  }
  // The thread must have ended before the members go: it uses `srv` and the context, and
  // destroying a joinable `std::thread` terminates the process.
  ~Node() { Stop(); }

  // Starts the node and waits until it serves; the error of a failed start.
  Error Start() {
    auto started = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    // The callback stays registered after this function returns, hence the shared pointers. The
    // once flag is needed because a promise set twice throws, and the signal can be raised again
    // when the node is started a second time.
    srv.Register(SignalStarted, [started, once] { std::call_once(*once, [&] { started->set_value(); }); });
    auto result = std::make_shared<std::promise<Error>>();
    done_ = result->get_future();
    // Port 0 lets the system choose a free port, so nodes in parallel tests do not collide.
    thread_ = std::thread([this, result] { result->set_value(srv.Start(ctx_, "127.0.0.1:0")); });
    std::future<void> f = started->get_future();
    // Waits for two outcomes, since a failed start does not raise the signal and waiting for that
    // alone would hang. On failure the thread is joined here, so a later Stop has nothing left to
    // do.
    for (;;) {
      if (f.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
      if (done_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        thread_.join();
        return done_.get();
      }
    }
    address_ = srv.ListenAddress();
    return Error();
  }

  // Waits at most 10 s for Start to return; its result.
  Error Wait() {
    EXPECT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Error err = done_.get();
    thread_.join();
    return err;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    (void)Wait();
  }

  // Cancelling is final: the context is created once per Node, so a Start after this call would
  // get a cancelled one.
  void Cancel() { cancel_(); }

  std::string url(const std::string& path) const { return "https://" + address_ + path; }

  // Makes a new client, with its own connections, on each call. `clients_` owns it through a
  // pointer, so the reference stays valid while the list grows and until the Node is destroyed.
  http::Client& client(std::shared_ptr<const http::Certificate> cert = nullptr, bool http2 = true) {
    http::ClientConfig cc;
    cc.http2 = http2;
    cc.tls.ca_pem = cert_.pem;
    cc.tls.certificate = std::move(cert);
    clients_.push_back(std::move(*http::Client::New(std::move(cc))));
    return *clients_.back();
  }

  http::Client& admin() {
    // Created on first use and then reused. The node must be running by then, since its state
    // supplies the administrator's private key.
    if (!admin_) {
      quarn::State st = srv.State();
      EXPECT_TRUE(st.APIKey.has_value());
      admin_ = &client(ClientCertificate(*st.APIKey));
    }
    return *admin_;
  }

  struct Reply {
    int status = 0;
    std::string body;
    http::Header header;
  };
  Reply Do(http::Client& c, std::string method, const std::string& path, std::string body = "",
           bool binary = true) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = url(path);
    // The header also decides the form of error replies: with it they are protobuf, as Message
    // expects, while the plain curl request in the tests gets JSON.
    if (binary) req.header.Set("Content-Type", "application/octet-stream");
    req.body = std::move(body);
    auto resp = c.Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    Reply r;
    // A request without a response has already failed the test; the caller gets status 0 and an
    // empty body.
    if (!resp.ok()) return r;
    r.status = (*resp)->status();
    r.header = (*resp)->header();
    r.body = *(*resp)->ReadAll();
    return r;
  }

  static std::string Message(const Reply& r) {
    zorva::kms::ErrResponse er;
    er.ParseFromString(r.body);
    return er.message();
  }

  Server srv;
  const http::testing::TestCert& cert() const { return cert_; }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  http::testing::TestCert cert_;
  std::pair<Context, CancelFunc> ctx_pair_ = Context::WithCancel(Context::Background());
  Context& ctx_ = ctx_pair_.first;
  CancelFunc& cancel_ = ctx_pair_.second;
  std::thread thread_;
  std::future<Error> done_;
  std::string address_;
  std::vector<std::unique_ptr<http::Client>> clients_;
  http::Client* admin_ = nullptr;
};

// Appends one frame of `cmd` with `record` to `body`.
template <typename R>
void AddFrame(std::string* body, kms::cmds::Command cmd, const R& record) {
  std::vector<uint8_t> buf;
  // ASSERT leaves just this function, so after a failed encoding `body` is unchanged and the
  // calling test goes on.
  ASSERT_TRUE(kms::cmds::Encode(&buf, cmd, record).ok());
  body->append(reinterpret_cast<const char*>(buf.data()), buf.size());
}

}  // namespace quarn::servertest

#endif  // QUARN_SERVER_TESTING_H_
