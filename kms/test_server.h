// TestServer answers the API protocol on a loopback port over mutual TLS,
// for the client's tests: an in-memory set of enclaves and keys that
// generate, decrypt and MAC for real, paged listings, cluster status, and
// the health, restart, profiling, log and database routes. Every request is
// recorded; a hook may answer any request first. Stop and Start close and
// reopen the same port, so a client sees the node go away and come back.
#ifndef QUARN_KMS_TEST_SERVER_H_
#define QUARN_KMS_TEST_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/http/server.h"
#include "internal/http/testutil.h"
#include "key/hmac_key.h"
#include "key/secret_key.h"
#include "mtls/identity.h"

namespace quarn::kms::testing {

// What a test learns about one request.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string accept;  // the Accept values joined by ", "
  std::string content_type;
  int64_t content_length = -1;
  size_t body_size = 0;
  std::vector<uint16_t> commands;  // the frames of a KMS batch
  mtls::Identity identity;
};

class TestServer {
 public:
  // Answers the request itself when it returns true.
  using Hook = std::function<bool(http::Request& req, http::ResponseWriter& w, const std::string& body)>;

  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "127.0.0.1:port".
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  // The PEM of the server's certificate, to trust it.
  const std::string& ca_pem() const { return cert_.pem; }

  // Closes the listener and every connection / opens the same port again.
  void Stop();
  void Start();

  void SetHook(Hook hook);
  // Items per listing page (at most the request's limit when it has one).
  void SetPageSize(size_t n);
  void AddEnclave(const std::string& name);
  // Adds a new version (AES256) to a key, creating it.
  void AddKeyVersion(const std::string& enclave, const std::string& name);
  // The database the server hands out and whether it sends it gzipped
  // when asked to.
  void SetDatabase(std::string bytes, bool gzip);

  std::vector<SeenRequest> requests() const;
  size_t request_count() const;
  // Write commands applied, in order.
  std::vector<uint16_t> writes() const;
  std::string uploaded() const;

 private:
  struct Version {
    key::SecretKey key;
    key::HMACKey mac;
  };
  struct Ring {
    std::map<int64_t, Version> versions;
    int64_t latest = 0;
  };

  void Serve(http::Request& req, http::ResponseWriter& w);
  void ServeKMS(http::Request& req, http::ResponseWriter& w, const std::string& enclave, const std::string& body,
                SeenRequest* seen);
  void AddVersionLocked(const std::string& enclave, const std::string& name) REQUIRES(mu_);
  Ring* FindRing(const std::string& enclave, const std::string& name) REQUIRES(mu_);

  http::testing::TestCert cert_;
  uint16_t port_ = 0;
  std::unique_ptr<http::Server> srv_;
  std::thread thread_;

  mutable Mutex mu_;
  Hook hook_ GUARDED_BY(mu_);
  size_t page_size_ GUARDED_BY(mu_) = 1000;
  std::set<std::string> enclaves_ GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, Ring>> keys_ GUARDED_BY(mu_);
  std::string db_ GUARDED_BY(mu_);
  bool db_gzip_ GUARDED_BY(mu_) = false;
  std::string uploaded_ GUARDED_BY(mu_);
  std::vector<SeenRequest> seen_ GUARDED_BY(mu_);
  std::vector<uint16_t> writes_ GUARDED_BY(mu_);
};

// Writes an error reply the way the server does: the status and an
// ErrResponse in binary form.
void WriteError(http::ResponseWriter& w, int status, const std::string& message);

// gzip of `data`.
std::string Gzip(const std::string& data);

}  // namespace quarn::kms::testing

#endif  // QUARN_KMS_TEST_SERVER_H_
