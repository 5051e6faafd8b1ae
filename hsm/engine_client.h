// The outside-key-manager backends' HTTP clients on the HTTPS engine. All
// connections come from the package's dialer through the engine's dial
// hooks, so that direct connections and HTTP CONNECT and SOCKS5 tunnels
// (also through TLS proxies) follow one set of rules for one endpoint and
// for raced ones. For one endpoint the engine runs the TLS handshake with
// it; for raced ones the dialer does (DialTLS), so that the race covers the
// handshake, and the engine speaks HTTP/2 or HTTP/1.1, as the session's
// ALPN chose, over the established session.
// Streams that are no plain socket (a TLS session, or a tunnel inside a TLS
// session to the proxy) reach the engine through a bridge that the client
// owns: closing the client ends its bridges.
#ifndef QUARN_HSM_ENGINE_CLIENT_H_
#define QUARN_HSM_ENGINE_CLIENT_H_

#include <memory>

#include "hsm/dialer.h"
#include "internal/http/dial.h"

namespace quarn::hsm {

class EngineClientFactory final : public ClientFactory {
 public:
  std::unique_ptr<HttpClient> NewClient(const TLSConfig* tls, ProxySelector proxy, const URL& endpoint) override;
  bool SpeaksHTTP2() const override { return true; }
  bool TakesTLSConnections() const override { return true; }
  std::unique_ptr<HttpClient> NewDialerClient(const TLSConfig* tls, std::shared_ptr<dialer> d) override;
};

}  // namespace quarn::hsm

#endif  // QUARN_HSM_ENGINE_CLIENT_H_
