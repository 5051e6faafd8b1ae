// Small in-test stand-ins for the outside key managers' services: each
// keeps AES keys, answers the exact paths, headers and JSON bodies its
// backend speaks, and can be told to answer one exchange with any reply.
#ifndef QUARN_HSM_FAKE_KMS_H_
#define QUARN_HSM_FAKE_KMS_H_

#include <map>
#include <string>
#include <vector>

#include "hsm/fake_servers.h"
#include "hsm/hsm.h"
#include "hsm/remote.h"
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

}  // namespace quarn::hsm::testing

#endif  // QUARN_HSM_FAKE_KMS_H_
