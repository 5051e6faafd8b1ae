#include "cmd/quarn/identity_config.h"

#include <algorithm>

#include "cmd/quarn/commands.h"
#include "cmd/quarn/term.h"
#include "cmd/quarn/tls_setup.h"
#include "config/config.h"
#include "mtls/certificate_file.h"
#include "mtls/private_key.h"

namespace quarn::cli {

std::vector<IdentityOfHSM> ConfiguredHSMKeys(const std::string& config_path) {
  InterruptWatch interrupt;
  Result<config::Config> read = config::ReadFile(config_path);
  if (!read.ok()) Exit(read.error());
  config::Config cfg = *std::move(read);

  config::TLSConfig tls = cfg.tls.value_or(config::TLSConfig());
  if (tls.certificates.empty() || tls.root_cas.empty()) {
    const std::string dir = UserTLSDir();
    if (!dir.empty()) configureTLS(dir, &tls);
  }
  Result<mtls::CertPool> pool = mtls::ReadCertPool(tls.root_cas);
  if (!pool.ok()) Exit(pool.error());
  for (const config::Certificate& entry : tls.certificates) {
    if (entry.certificate.empty() && entry.private_key.empty()) continue;
    if (entry.private_key.empty()) Exitf("no private key file specified for certificate %s", entry.certificate);
    if (entry.certificate.empty()) Exitf("no certificate file specified for private key %s", entry.private_key);
    Result<mtls::TLSCertificate> cert = mtls::ReadCertificate(entry.certificate, entry.private_key, entry.password);
    if (!cert.ok()) Exitf("failed to read certificate %s: %v", entry.certificate, cert.error());
    X509_STORE_add_cert(pool->store(), cert->leaf());
    ERR_clear_error();
  }
  configureHSM(pool->store(), cfg.hsms);

  std::vector<std::shared_ptr<hsm::HSM>> hsms = cfg.hsms;
  std::stable_sort(hsms.begin(), hsms.end(), [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  std::vector<IdentityOfHSM> out;
  for (const std::shared_ptr<hsm::HSM>& h : hsms) {
    Result<mtls::PrivateKey> key = h->PrivateKey(interrupt.ctx(), {});
    if (!key.ok()) Exit(key.error());
    Result<SecretBuffer> text = key->MarshalText();
    if (!text.ok()) Exit(text.error());
    out.push_back({h->Name(), std::string(reinterpret_cast<const char*>(text->data()), text->size()),
                   key->identity().String()});
  }
  return out;
}

}  // namespace quarn::cli
