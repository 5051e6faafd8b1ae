// The read handlers of the key commands on a real database in a temporary
// directory, with the decoded key ring shared from memory as the server's
// ring cache shares it: what one command costs beside the HTTPS layer.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "command_env.h"
#include "enclave_cmds.h"
#include "hsm/soft.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "key/key_version.h"
#include "key_cmds.h"

namespace quarn {
namespace {

// Runs the command handlers directly, without a network, against a real database. BenchEnv is the
// environment the handlers call back into for locking, reads, writes and the decoded key ring.
// Fixture owns one, creates enclave "e" and key "k" through the same handlers, and builds the call
// that goes with each command. Reads share the ring kept in ring_, and a write through Apply drops
// it.
class BenchEnv final : public CommandEnv {
 public:
  BenchEnv() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-handlers-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    db::DBOptions opts;
    opts.HSMs = {std::make_shared<hsm::Key>(*hsm::GenerateKey())};
    db_ = std::move(*db::DB::Open(Context::Background(), dir_ + "/kms.db", &opts));
  }
  ~BenchEnv() override {
    (void)db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void RLock() override { mu_.lock_shared(); }
  void RUnlock() override { mu_.unlock_shared(); }
  const db::DB& DB() override { return *db_; }
  Error Apply(const db::Change& change) override {
    // Dropped before the write, so that the next SecretKeyRing call decodes what the database then
    // holds instead of returning the old ring.
    ring_.reset();
    return db_->Apply(change);
  }
  mtls::Identity Admin() override { return mtls::Identity(); }
  Result<std::shared_ptr<const key::SecretKeyRing>> SecretKeyRing(const CommandCall& call,
                                                                  std::string_view name) override {
    // One ring is kept and the name is not compared, so this fits benchmarks that read a single
    // key, as those here do with "k".
    if (ring_) return ring_;
    auto stored = db_->GetSecretKeyRing(call.enclave, name);
    if (!stored.ok()) return stored.error();
    auto ring = std::make_shared<key::SecretKeyRing>();
    if (Error err = ring->UnmarshalPB(&*stored)) return err;
    // Set only once decoding has succeeded: after a failure nothing is kept, and the next call
    // reads the database again.
    ring_ = ring;
    return ring_;
  }

 private:
  std::string dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_mutex mu_;
  std::shared_ptr<const key::SecretKeyRing> ring_;
};

struct Fixture {
  BenchEnv env;
  Context ctx = Context::Background();
  mtls::Identity caller;
  accessInfo access;
  std::string enclave = "e";
  CommandCall Call() { return CommandCall{ctx, enclave, caller, access, "POST", "/v1/kms/e", "127.0.0.1"}; }

  // The enclave has to exist before the key, which is created inside it.
  Fixture() {
    kms::CreateEnclaveRequest e;
    e.name = "e";
    (void)createEnclave(env, Call(), e);
    kms::CreateKeyRequest k;
    k.name = "k";
    (void)createSecretKey(env, Call(), k);
  }
};

void BM_Encrypt(benchmark::State& state) {
  Fixture f;
  kms::EncryptRequest req;
  req.name = "k";
  req.plaintext = SecretBuffer(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so later iterations can reuse the memory of earlier
    // replies.
    reply.clear();
    if (Error err = encrypt(f.env, f.Call(), req, &reply)) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Encrypt)->Arg(32)->Arg(4096);

void BM_GenerateDataKey(benchmark::State& state) {
  Fixture f;
  kms::GenerateKeyRequest req;
  req.name = "k";
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    reply.clear();
    if (Error err = generateDataKey(f.env, f.Call(), req, &reply)) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_GenerateDataKey);

void BM_MAC(benchmark::State& state) {
  Fixture f;
  kms::MACRequest req;
  req.name = "k";
  req.message = std::string(64, 'm');
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    reply.clear();
    if (Error err = generateMAC(f.env, f.Call(), req, &reply)) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_MAC);

// A write: a new key with its first version, committed to the database.
void BM_CreateKey(benchmark::State& state) {
  Fixture f;
  kms::CreateKeyRequest req;
  // Gives each iteration its own name: "key-0", "key-1" and so on. When the library calls the
  // function again the count restarts at 0, but so does the database, so names do not repeat
  // within one. The database grows as the loop runs.
  int n = 0;
  for (auto _ : state) {
    req.name = "key-" + std::to_string(n++);
    if (Error err = createSecretKey(f.env, f.Call(), req)) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_CreateKey);

}  // namespace
}  // namespace quarn
