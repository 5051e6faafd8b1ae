// The read path of one key operation as the server runs it: a read
// transaction, the enclave key decrypted with the root key, the ring
// decrypted with the enclave key and decoded, the version picked. Rings of
// 1, 100 and 10000 versions. And one policy evaluation over 100 rules.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/db/enclave.h"
#include "internal/db/key_ring.h"
#include "internal/iam/policy.h"
#include "internal/protobuf/db.pb.h"
#include "key/hmac_key.h"
#include "key/key_version.h"
#include "key/secret_key.h"
#include "kms/cmds/command.h"
#include "tarrow/db.h"
#include "tarrow/tx.h"

namespace quarn::db {
namespace {

zorvasrv::kms::SecretKeyVersion NewVersion() {
  key::SecretKeyVersion v;
  v.key = *key::GenerateSecretKey(key::SecretKeyType::kAES256);
  v.hmac_key = *key::GenerateHMACKey(key::Hash::kSHA256);
  v.created_at = Time::Now();
  zorvasrv::kms::SecretKeyVersion pb;
  (void)v.MarshalPB(&pb);
  return pb;
}

// A store with one enclave holding rings "r1", "r100" and "r10000".
class Store {
 public:
  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    dir_ = tmpl;
    root_ = *key::GenerateSecretKey(key::SecretKeyType::kAES256);
    store_ = std::move(*tarrow::DB::Open((dir_ / "kms.db").string(), 0600, nullptr));
    zorvasrv::kms::Enclave enclave;
    (void)key::GenerateSecretKey(key::SecretKeyType::kAES256)->MarshalPB(enclave.mutable_key());
    Error err = store_->Update([&](tarrow::Tx& tx) -> Error {
      QUARN_RETURN_IF_ERROR(createEnclave(tx, "bench", &enclave, root_));
      for (uint32_t n : {1u, 100u, 10000u}) {
        google::protobuf::Map<uint32_t, zorvasrv::kms::SecretKeyVersion> versions;
        for (uint32_t i = 1; i <= n; ++i) versions[i] = NewVersion();
        QUARN_RETURN_IF_ERROR(
            createSecretKeyRing(tx, "bench", "r" + std::to_string(n), versions, root_));
      }
      return Error();
    });
    if (err) {
      fprintf(stderr, "set-up failed: %s\n", err.message().c_str());
      abort();
    }
  }
  ~Store() {
    (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Ring `name` as a key operation reads it: in a read transaction, the
  // enclave key decrypted with the root key and the ring with that.
  Result<zorvasrv::kms::SecretKeyRing> ReadRing(const std::string& name) {
    Result<zorvasrv::kms::SecretKeyRing> pb = Error::New("unset");
    QUARN_RETURN_IF_ERROR(store_->View([&](tarrow::Tx& tx) {
      pb = readSecretKeyRing(tx, "bench", name, root_);
      return pb.ok() ? Error() : pb.error();
    }));
    return pb;
  }

 private:
  std::filesystem::path dir_;
  key::SecretKey root_;
  std::unique_ptr<tarrow::DB> store_;
};

Store& SharedStore() {
  static Store* store = new Store();
  return *store;
}

void BM_KeyReadPath(benchmark::State& state) {
  Store& s = SharedStore();
  const std::string name = "r" + std::to_string(state.range(0));
  for (auto _ : state) {
    Result<zorvasrv::kms::SecretKeyRing> pb = s.ReadRing(name);
    if (!pb.ok()) return state.SkipWithError(pb.error().message().c_str());
    key::SecretKeyRing ring;
    if (ring.UnmarshalPB(&*pb)) {
      state.SkipWithError("ring does not load");
      return;
    }
    auto latest = ring.Latest();
    benchmark::DoNotOptimize(latest);
  }
}
BENCHMARK(BM_KeyReadPath)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same read, converting only the picked version instead of loading the
// whole ring: what a server that needs one version could save.
void BM_KeyReadPathOneVersion(benchmark::State& state) {
  Store& s = SharedStore();
  const std::string name = "r" + std::to_string(state.range(0));
  for (auto _ : state) {
    Result<zorvasrv::kms::SecretKeyRing> pb = s.ReadRing(name);
    if (!pb.ok()) return state.SkipWithError(pb.error().message().c_str());
    auto it = pb->versions().find(pb->latest());
    key::SecretKeyVersion version;
    if (it == pb->versions().end() || version.UnmarshalPB(&it->second)) {
      state.SkipWithError("version does not load");
      return;
    }
    benchmark::DoNotOptimize(version);
  }
}
BENCHMARK(BM_KeyReadPathOneVersion)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// 100 rules: 50 deny and 50 allow patterns of KEY:ENCRYPT, half of them
// prefixes; the resources probed match none, the last allow pattern, or a
// deny pattern.
void BM_PolicyVerify(benchmark::State& state) {
  iam::Policy policy;
  auto& allow = policy.Allow[kms::cmds::kKeyEncrypt];
  auto& deny = policy.Deny[kms::cmds::kKeyEncrypt];
  for (int i = 0; i < 50; ++i) {
    allow.Add("app-" + std::to_string(i) + (i % 2 ? "-*" : ""));
    deny.Add("secret-" + std::to_string(i) + (i % 2 ? "-*" : ""));
  }
  const char* resources[] = {"unknown-key", "app-49-x", "secret-7-x"};
  const char* resource = resources[state.range(0)];
  for (auto _ : state) {
    Error err = policy.Verify(kms::cmds::kKeyEncrypt, resource);
    benchmark::DoNotOptimize(err);
  }
  state.SetLabel(resource);
}
BENCHMARK(BM_PolicyVerify)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace quarn::db

BENCHMARK_MAIN();
