/*
 * Derives identities from certificates and installs a chain with its key into OpenSSL.
 * PeerIdentity fetches the certificate of a finished handshake for CertificateIdentity, which
 * encodes it, has RawSubjectPublicKeyInfo walk the DER to the key element, and hashes that
 * element. TLSCertificate holds counted references to OpenSSL objects, so its copies share
 * certificates and key.
 */
#include "mtls/tls.h"

namespace quarn::mtls {

namespace {

// One DER element: its tag and the span of the whole element and of its
// content. False on malformed input.
struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> whole;
  std::span<const uint8_t> content;
};

// Takes one element off the front of *in, which moves past it on success and is unchanged on
// failure. For 30 82 01 0a, 0x82 announces two length bytes, len becomes 266 and header 4, so
// whole spans 270 bytes.
bool ReadElement(std::span<const uint8_t>* in, Element* out) {
  std::span<const uint8_t> d = *in;
  if (d.size() < 2) return false;
  uint8_t tag = d[0];
  if ((tag & 0x1f) == 0x1f) return false;  // high tag numbers do not occur here
  size_t len = d[1];
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // Zero length bytes would mean the indefinite form, which DER forbids. The limit of four keeps
    // len within 32 bits.
    if (n == 0 || n > 4 || d.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | d[2 + i];
    header += n;
  }
  // Written as a subtraction so that a huge len cannot overflow; the checks above ensure that
  // header is at most d.size().
  if (len > d.size() - header) return false;
  out->tag = tag;
  out->whole = d.subspan(0, header + len);
  out->content = d.subspan(header, len);
  *in = d.subspan(header + len);
  return true;
}

Error NoCertificate() { return IdentityError{}.ToError(); }

X509Ptr UpRef(X509* x) {
  X509_up_ref(x);
  return X509Ptr(x);
}

}  // namespace

// The result points into cert_der and is valid only while that buffer lives.
Result<std::span<const uint8_t>> RawSubjectPublicKeyInfo(std::span<const uint8_t> cert_der) {
  const Error bad = Error::New("mtls: malformed certificate");
  Element cert, tbs, e;
  std::span<const uint8_t> in = cert_der;
  if (!ReadElement(&in, &cert) || cert.tag != 0x30) return bad;
  in = cert.content;
  if (!ReadElement(&in, &tbs) || tbs.tag != 0x30) return bad;
  in = tbs.content;
  if (!ReadElement(&in, &e)) return bad;
  // The version is optional. When it is present, a second read moves e on to the serial number;
  // otherwise e already holds it.
  if (e.tag == 0xa0 && !ReadElement(&in, &e)) return bad;  // [0] version
  // e is the serial number; then signature, issuer, validity, subject.
  if (e.tag != 0x02) return bad;
  for (int i = 0; i < 4; ++i) {
    if (!ReadElement(&in, &e) || e.tag != 0x30) return bad;
  }
  if (!ReadElement(&in, &e) || e.tag != 0x30) return bad;
  return e.whole;
}

Result<Identity> CertificateIdentity(const X509* cert) {
  if (cert == nullptr) return NoCertificate();
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return Error::New("mtls: " + OpenSSLErrorText("cannot encode certificate"));
  std::span<const uint8_t> all(der, static_cast<size_t>(n));
  Result<std::span<const uint8_t>> spki = RawSubjectPublicKeyInfo(all);
  // Must come before OPENSSL_free, because the spki span points into der.
  Result<Identity> out = spki.ok() ? Result<Identity>(Identity::FromSubjectPublicKeyInfo(*spki))
                                   : Result<Identity>(spki.error());
  OPENSSL_free(der);
  return out;
}

Result<Identity> PeerIdentity(const SSL* ssl) {
  if (ssl == nullptr || SSL_is_init_finished(ssl) != 1) return NoCertificate();
  // get0 lends the pointer without a new reference, so it is not freed here.
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (peer == nullptr) return NoCertificate();
  return CertificateIdentity(peer);
}

int AcceptAnyPeerChain(int /*preverify_ok*/, X509_STORE_CTX* /*store*/) { return 1; }

void RequestPeerCertificate(SSL_CTX* ctx) { SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyPeerChain); }

TLSCertificate::TLSCertificate(std::vector<X509Ptr> chain, EvpPkeyPtr key)
    : chain_(std::move(chain)), key_(std::move(key)) {}

TLSCertificate::TLSCertificate(const TLSCertificate& other) { *this = other; }

TLSCertificate& TLSCertificate::operator=(const TLSCertificate& other) {
  if (this == &other) return *this;
  std::vector<X509Ptr> chain;
  for (const X509Ptr& c : other.chain_) chain.push_back(UpRef(c.get()));
  chain_ = std::move(chain);
  // key_ will release one reference of its own, so the count has to rise before reset takes the
  // pointer. Without it, both objects would release the same reference.
  if (other.key_ != nullptr) EVP_PKEY_up_ref(other.key_.get());
  key_.reset(other.key_.get());
  return *this;
}

Result<std::vector<std::vector<uint8_t>>> TLSCertificate::ChainDER() const {
  std::vector<std::vector<uint8_t>> out;
  for (const X509Ptr& c : chain_) {
    unsigned char* der = nullptr;
    int n = i2d_X509(c.get(), &der);
    if (n <= 0) return Error::New("mtls: " + OpenSSLErrorText("cannot encode certificate"));
    out.emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  return out;
}

Error TLSCertificate::Use(SSL_CTX* ctx) const {
  if (empty() || key_ == nullptr) return Error::New("mtls: empty TLS certificate");
  // The certificate goes in first: OpenSSL then checks the key against it and refuses a mismatch.
  // Clearing the chain keeps repeated calls from piling up intermediates.
  if (SSL_CTX_use_certificate(ctx, leaf()) != 1 || SSL_CTX_use_PrivateKey(ctx, key_.get()) != 1 ||
      SSL_CTX_clear_chain_certs(ctx) != 1) {
    return Error::New("mtls: " + OpenSSLErrorText("cannot use certificate"));
  }
  // Starts at 1 because the leaf is already installed. add1 takes its own reference, so chain_
  // keeps its own.
  for (size_t i = 1; i < chain_.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain_[i].get()) != 1) {
      return Error::New("mtls: " + OpenSSLErrorText("cannot use certificate chain"));
    }
  }
  return Error();
}

// Same steps for one connection; the context it came from keeps its own certificate.
Error TLSCertificate::Use(SSL* ssl) const {
  if (empty() || key_ == nullptr) return Error::New("mtls: empty TLS certificate");
  if (SSL_use_certificate(ssl, leaf()) != 1 || SSL_use_PrivateKey(ssl, key_.get()) != 1 ||
      SSL_clear_chain_certs(ssl) != 1) {
    return Error::New("mtls: " + OpenSSLErrorText("cannot use certificate"));
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, chain_[i].get()) != 1) {
      return Error::New("mtls: " + OpenSSLErrorText("cannot use certificate chain"));
    }
  }
  return Error();
}

}  // namespace quarn::mtls
