// Client TLS over any Conn (a raw TCP socket, or a tunnel through a proxy,
// itself perhaps inside TLS to the proxy): the handshake that wraps a
// connection into a verified TLS session, for the dialer's paths.
#ifndef QUARN_INTERNAL_HTTP_CONN_TLS_H_
#define QUARN_INTERNAL_HTTP_CONN_TLS_H_

#include <memory>
#include <string>
#include <vector>

#include "internal/base/openssl.h"
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/http/conn.h"
#include "internal/http/tls.h"

namespace quarn::http {

// What one handshake uses. The server certificate is always verified
// against `roots` (the system's trusted roots when null) and the server
// name; there is deliberately no switch to skip that.
struct ConnTlsConfig {
  int min_version = TLS1_2_VERSION;
  std::string server_name;        // required
  std::vector<std::string> alpn;  // in order of preference
  std::shared_ptr<X509_STORE> roots;
  std::shared_ptr<const Certificate> certificate;  // presented on request
};

// Runs a client handshake over `conn` within 10 s and `ctx`. On failure the
// connection is closed and the handshake error returned ("tls: failed to
// verify certificate: ..." and the like).
Result<std::unique_ptr<Conn>> HandshakeConn(const Context& ctx, std::unique_ptr<Conn> conn,
                                            const ConnTlsConfig& config);

// A Conn over an established TLS session (client or server side) whose BIO
// was made by NewConnBIO over `inner`; takes ownership of all three.
std::unique_ptr<Conn> NewTLSConn(std::unique_ptr<Conn> inner, SSL_CTX* ctx, SSL* ssl);

// Wraps a Conn into an OpenSSL BIO; the Conn must outlive the BIO. Used by
// the client handshake and by in-process test servers.
BIO* NewConnBIO(Conn* conn);

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_CONN_TLS_H_
