// Small in-test stand-ins for the outside key managers' services: each
// keeps AES keys, answers the exact paths, headers and JSON bodies its
// backend speaks, and can be told to answer one exchange with any reply.
#ifndef QUARN_HSM_FAKE_KMS_H_
#define QUARN_HSM_FAKE_KMS_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hsm/fake_servers.h"
#include "hsm/hsm.h"
#include "hsm/proxy.h"
#include "hsm/remote.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace quarn::hsm::testing {

// AES-256-GCM and HMAC of the fakes' own keys.
struct FakeCrypto {
  static std::vector<uint8_t> Key(std::string_view name);  // fixed per name
  static bool GCMSeal(const std::vector<uint8_t>& key, std::span<const uint8_t> iv, std::span<const uint8_t> ad,
                      std::span<const uint8_t> plain, std::vector<uint8_t>* out, std::vector<uint8_t>* tag);
  static bool GCMOpen(const std::vector<uint8_t>& key, std::span<const uint8_t> iv, std::span<const uint8_t> ad,
                      std::span<const uint8_t> cipher, std::span<const uint8_t> tag, std::vector<uint8_t>* out);
  static std::vector<uint8_t> ECB(const std::vector<uint8_t>& key, std::span<const uint8_t> block);  // no padding
  static std::vector<uint8_t> CBC(const std::vector<uint8_t>& key, std::span<const uint8_t> iv,
                                  std::span<const uint8_t> plain);  // no padding
  static std::vector<uint8_t> HMAC(const std::vector<uint8_t>& key, std::span<const uint8_t> msg);
  static std::vector<uint8_t> Random(size_t n);
};

// Shared plumbing: canned replies per "METHOD path" and a request log.
class FakeService {
 public:
  virtual ~FakeService() = default;
  Handler handler();
  void Override(const std::string& method_path, HttpResponse reply);
  void ClearOverrides();
  int count(const std::string& method_path) const;

 protected:
  virtual HttpResponse Serve(const SeenRequest& req, const std::string& path, const Json& body) = 0;
  mutable Mutex mu_;
  std::map<std::string, HttpResponse> overrides_ GUARDED_BY(mu_);
  std::map<std::string, int> counts_ GUARDED_BY(mu_);
};

std::vector<uint8_t> Bytes(const Json& j, const char* name);

// Checks through the HSM interface that the derived private keys are the
// same on every call, differ by context, and that the backend's name is
// `name`.
void ExpectDeterministicKeys(HSM* hsm, std::string_view name);
HttpResponse Reply(int status, const Json& body);

// The error of one operation as the backends' error tables name it: "seal"
// seals `plaintext`, "unseal" unseals `sealed`, any other derives the seed
// of an empty context. Empty when the operation works.
template <typename Backend>
Error OperationError(Backend& backend, std::string_view op, std::span<const uint8_t> plaintext,
                     std::span<const uint8_t> sealed) {
  if (op == "seal") return backend.Seal(Context::Background(), plaintext).error();
  if (op == "unseal") return backend.Unseal(Context::Background(), sealed).error();
  return backend.PrivateKeySeed(Context::Background(), {}).error();
}

// Seals `plaintext`, unseals the result and checks that it comes back, then
// checks that the seed of an empty context can be derived.
template <typename Backend>
void ExpectRoundTrip(Backend& backend, const std::vector<uint8_t>& plaintext) {
  Result<std::string> sealed = backend.Seal(Context::Background(), plaintext);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  Result<SecretBuffer> opened = backend.Unseal(Context::Background(), AsBytes(*sealed));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(std::vector<uint8_t>(opened->data(), opened->data() + opened->size()), plaintext);
  EXPECT_TRUE(backend.PrivateKeySeed(Context::Background(), {}).ok());
}

// What sealing, unsealing the result (when sealed) and deriving the seed of
// an empty context returned, `proxy` being the environment's proxy for all
// three.
struct ProxiedRoundTrip {
  Result<std::string> sealed;
  Result<SecretBuffer> opened;
  Result<SecretBytes<32>> seed;
};
template <typename Backend>
ProxiedRoundTrip RoundTripThroughProxy(Backend& backend, std::span<const uint8_t> plaintext,
                                       const std::string& proxy) {
  SetEnvironmentProxyForTesting(ProxySelectorFromConfig({"", proxy, ""}));
  Result<std::string> sealed = backend.Seal(Context::Background(), plaintext);
  Result<SecretBuffer> opened = sealed.ok() ? backend.Unseal(Context::Background(), AsBytes(*sealed))
                                            : Result<SecretBuffer>(sealed.error());
  Result<SecretBytes<32>> seed = backend.PrivateKeySeed(Context::Background(), {});
  SetEnvironmentProxyForTesting(nullptr);
  return {std::move(sealed), std::move(opened), std::move(seed)};
}

}  // namespace quarn::hsm::testing

namespace quarn::hsm {

// The backends' tests name these without their namespace.
using testing::Bytes;
using testing::FakeCrypto;
using testing::JSONReply;
using testing::Reply;
using testing::SeenRequest;

}  // namespace quarn::hsm

#endif  // QUARN_HSM_FAKE_KMS_H_
