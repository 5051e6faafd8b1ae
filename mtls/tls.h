// The TLS side of identities: taking a peer's identity from a completed
// handshake, the certificate-and-key pair that a TLS context presents, and
// the peer-certificate request that mutual TLS needs.
#ifndef QUARN_MTLS_TLS_H_
#define QUARN_MTLS_TLS_H_

#include <memory>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/openssl.h"
#include "internal/base/result.h"
#include "mtls/identity.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quarn::mtls {

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// The identity of the first certificate the peer presented on a connection
// whose handshake has completed. Without a connection, before the handshake
// has finished, or when the peer sent no certificate, the error is an
// IdentityError with both identities zero ("mtls: no certificate provided
// by peer").
Result<Identity> PeerIdentity(const SSL* ssl);

// SHA-256 of the certificate's SubjectPublicKeyInfo, byte for byte as the
// certificate carries it.
Result<Identity> CertificateIdentity(const X509* cert);

// The SubjectPublicKeyInfo element inside a DER certificate.
Result<std::span<const uint8_t>> RawSubjectPublicKeyInfo(std::span<const uint8_t> cert_der);

// Makes ctx ask the peer for a certificate (SSL_VERIFY_PEER) and accept any
// chain: identities, not authorities, decide who a peer is. The handshake
// still checks the peer's CertificateVerify signature, which proves that it
// holds the private key; SSL_VERIFY_NONE would not even ask a client for a
// certificate. The caller checks PeerIdentity after the handshake.
void RequestPeerCertificate(SSL_CTX* ctx);
// The verify callback of RequestPeerCertificate, for SSL_set_verify.
int AcceptAnyPeerChain(int preverify_ok, X509_STORE_CTX* store);

// A certificate chain with its private key: what a TLS endpoint presents.
class TLSCertificate {
 public:
  TLSCertificate() = default;
  TLSCertificate(std::vector<X509Ptr> chain, EvpPkeyPtr key);
  TLSCertificate(const TLSCertificate& other);
  TLSCertificate& operator=(const TLSCertificate& other);
  TLSCertificate(TLSCertificate&&) = default;
  TLSCertificate& operator=(TLSCertificate&&) = default;

  bool empty() const { return chain_.empty(); }
  // The chain in file order, leaf first.
  const std::vector<X509Ptr>& chain() const { return chain_; }
  // The parsed first certificate; null when empty.
  X509* leaf() const { return chain_.empty() ? nullptr : chain_[0].get(); }
  EVP_PKEY* private_key() const { return key_.get(); }
  // DER encodings of the chain.
  Result<std::vector<std::vector<uint8_t>>> ChainDER() const;

  // Installs the chain and key into a TLS context (or one connection).
  Error Use(SSL_CTX* ctx) const;
  Error Use(SSL* ssl) const;

 private:
  std::vector<X509Ptr> chain_;
  EvpPkeyPtr key_;
};

}  // namespace quarn::mtls

#endif  // QUARN_MTLS_TLS_H_
