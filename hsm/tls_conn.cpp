/*
 * Prepares TLS settings for an outside key manager and hands them to the HTTP dialer's handshake.
 * Settings start in BackendTLSConfig or newTLSConfig, and ToConnTls turns them into the dialer's
 * form just before a handshake.
 */
#include "hsm/tls_conn.h"

namespace quarn::hsm {

TLSConfig BackendTLSConfig(X509_STORE* roots) {
  TLSConfig c;
  c.min_version = TLS1_2_VERSION;
  c.next_protos = {"h2", "http/1.1"};
  // X509StoreDeleter drops one reference at the end, so one is taken first and the caller keeps
  // its own.
  if (roots != nullptr && X509_STORE_up_ref(roots) == 1) c.roots.reset(roots, X509StoreDeleter());
  return c;
}

TLSConfig newTLSConfig(const TLSConfig* config, const std::string& server_name, bool http2) {
  TLSConfig out = config != nullptr ? *config : TLSConfig();
  if (out.server_name.empty()) out.server_name = server_name;
  if (out.next_protos.empty()) {
    if (http2) out.next_protos.push_back("h2");
    out.next_protos.push_back("http/1.1");
  }
  return out;
}

http::ConnTlsConfig ToConnTls(const TLSConfig& config) {
  http::ConnTlsConfig c;
  c.min_version = config.min_version;
  c.server_name = config.server_name;
  c.alpn = config.next_protos;
  c.roots = config.roots;
  // A certificate is passed on only when it has both a leaf and a key.
  if (config.certificate && config.certificate->leaf() != nullptr && config.certificate->key) {
    std::vector<http::X509Ptr> chain;
    for (const X509Ptr& x : config.certificate->chain) chain.push_back(http::RefX509(x.get()));
    // The EvpPkeyPtr below releases a reference of its own; without this one the key would be
    // freed twice.
    EVP_PKEY_up_ref(config.certificate->key.get());
    c.certificate = http::Certificate::FromParts(std::move(chain), EvpPkeyPtr(config.certificate->key.get()));
  }
  return c;
}

Result<std::unique_ptr<Conn>> handshake(const Context& ctx, std::unique_ptr<Conn> conn,
                                        const TLSConfig& config) {
  return http::HandshakeConn(ctx, std::move(conn), ToConnTls(config));
}

}  // namespace quarn::hsm
