// The TLS material of the per-user folder (".quarn" in the home directory)
// and the TLS defaults of the sealing backends:
//
//   initializeTLS  creates the folder and, when it holds no certificate, a
//                  self-signed server certificate in it (under a lock on
//                  the folder, so that servers started together make one);
//   configureTLS   collects the certificate and key pairs of such a folder
//                  and its folder of trusted authorities into the TLS
//                  section of a configuration;
//   configureHSM   gives every backend that talks HTTPS a default client
//                  configuration and the server's trusted authorities.
//
// The folder:  certs/public.crt + certs/private.key, certs/<any>/public.crt
// + private.key, public.crt + private.key (the self-signed pair), CAs/.
// Every failure ends the process through Exitf.
#ifndef QUARN_CMD_QUARN_TLS_SETUP_H_
#define QUARN_CMD_QUARN_TLS_SETUP_H_

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "hsm/hsm.h"
#include "mtls/certificate.h"

namespace quarn::cli {

// The user's home directory, $HOME; "" when it is unset or empty.
std::string HomeDir();
// "<home>/.quarn", or "" without a home directory.
std::string UserTLSDir();

void initializeTLS(const std::string& dir, mtls::CertificateTemplate* tmpl);

// One certificate and key pair that a folder holds, in collection order.
struct TLSFilePair {
  std::string private_key;
  std::string certificate;
};

// The pairs of the folder, and the authorities' folder when `want_cas` and
// "CAs" exists (else "").
struct TLSFolder {
  std::vector<TLSFilePair> pairs;
  std::string cas;
};
TLSFolder ReadTLSFolder(const std::string& dir, bool want_cas);

// Appends the folder's pairs to a configuration's TLS section (entries with
// private_key, certificate and password) and sets its authorities
// (root_cas) from "CAs" when it names none.
template <typename Section>
void configureTLS(const std::string& dir, Section* tls) {
  TLSFolder found = ReadTLSFolder(dir, tls->root_cas.empty());
  for (TLSFilePair& p : found.pairs) {
    typename decltype(tls->certificates)::value_type entry;
    entry.private_key = std::move(p.private_key);
    entry.certificate = std::move(p.certificate);
    tls->certificates.push_back(std::move(entry));
  }
  if (tls->root_cas.empty() && !found.cas.empty()) tls->root_cas = found.cas;
}

// The PEM text of a trust pool for a client configuration that takes PEM
// authorities: the system's roots and every certificate added to the pool.
std::string TrustedPEM(X509_STORE* pool);

// Fills the TLS client configuration of every remote backend: a default one
// where it has none (TLS 1.2, or 1.3 for another cluster of this system;
// "h2" then "http/1.1"), and the pool where it trusts no authorities yet.
void configureHSM(X509_STORE* pool, const std::vector<std::shared_ptr<hsm::HSM>>& hsms);

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_TLS_SETUP_H_
