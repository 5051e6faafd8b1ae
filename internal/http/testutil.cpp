/*
 * Builds self-signed certificates in memory and runs a live HTTPS server on a background thread. A
 * MakeCert result goes into QuietServerConfig, whose configuration a test completes and hands to
 * TestServer. Failed key generation, signing or server setup aborts the process, so tests get no
 * error to check.
 */
#include "internal/http/testutil.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>

namespace quarn::http::testing {

TestCert MakeCert(const std::string& alg, const std::string& common_name) {
  InitTLS();
  EVP_PKEY* key = alg == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, alg.c_str());
  if (!key) std::abort();
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), std::rand() + 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,DNS:kms.test,IP:127.0.0.1");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Ed25519 and ML-DSA sign without a separate digest, so theirs has to be null.
  if (X509_sign(x, key, alg == "EC" ? EVP_sha256() : nullptr) <= 0) std::abort();
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  TestCert tc;
  tc.pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  tc.id = *CertificateIdentity(x);
  std::vector<X509Ptr> chain;
  // Ownership of x and key passes to tc.cert here, so neither is freed in this function.
  chain.emplace_back(x);
  tc.cert = Certificate::FromParts(std::move(chain), EvpPkeyPtr(key));
  return tc;
}

ServerConfig QuietServerConfig(const TestCert& cert, int io_threads) {
  ServerTlsConfig tc;
  tc.certificate = cert.cert;
  auto tls = ServerTlsContext::New(tc);
  if (!tls.ok()) std::abort();
  ServerConfig cfg;
  cfg.tls = *tls;
  cfg.io_threads = io_threads;
  cfg.error_log = [](std::string_view) {};
  return cfg;
}

TestServer::TestServer(ServerConfig cfg) {
  auto srv = Server::New(std::move(cfg));
  if (!srv.ok()) std::abort();
  srv_ = std::move(*srv);
  if (srv_->Listen("127.0.0.1:0")) std::abort();
  std::string addr = srv_->address();
  port_ = static_cast<uint16_t>(std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
  thread_ = std::thread([this] { (void)srv_->Serve(); });
}

TestServer::~TestServer() {
  (void)srv_->Close();
  // The thread uses srv_, so it has to end before srv_ is destroyed.
  thread_.join();
  srv_.reset();
}

std::string TestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace quarn::http::testing
