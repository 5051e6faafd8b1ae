// A client of the test servers, for the client's tests.
#ifndef QUARN_KMS_TEST_CLIENT_H_
#define QUARN_KMS_TEST_CLIENT_H_

#include <memory>
#include <utility>
#include <vector>

#include "kms/client.h"
#include "kms/test_server.h"

namespace quarn::kms::testing {

// A client with `servers` as its endpoints, trusting their certificates,
// with a fresh API key; `tls` carries the other TLS settings.
inline std::unique_ptr<Client> NewTestClient(const std::vector<const TestServer*>& servers,
                                             http::ClientTlsConfig tls = {}) {
  ClientConfig cfg;
  for (const TestServer* s : servers) {
    cfg.endpoints.push_back(s->host());
    tls.ca_pem += s->ca_pem();
  }
  cfg.api_key = *mtls::GenerateKey();
  cfg.tls = tls;
  return std::move(*NewClient(std::move(cfg)));
}

}  // namespace quarn::kms::testing

#endif  // QUARN_KMS_TEST_CLIENT_H_
