// Loading a backend's TLS client certificate, with a repair for chains
// written in the wrong order (CA before leaf), which servers refuse.
#ifndef QUARN_HSM_CLIENT_CERT_H_
#define QUARN_HSM_CLIENT_CERT_H_

#include <memory>
#include <string>
#include <vector>

#include "hsm/tls_conn.h"
#include "internal/base/result.h"

namespace quarn::hsm {

// Reads the certificate and key files of `product` (named in errors:
// "hsm: missing TLS certificate for %s", "hsm: missing TLS private key for
// %s", "hsm: failed to load TLS client certificate for %s: %w").
Result<std::shared_ptr<const ClientCertificate>> loadClientCert(const std::string& cert_file,
                                                               const std::string& key_file,
                                                               const std::string& product);

// Whether each certificate is issued by the next; a chain holding one that
// does not parse counts as in order.
bool isChain(const std::vector<X509*>& chain);

// The child's raw issuer equals the parent's raw subject and the parent's
// key verifies the child's signature (nothing else is examined).
bool issuedBy(X509* child, X509* parent);

// Rebuilds leaf-first order from the files; null when that is not possible.
std::shared_ptr<const ClientCertificate> reorderClientCert(const std::string& cert_file, const std::string& key_file);

}  // namespace quarn::hsm

#endif  // QUARN_HSM_CLIENT_CERT_H_
