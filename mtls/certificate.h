// Making X.509 certificates: a template of the fields this system sets,
// self-signed certificates from it, and GenerateCertificate, the client
// certificate that an API key presents in every TLS handshake.
#ifndef QUARN_MTLS_CERTIFICATE_H_
#define QUARN_MTLS_CERTIFICATE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/openssl.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "mtls/private_key.h"
#include "mtls/tls.h"

namespace quarn::mtls {

// Key-usage bits, numbered as in the X.509 KeyUsage bit string.
enum KeyUsage : uint32_t {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageContentCommitment = 1u << 1,
  kKeyUsageKeyEncipherment = 1u << 2,
  kKeyUsageDataEncipherment = 1u << 3,
  kKeyUsageKeyAgreement = 1u << 4,
  kKeyUsageCertSign = 1u << 5,
  kKeyUsageCRLSign = 1u << 6,
};

enum class ExtKeyUsage { kServerAuth, kClientAuth };

struct CertificateTemplate {
  // Big-endian, unsigned; empty: 20 random bytes with the top bit clear.
  std::vector<uint8_t> serial_number;
  // Subject attributes in order, by their short names ("CN", "O", ...).
  std::vector<std::pair<std::string, std::string>> subject;
  Time not_before;
  Time not_after;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // textual IPv4 or IPv6 addresses
  uint32_t key_usage = 0;                 // KeyUsage bits; 0: no extension
  std::vector<ExtKeyUsage> ext_key_usage;
  bool basic_constraints_valid = false;
  bool is_ca = false;
};

// A certificate for `public_key` from the template, issued by the template's
// own subject (self-signed) and signed with `signer`, with the signature
// algorithm that fits the signer's key.
Result<X509Ptr> CreateSelfSignedCertificate(const CertificateTemplate& tmpl, EVP_PKEY* public_key,
                                            EVP_PKEY* signer);

// The client certificate of an API key: with no template, subject CN is the
// key's identity text (nothing when zero), valid from now for 90 days,
// digital signature only, client authentication only, not an authority,
// random serial number. A given template is used as it is.
Result<TLSCertificate> GenerateCertificate(const PrivateKey& signer, const CertificateTemplate* tmpl = nullptr);

}  // namespace quarn::mtls

#endif  // QUARN_MTLS_CERTIFICATE_H_
