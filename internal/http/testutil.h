// Helpers for the engine's tests: throw-away self-signed certificates and a
// server running on a loopback port.
#ifndef QUARN_INTERNAL_HTTP_TESTUTIL_H_
#define QUARN_INTERNAL_HTTP_TESTUTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "internal/http/server.h"
#include "internal/http/tls.h"
#include "internal/testing/scratch.h"
#include "mtls/identity.h"

namespace quarn::http::testing {

struct TestCert {
  std::shared_ptr<const Certificate> cert;
  std::string pem;  // the certificate, for trust pools
  mtls::Identity id;
};

// A self-signed certificate for "localhost", "kms.test" and 127.0.0.1 with
// a new key: "ML-DSA-44", "EC" (P-256) or "ED25519".
TestCert MakeCert(const std::string& alg, const std::string& common_name = "localhost");

// The configuration of a quiet test server that presents `cert` with the
// default TLS settings (a client certificate is asked for, not required)
// and runs `io_threads` event loops; the test adds its handler.
ServerConfig QuietServerConfig(const TestCert& cert, int io_threads = 1);

using test_support::ListenLoopback;

// A server that serves on 127.0.0.1 from a thread of its own.
class TestServer {
 public:
  explicit TestServer(ServerConfig cfg);
  ~TestServer();
  Server* server() { return srv_.get(); }
  std::string url(const std::string& path = "/") const;
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace quarn::http::testing

#endif  // QUARN_INTERNAL_HTTP_TESTUTIL_H_
