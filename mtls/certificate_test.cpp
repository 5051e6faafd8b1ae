#include "mtls/certificate.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace quarn::mtls {
namespace {

struct SslCtxDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslDeleter {
  void operator()(SSL* p) const { SSL_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

SslCtxPtr NewContext(bool server, const TLSCertificate& cert) {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  EXPECT_NE(ctx, nullptr);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  Error err = cert.Use(ctx.get());
  EXPECT_FALSE(err) << err.message();
  // Both sides ask for the other's certificate and accept any chain: the
  // identity is what counts.
  RequestPeerCertificate(ctx.get());
  return ctx;
}

// Runs a client and a server over a memory BIO pair until both finish.
bool Handshake(SSL* client, SSL* server) {
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  if (BIO_new_bio_pair(&client_bio, 0, &server_bio, 0) != 1) return false;
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  // One handshake step of a side not done yet; false when it failed.
  auto step = [](SSL* ssl, bool* done) {
    if (*done) return true;
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) {
      *done = true;
      return true;
    }
    return SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ;
  };
  bool client_done = false, server_done = false;
  for (int round = 0; round < 100 && !(client_done && server_done); ++round) {
    if (!step(client, &client_done) || !step(server, &server_done)) return false;
  }
  return client_done && server_done;
}

PrivateKey NewKey(const char* type, const char* param) {
  if (type == nullptr) return *GenerateKey();
  EvpPkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, type, param));
  Result<PrivateKey> key = NewPrivateKey(k.get());
  EXPECT_TRUE(key.ok());
  return *key;
}

// A kind of key the handshake tests run with.
struct KeyCase {
  const char* name;
  const char* type;  // null: GenerateKey
  const char* param;
};

TEST(CertificateTest, HandshakeYieldsTheKeysIdentity) {
  const KeyCase cases[] = {
      {"ML-DSA-44", nullptr, nullptr},
      {"ECDSA P-256", "EC", "P-256"},
      {"ECDSA P-384", "EC", "P-384"},
      {"Ed25519", "ED25519", nullptr},
  };
  for (const KeyCase& c : cases) {
    PrivateKey client_key = NewKey(c.type, c.param);
    PrivateKey server_key = *GenerateKey();
    Result<TLSCertificate> client_cert = GenerateCertificate(client_key);
    ASSERT_TRUE(client_cert.ok()) << c.name << ": " << client_cert.error().message();
    CertificateTemplate server_tmpl;
    server_tmpl.subject = {{"CN", "localhost"}};
    server_tmpl.not_before = Time::Now();
    server_tmpl.not_after = server_tmpl.not_before.Add(Duration::Hours(1));
    server_tmpl.dns_names = {"localhost"};
    server_tmpl.ip_addresses = {"127.0.0.1", "::1"};
    server_tmpl.ext_key_usage = {ExtKeyUsage::kServerAuth};
    Result<TLSCertificate> server_cert = GenerateCertificate(server_key, &server_tmpl);
    ASSERT_TRUE(server_cert.ok()) << server_cert.error().message();

    SslCtxPtr server_ctx = NewContext(true, *server_cert);
    SslCtxPtr client_ctx = NewContext(false, *client_cert);
    SslPtr server(SSL_new(server_ctx.get()));
    SslPtr client(SSL_new(client_ctx.get()));
    EXPECT_TRUE(PeerIdentity(server.get()).error()) << "identity before the handshake";
    ASSERT_TRUE(Handshake(client.get(), server.get())) << c.name << ": " << OpenSSLErrorText("handshake failed");
    EXPECT_EQ(SSL_version(server.get()), TLS1_3_VERSION);

    Result<Identity> seen_by_server = PeerIdentity(server.get());
    ASSERT_TRUE(seen_by_server.ok()) << seen_by_server.error().message();
    EXPECT_EQ(*seen_by_server, client_key.identity()) << c.name;
    Result<Identity> seen_by_client = PeerIdentity(client.get());
    ASSERT_TRUE(seen_by_client.ok());
    EXPECT_EQ(*seen_by_client, server_key.identity()) << c.name;
  }
}

