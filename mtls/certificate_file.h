// The PEM files of TLS: certificate chains, private keys and trusted
// authorities, and the self-signed certificate and key that a server makes
// for itself when it has none.
#ifndef QUARN_MTLS_CERTIFICATE_FILE_H_
#define QUARN_MTLS_CERTIFICATE_FILE_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/openssl.h"
#include "internal/base/result.h"
#include "mtls/certificate.h"
#include "mtls/tls.h"

#include <openssl/x509_vfy.h>

namespace quarn::mtls {

// A set of trusted certificates for verifying peers.
class CertPool {
 public:
  CertPool();
  CertPool(CertPool&&) = default;
  CertPool& operator=(CertPool&&) = default;

  X509_STORE* store() const { return store_.get(); }
  // Certificates added from files (system roots not counted).
  size_t added() const { return added_; }

  // Adds every parsable "CERTIFICATE" block of a PEM text; returns how many.
  size_t AppendPEM(std::string_view pem);
  // Adds the platform's default trusted roots; false when unavailable.
  bool AddSystemRoots();

 private:
  struct StoreDeleter {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  };
  std::unique_ptr<X509_STORE, StoreDeleter> store_;
  size_t added_ = 0;
};

// The system roots plus the certificates of the PEM file, or of each plain
// file of the directory (subdirectories are skipped), at path. A file that
// adds no certificate fails with "mtls: failed to add CA certificate '%s'".
// An empty path gives the system roots alone.
Result<CertPool> ReadCertPool(const std::string& path);

// Reads a certificate chain and its private key. Text before a PEM block is
// ignored, text after the last certificate is refused; the key file may
// hold certificates before the key. A legacy encrypted key (a "DEK-Info"
// header) needs the password.
Result<TLSCertificate> ReadCertificate(const std::string& cert_file, const std::string& key_file,
                                       std::string_view password = {});

// Both files must exist and neither may be a directory.
Error Stat(const std::string& cert_file, const std::string& key_file);

// Makes an ML-DSA-44 key and a self-signed certificate for it from tmpl
// (whose serial number is set here, at random below 2^128) and writes the
// certificate (0640) and the PKCS #8 key (0600), each replaced whole by
// rename. At no moment do both files exist without matching, unless both
// existed before. Concurrent writers of the same files must hold a lock.
Error WriteCertificate(const std::string& cert_file, const std::string& key_file, CertificateTemplate* tmpl);

}  // namespace quarn::mtls

#endif  // QUARN_MTLS_CERTIFICATE_FILE_H_
