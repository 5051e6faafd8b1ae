// Transport sends one HTTP request to the host named in its URL and hands
// back the reply. The API client stacks two of them: the engine transport,
// which talks to exactly that host, and the LoadBalancer, which picks the
// host and fails over to the others.
//
// NeverSent tells the failures after which a request provably never reached
// a server (no connection, no handshake, or a pooled connection that closed
// before the first byte of the request went out). Only such a failure lets
// a write be sent to another server: anything later may have been applied.
#ifndef QUARN_KMS_INTERNAL_HTTPS_TRANSPORT_H_
#define QUARN_KMS_INTERNAL_HTTPS_TRANSPORT_H_

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/http/client.h"

namespace quarn::kms::https {

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends `req` to the host of its URL. A reply of any status is a
  // success; an error means the exchange failed. `req` is not changed.
  virtual Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const Context& ctx,
                                                                  const http::ClientRequest& req) = 0;
};

// The settings of the built-in transport.
struct TransportConfig {
  http::ClientTlsConfig tls;
  Duration connect_timeout = Duration::Seconds(30);
  Duration keep_alive = Duration::Seconds(30);
  Duration tls_handshake_timeout = Duration::Seconds(10);
  Duration idle_conn_timeout = Duration::Seconds(90);
  size_t max_idle_per_host = 50;
  // Proxy selection; unset: the environment's (HTTPS_PROXY, NO_PROXY).
  http::ProxyFunc proxy;
};

// The engine's HTTPS client over connections of our own dialer: direct TCP
// (every address of a name, IPv4 and IPv6) or a tunnel through the proxy
// the environment names: HTTP CONNECT over a plain or TLS connection to the
// proxy, or SOCKS5 with optional user and password. Dial failures carry the
// mark NeverSent looks for.
Result<std::shared_ptr<Transport>> NewTransport(TransportConfig config);

// Whether `err`, a RoundTrip failure, proves that no byte of the request
// reached a server: resolution, connect, proxy or TLS handshake failures,
// and requests that a connection refused or closed on before sending.
bool NeverSent(const Error& err);

// Marks a dial failure as one that NeverSent recognises; the text stays.
Error MarkNotConnected(Error err);

}  // namespace quarn::kms::https

#endif  // QUARN_KMS_INTERNAL_HTTPS_TRANSPORT_H_