// An open socket, closed on every path out.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connected pair of TCP sockets over 127.0.0.1, each with a receive
// time-out so that a broken handshake fails instead of hanging.
bool LoopbackPair(std::unique_ptr<Socket>* client, std::unique_ptr<Socket>* server) {
  Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  *client = std::make_unique<Socket>(::socket(AF_INET, SOCK_STREAM, 0));
  if ((*client)->get() < 0 ||
      ::connect((*client)->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return false;
  }
  *server = std::make_unique<Socket>(::accept(listener.get(), nullptr, nullptr));
  if ((*server)->get() < 0) return false;
  timeval limit{10, 0};
  for (int fd : {(*client)->get(), (*server)->get()}) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
  }
  return true;
}

// The same check over real sockets: each side runs its blocking handshake
// on its own thread, as a client and a server process would.
TEST(CertificateTest, LoopbackHandshakeYieldsTheKeysIdentity) {
  const KeyCase cases[] = {
      {"ML-DSA-44", nullptr, nullptr},
      {"ECDSA P-256", "EC", "P-256"},
  };
  for (const KeyCase& c : cases) {
    PrivateKey client_key = NewKey(c.type, c.param);
    PrivateKey server_key = NewKey(c.type, c.param);
    Result<TLSCertificate> client_cert = GenerateCertificate(client_key);
    Result<TLSCertificate> server_cert = GenerateCertificate(server_key);
    ASSERT_TRUE(client_cert.ok() && server_cert.ok()) << c.name;
    SslCtxPtr server_ctx = NewContext(true, *server_cert);
    SslCtxPtr client_ctx = NewContext(false, *client_cert);
    SslPtr server(SSL_new(server_ctx.get()));
    SslPtr client(SSL_new(client_ctx.get()));
    std::unique_ptr<Socket> client_fd, server_fd;
    ASSERT_TRUE(LoopbackPair(&client_fd, &server_fd)) << c.name;
    ASSERT_EQ(SSL_set_fd(client.get(), client_fd->get()), 1);
    ASSERT_EQ(SSL_set_fd(server.get(), server_fd->get()), 1);

    int accepted = 0;
    std::thread server_side([&] { accepted = SSL_accept(server.get()); });
    int connected = SSL_connect(client.get());
    server_side.join();
    ASSERT_EQ(connected, 1) << c.name << ": " << OpenSSLErrorText("connect failed");
    ASSERT_EQ(accepted, 1) << c.name << ": " << OpenSSLErrorText("accept failed");
    EXPECT_EQ(SSL_version(server.get()), TLS1_3_VERSION);

    Result<Identity> seen_by_server = PeerIdentity(server.get());
    ASSERT_TRUE(seen_by_server.ok()) << seen_by_server.error().message();
    EXPECT_EQ(*seen_by_server, client_key.identity()) << c.name;
    Result<Identity> seen_by_client = PeerIdentity(client.get());
    ASSERT_TRUE(seen_by_client.ok()) << seen_by_client.error().message();
    EXPECT_EQ(*seen_by_client, server_key.identity()) << c.name;
  }
}

TEST(CertificateTest, ServerWithoutClientCertificate) {
  PrivateKey server_key = *GenerateKey();
  Result<TLSCertificate> server_cert = GenerateCertificate(server_key);
  ASSERT_TRUE(server_cert.ok());
  SslCtxPtr server_ctx = NewContext(true, *server_cert);
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, AcceptAnyPeerChain);
  SslPtr server(SSL_new(server_ctx.get()));
  SslPtr client(SSL_new(client_ctx.get()));
  ASSERT_TRUE(Handshake(client.get(), server.get()));
  Result<Identity> id = PeerIdentity(server.get());
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(Is(id.error(), kErrPeerIdentity));
  EXPECT_EQ(id.error().message(), "mtls: no certificate provided by peer");
  EXPECT_EQ(PeerIdentity(nullptr).error().message(), "mtls: no certificate provided by peer");
}

