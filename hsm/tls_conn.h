// The TLS configuration of an outside key manager's connection, and the
// handshake (the dialer's TLS over any connection) that wraps a raw TCP
// socket or a proxy tunnel into a verified TLS session with it.
#ifndef QUARN_HSM_TLS_CONN_H_
#define QUARN_HSM_TLS_CONN_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/base/openssl.h"
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "hsm/conn.h"
#include "internal/http/conn_tls.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::hsm {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct X509StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// A TLS client certificate: the chain (leaf first) and its private key.
struct ClientCertificate {
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
  X509* leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
};

// What a backend's TLS connections use. The server certificate is always
// verified against `roots` (the system's trusted roots when null) and the
// server name; there is deliberately no switch to skip that.
struct TLSConfig {
  int min_version = TLS1_2_VERSION;
  std::string server_name;              // verified name; empty: set per dial
  std::vector<std::string> next_protos;  // ALPN, in order of preference
  std::shared_ptr<X509_STORE> roots;
  std::shared_ptr<const ClientCertificate> certificate;  // presented on request
};

// The configuration that the server's start-up gives an outside backend:
// TLS 1.2 at least, ALPN "h2" then "http/1.1", and trust from `roots` (a
// new reference is taken; the system's roots when null).
TLSConfig BackendTLSConfig(X509_STORE* roots);

// A copy of `config` (a default one when null) whose server name and ALPN
// list are filled only where the copy has none: "h2" and "http/1.1" when
// `http2`, else "http/1.1" alone.
TLSConfig newTLSConfig(const TLSConfig* config, const std::string& server_name, bool http2);

// Runs a client handshake over `conn` within 10 s and `ctx`. On failure the
// connection is closed and the handshake error returned.
Result<std::unique_ptr<Conn>> handshake(const Context& ctx, std::unique_ptr<Conn> conn,
                                        const TLSConfig& config);

// The dialer's form of a configuration (the certificate shared, not copied).
http::ConnTlsConfig ToConnTls(const TLSConfig& config);

// The session of an established TLS connection and the BIO over a Conn, for
// in-process test servers.
using http::NewConnBIO;
using http::NewTLSConn;

}  // namespace quarn::hsm

#endif  // QUARN_HSM_TLS_CONN_H_
