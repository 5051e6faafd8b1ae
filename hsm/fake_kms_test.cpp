#include "hsm/fake_kms.h"

#include <gtest/gtest.h>

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "internal/base/base64.h"
#include "mtls/private_key.h"

namespace quarn::hsm::testing {

std::vector<uint8_t> FakeCrypto::Key(std::string_view name) {
  std::vector<uint8_t> k(32);
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), k.data());
  return k;
}

bool FakeCrypto::GCMSeal(const std::vector<uint8_t>& key, std::span<const uint8_t> iv, std::span<const uint8_t> ad,
                         std::span<const uint8_t> plain, std::vector<uint8_t>* out, std::vector<uint8_t>* tag) {
  EvpCipherCtxPtr c(EVP_CIPHER_CTX_new());
  int n = 0;
  out->resize(plain.size());
  tag->resize(16);
  bool ok = EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(c.get(), out->data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), out->data() + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, tag->data()) == 1;
  return ok;
}

bool FakeCrypto::GCMOpen(const std::vector<uint8_t>& key, std::span<const uint8_t> iv, std::span<const uint8_t> ad,
                         std::span<const uint8_t> cipher, std::span<const uint8_t> tag, std::vector<uint8_t>* out) {
  if (tag.size() != 16 || iv.empty()) return false;
  EvpCipherCtxPtr c(EVP_CIPHER_CTX_new());
  int n = 0;
  out->resize(cipher.size());
  std::vector<uint8_t> t(tag.begin(), tag.end());
  return EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
         EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
         (ad.empty() || EVP_DecryptUpdate(c.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
         EVP_DecryptUpdate(c.get(), out->data(), &n, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, t.data()) == 1 &&
         EVP_DecryptFinal_ex(c.get(), out->data() + n, &n) == 1;
}

namespace {
std::vector<uint8_t> Block(const EVP_CIPHER* cipher, const std::vector<uint8_t>& key, const uint8_t* iv,
                           std::span<const uint8_t> plain) {
  EvpCipherCtxPtr c(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> out(plain.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(c.get(), cipher, nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  EVP_EncryptUpdate(c.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c.get(), out.data() + n, &m);
  out.resize(n + m);
  return out;
}
}  // namespace

std::vector<uint8_t> FakeCrypto::ECB(const std::vector<uint8_t>& key, std::span<const uint8_t> block) {
  return Block(EVP_aes_256_ecb(), key, nullptr, block);
}

std::vector<uint8_t> FakeCrypto::CBC(const std::vector<uint8_t>& key, std::span<const uint8_t> iv,
                                     std::span<const uint8_t> plain) {
  return Block(EVP_aes_256_cbc(), key, iv.data(), plain);
}

std::vector<uint8_t> FakeCrypto::HMAC(const std::vector<uint8_t>& key, std::span<const uint8_t> msg) {
  std::vector<uint8_t> out(32);
  unsigned int n = 32;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &n);
  return out;
}

std::vector<uint8_t> FakeCrypto::Random(size_t n) {
  std::vector<uint8_t> out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

Handler FakeService::handler() {
  return [this](const SeenRequest& req) {
    std::string path = req.target.substr(0, req.target.find('?'));
    std::string key = req.method + " " + path;
    {
      MutexLock lock(&mu_);
      counts_[key]++;
      auto it = overrides_.find(key);
      if (it != overrides_.end()) return it->second;
    }
    Json body = Json::parse(req.body.empty() ? "null" : req.body, nullptr, false);
    return Serve(req, path, body);
  };
}

void FakeService::Override(const std::string& method_path, HttpResponse reply) {
  MutexLock lock(&mu_);
  overrides_[method_path] = std::move(reply);
}

void FakeService::ClearOverrides() {
  MutexLock lock(&mu_);
  overrides_.clear();
}

int FakeService::count(const std::string& method_path) const {
  MutexLock lock(&mu_);
  auto it = counts_.find(method_path);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<uint8_t> Bytes(const Json& j, const char* name) {
  if (!j.is_object() || !j.contains(name) || !j[name].is_string()) return {};
  Result<std::vector<uint8_t>> d = base64::DecodeStd(j[name].get<std::string>());
  return d.ok() ? *d : std::vector<uint8_t>{};
}

void ExpectDeterministicKeys(HSM* hsm, std::string_view name) {
  EXPECT_EQ(hsm->Name(), name);
  EXPECT_FALSE(hsm->Close());
  const std::string_view internode = kInternodeContext;
  std::span<const uint8_t> ctx(reinterpret_cast<const uint8_t*>(internode.data()), internode.size());
  Result<mtls::PrivateKey> a = hsm->PrivateKey(Context::Background(), ctx);
  Result<mtls::PrivateKey> b = hsm->PrivateKey(Context::Background(), ctx);
  Result<mtls::PrivateKey> admin = hsm->PrivateKey(Context::Background(), {});
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok() && admin.ok());
  EXPECT_EQ(a->identity(), b->identity());
  EXPECT_NE(a->identity(), admin->identity());
}

HttpResponse Reply(int status, const Json& body) { return JSONReply(status, body.dump()); }

}  // namespace quarn::hsm::testing
