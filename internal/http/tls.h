// TLS settings of the HTTPS engine and the OpenSSL contexts built from them.
//
// ServerTlsContext is one server configuration (the public one that requests
// but does not require a client certificate, or the internal one for peers
// that requires one and checks its identity against an IdentitySet).
// ClientTlsContext is the client side: versions, trust (a CA pool or a
// custom peer check such as a pinned identity), client certificates and a
// session cache. Every context sets versions, cipher suites, groups and
// signature algorithms explicitly and never reads the system openssl.cnf.
#ifndef QUARN_INTERNAL_HTTP_TLS_H_
#define QUARN_INTERNAL_HTTP_TLS_H_

#include "internal/base/openssl.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "mtls/identity.h"
#include "mtls/tls.h"

namespace quarn::http {

// Initialises libssl once without loading any configuration file.
void InitTLS();

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Takes a new reference to `x`.
X509Ptr RefX509(X509* x);

// The identity (SHA-256 of the SubjectPublicKeyInfo exactly as the
// certificate carries it) of a certificate.
inline Result<mtls::Identity> CertificateIdentity(X509* cert) { return mtls::CertificateIdentity(cert); }

// A certificate chain (leaf first) and its private key. Immutable once made;
// share it with std::shared_ptr<const Certificate>.
class Certificate {
 public:
  // Parses PEM certificates (leaf first) and one PEM private key; encrypted
  // keys are refused.
  static Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view cert_pem,
                                                            std::string_view key_pem);
  static std::shared_ptr<const Certificate> FromParts(std::vector<X509Ptr> chain, EvpPkeyPtr key);

  X509* leaf() const { return chain_.front().get(); }
  const std::vector<X509Ptr>& chain() const { return chain_; }
  EVP_PKEY* key() const { return key_.get(); }

  // Installs the chain and key on a connection.
  Error Use(SSL* ssl) const;

 private:
  Certificate(std::vector<X509Ptr> chain, EvpPkeyPtr key) : chain_(std::move(chain)), key_(std::move(key)) {}
  std::vector<X509Ptr> chain_;
  EvpPkeyPtr key_;
};

// A set of accepted peer identities that may change while connections are
// being checked against it.
class IdentitySet {
 public:
  IdentitySet() = default;
  explicit IdentitySet(std::vector<mtls::Identity> ids);

  void Replace(std::vector<mtls::Identity> ids);
  void Add(const mtls::Identity& id);
  bool Contains(const mtls::Identity& id) const;

 private:
  mutable SharedMutex mu_;
  std::set<mtls::Identity> ids_ GUARDED_BY(mu_);
};

enum class TlsVersion { kTLS12, kTLS13 };

// What a handler or a client response may learn about its connection.
struct TlsState {
  std::string version;      // "TLSv1.3"
  std::string cipher;       // "TLS_AES_128_GCM_SHA256"
  std::string alpn;         // "h2", "http/1.1" or ""
  std::string server_name;  // the name the client sent, "" when none
  bool resumed = false;
  bool internal = false;  // served by the internal (peer) configuration
  // The peer's certificates, leaf first; empty when it sent none. Resumed
  // connections carry the certificates of the session's full handshake.
  std::vector<std::shared_ptr<X509>> peer_certificates;
  // The identity of the peer's leaf; zero when it sent no certificate.
  mtls::Identity peer_identity;

  X509* peer_leaf() const { return peer_certificates.empty() ? nullptr : peer_certificates.front().get(); }

  static TlsState FromConnection(SSL* ssl);
};

// One server TLS configuration.
struct ServerTlsConfig {
  // The certificate served to every client; or `get_certificate`, which
  // picks one by the server name the client sent (nullptr refuses the
  // handshake with "tls: no certificate for server name <name>").
  std::shared_ptr<const Certificate> certificate;
  std::function<std::shared_ptr<const Certificate>(std::string_view server_name)> get_certificate;
  // Consulted before `get_certificate` when set: picks by the server name and
  // the signature schemes (TLS SignatureScheme codes, in the client's order)
  // of the client's hello, so that a client that cannot verify one
  // certificate's key type gets another.
  std::function<std::shared_ptr<const Certificate>(std::string_view server_name,
                                                   const std::vector<uint16_t>& signature_schemes)>
      get_certificate_for_hello;
  TlsVersion min_version = TlsVersion::kTLS13;
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  // Empty: a client certificate is requested but not required, and any
  // chain is accepted (its possession is still proven by the handshake);
  // routes decide what to do with it. Set: a client certificate is required
  // and its leaf's identity must be in the set at handshake time.
  std::shared_ptr<const IdentitySet> required_peers;
};