TEST(CertificateTest, DefaultClientTemplate) {
  PrivateKey key = *GenerateKey();
  Result<TLSCertificate> a = GenerateCertificate(key);
  Result<TLSCertificate> b = GenerateCertificate(key);
  ASSERT_TRUE(a.ok() && b.ok());
  X509* leaf = a->leaf();
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(a->chain().size(), 1u);
  EXPECT_EQ(X509_check_private_key(leaf, a->private_key()), 1);

  char cn[128] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), key.identity().String());
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(leaf)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(leaf), X509_get_issuer_name(leaf)), 0);
  EXPECT_EQ(X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1), -1);

  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)), 1);
  EXPECT_EQ(days, 90);
  EXPECT_EQ(secs, 0);

  EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_EQ(X509_check_ca(leaf), 0);
  EXPECT_TRUE(X509_get_extension_flags(leaf) & EXFLAG_BCONS);

  // Random serials: at most 20 bytes, positive, different each time.
  const ASN1_INTEGER* sa = X509_get0_serialNumber(a->leaf());
  const ASN1_INTEGER* sb = X509_get0_serialNumber(b->leaf());
  EXPECT_LE(ASN1_STRING_length(sa), 20);
  EXPECT_NE(ASN1_INTEGER_cmp(sa, sb), 0);

  // Same identity both times.
  EXPECT_EQ(*CertificateIdentity(a->leaf()), key.identity());
  EXPECT_EQ(*CertificateIdentity(b->leaf()), key.identity());

  // A copy shares the certificate and key.
  TLSCertificate copy = *a;
  EXPECT_EQ(X509_cmp(copy.leaf(), a->leaf()), 0);
  EXPECT_EQ(copy.private_key(), a->private_key());
}

TEST(CertificateTest, TemplateNamesAreTypedValues) {
  PrivateKey key = *GenerateKey();
  CertificateTemplate tmpl;
  tmpl.subject = {{"CN", "node"}};
  tmpl.not_before = Time::Now();
  tmpl.not_after = tmpl.not_before.Add(Duration::Hours(1));
  tmpl.dns_names = {"a.example,IP:10.0.0.1"};
  Result<TLSCertificate> cert = GenerateCertificate(key, &tmpl);
  ASSERT_TRUE(cert.ok());
  // The comma stays inside one DNS name; no IP entry appears.
  EXPECT_EQ(X509_check_host(cert->leaf(), "a.example,IP:10.0.0.1", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(cert->leaf(), "10.0.0.1", 0), 1);

  tmpl.ip_addresses = {"not an address"};
  Result<TLSCertificate> bad = GenerateCertificate(key, &tmpl);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "mtls: invalid IP address 'not an address'");
}

// Peer certificates are outside input: no truncation or corruption of one
// may do more than fail.
TEST(CertificateTest, MalformedCertificateDERFailsCleanly) {
  PrivateKey key = *GenerateKey();
  Result<TLSCertificate> cert = GenerateCertificate(key);
  ASSERT_TRUE(cert.ok());
  Result<std::vector<std::vector<uint8_t>>> der = cert->ChainDER();
  ASSERT_TRUE(der.ok());
  const std::vector<uint8_t>& full = (*der)[0];
  Result<std::span<const uint8_t>> spki = RawSubjectPublicKeyInfo(full);
  ASSERT_TRUE(spki.ok());
  EXPECT_EQ(Identity::FromSubjectPublicKeyInfo(*spki), key.identity());

  for (size_t n = 0; n < full.size(); n += 7) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(RawSubjectPublicKeyInfo(cut).ok()) << n;
  }
  // Corrupt each of the leading header bytes (tags and lengths).
  for (size_t i = 0; i < 64 && i < full.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      std::vector<uint8_t> bad = full;
      bad[i] ^= flip;
      Result<std::span<const uint8_t>> r = RawSubjectPublicKeyInfo(bad);
      if (r.ok()) {
        EXPECT_GE(r->data(), bad.data());
        EXPECT_LE(r->data() + r->size(), bad.data() + bad.size());
      }
    }
  }
  const uint8_t long_length[] = {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x30};
  EXPECT_FALSE(RawSubjectPublicKeyInfo(long_length).ok());
}

}  // namespace
}  // namespace quarn::mtls
