// Test helpers of the state database: an in-process sealing backend whose
// failures and calls the tests control and count, a temporary directory,
// and a capture of the database's log lines.
#ifndef QUARN_INTERNAL_DB_DB_TEST_UTIL_H_
#define QUARN_INTERNAL_DB_DB_TEST_UTIL_H_

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hsm/hsm.h"
#include "internal/db/dblog.h"
#include "key/secret_key.h"
#include "mtls/private_key.h"

namespace quarn::db::dbtest {

// Seals with a secret key of its own; the key can be shared between fakes
// to stand for one backend configured on several nodes.
class FakeHSM final : public hsm::HSM {
 public:
  explicit FakeHSM(std::string name) : name_(std::move(name)) {
    key_ = std::make_shared<key::SecretKey>(*key::GenerateSecretKey(key::SecretKeyType::kAES256));
  }
  FakeHSM(std::string name, const FakeHSM& same_key) : name_(std::move(name)), key_(same_key.key_) {}

  Error Close() override { return Error(); }
  std::string Name() const override { return name_; }
  Result<mtls::PrivateKey> PrivateKey(const Context&, std::span<const uint8_t>) override {
    return Error::New("fake: no private keys");
  }
  Result<std::string> Seal(const Context&, std::span<const uint8_t> plaintext) override {
    ++seals;
    if (fail_seal) return Error::New("fake: seal failed");
    auto sealed = key_->Encrypt(plaintext);
    if (!sealed.ok()) return sealed.error();
    return std::string(sealed->begin(), sealed->end());
  }
  Result<SecretBuffer> Unseal(const Context&, std::span<const uint8_t> ciphertext) override {
    ++unseals;
    if (fail_unseal) return Error::New("fake: unseal failed");
    if (unseal_garbage) return SecretBuffer(std::span<const uint8_t>(ciphertext.data(), 3));
    return key_->Decrypt(ciphertext);
  }

  std::atomic<int> seals{0};
  std::atomic<int> unseals{0};
  bool fail_seal = false;
  bool fail_unseal = false;
  bool unseal_garbage = false;

 private:
  std::string name_;
  std::shared_ptr<key::SecretKey> key_;
};

// A directory removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-db-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Collects the database's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    SetLogHookForTesting([this](LogLevel level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back({level, line});
    });
  }
  ~LogCapture() { SetLogHookForTesting(nullptr); }

  bool Has(LogLevel level, std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [l, line] : lines_) {
      if (l == level && line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, line] : lines_) out.push_back(line);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

}  // namespace quarn::db::dbtest

#endif  // QUARN_INTERNAL_DB_DB_TEST_UTIL_H_