class ServerTlsContext;

// Chooses, by the server name a client sent, the configuration of one
// connection: nullptr keeps the listener's default configuration. The switch
// happens as the client's hello arrives, before session resumption is
// decided, and each configuration has its own session id context and ticket
// keys, so a session never resumes across two of them.
using TlsSelector = std::function<std::shared_ptr<const ServerTlsContext>(std::string_view server_name)>;

class ServerTlsContext {
 public:
  static Result<std::shared_ptr<ServerTlsContext>> New(ServerTlsConfig config);
  ~ServerTlsContext();

  SSL_CTX* native() const { return ctx_; }
  const ServerTlsConfig& config() const { return config_; }
  bool internal() const { return config_.required_peers != nullptr; }

  // Installs the selector consulted for each connection that starts on this
  // (the listener's default) context; it must outlive the context's use.
  void set_selector(const TlsSelector* selector) { selector_ = selector; }
  const TlsSelector* selector() const { return selector_; }

  // Applies this configuration to a connection that started on another
  // context: the context itself, then verify mode and session id context,
  // which a context switch does not carry over.
  void ApplyTo(SSL* ssl) const;
  // The identity check of a required-peer configuration, run again after
  // each handshake (a resumed session skips certificate verification).
  Error CheckPeer(SSL* ssl) const;

 private:
  ServerTlsContext(ServerTlsConfig c, SSL_CTX* ctx) : config_(std::move(c)), ctx_(ctx) {}
  ServerTlsConfig config_;
  SSL_CTX* ctx_;
  const TlsSelector* selector_ = nullptr;
};

// The configuration that served a connection (nullptr before the
// handshake began).
const ServerTlsContext* ChosenContext(SSL* ssl);

// Checks a server's certificate chain (leaf first) in place of CA
// verification; a non-empty error fails the handshake.
using PeerCheck = std::function<Error(const std::vector<X509*>& chain)>;

// A check that accepts exactly the peers whose leaf identity is in `ids`.
PeerCheck PinnedIdentities(std::shared_ptr<const IdentitySet> ids);

struct ClientTlsConfig {
  TlsVersion min_version = TlsVersion::kTLS12;
  TlsVersion max_version = TlsVersion::kTLS13;
  // The server name sent and checked; "" uses the host of the request URL.
  std::string server_name;
  // Trust: PEM CA certificates; with none and no `verify_peer`, the
  // system's CA bundle. `verify_peer` replaces CA and host name checks.
  std::string ca_pem;
  PeerCheck verify_peer;
  // Client certificate: fixed, or chosen for each handshake that asks for
  // one (nullptr sends none).
  std::shared_ptr<const Certificate> certificate;
  std::function<std::shared_ptr<const Certificate>()> get_client_certificate;
  // Empty: "h2" then "http/1.1", or only "http/1.1" when HTTP/2 is off.
  std::vector<std::string> alpn;
  size_t session_cache_size = 100;  // 0 turns resumption off
};

class ClientTlsContext {
 public:
  static Result<std::shared_ptr<ClientTlsContext>> New(ClientTlsConfig config, bool http2);
  ~ClientTlsContext();

  SSL_CTX* native() const { return ctx_; }
  const ClientTlsConfig& config() const { return config_; }

  // Prepares a new connection to `host` (server name, host check, session).
  Error Prepare(SSL* ssl, const std::string& host, const std::string& cache_key) const;
  // The reason the last handshake on `ssl` failed its peer check, if any.
  static Error PeerCheckError(SSL* ssl);

 private:
  ClientTlsContext(ClientTlsConfig c, SSL_CTX* ctx) : config_(std::move(c)), ctx_(ctx) {}
  friend struct ClientTlsCallbacks;

  void StoreSession(const std::string& key, SSL_SESSION* sess) const;
  SSL_SESSION* TakeSession(const std::string& key) const;

  ClientTlsConfig config_;
  SSL_CTX* ctx_;
  mutable Mutex mu_;
  mutable std::list<std::pair<std::string, SSL_SESSION*>> lru_ GUARDED_BY(mu_);
};

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_TLS_H_
