#include "internal/http/tls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/http/client.h"
#include "internal/http/testutil.h"

namespace quarn::http {
namespace {

using testing::MakeCert;
using testing::TestCert;
using testing::TestServer;

// One server with the public configuration and an internal one that a
// server name equal to a node identity selects.
class SwitchFixture {
 public:
  SwitchFixture()
      : public_cert_(MakeCert("EC")),
        node_(MakeCert("ML-DSA-44", "node")),
        stranger_(MakeCert("ML-DSA-44", "stranger")),
        nodes_(std::make_shared<IdentitySet>(std::vector<mtls::Identity>{node_.id})),
        peers_(std::make_shared<IdentitySet>(std::vector<mtls::Identity>{node_.id})) {
    ServerTlsConfig pub;
    pub.certificate = public_cert_.cert;
    ServerTlsConfig internal;
    internal.get_certificate = [this](std::string_view name) -> std::shared_ptr<const Certificate> {
      return name == node_.id.String() ? node_.cert : nullptr;
    };
    internal.required_peers = peers_;
    auto pub_ctx = ServerTlsContext::New(pub);
    auto int_ctx = ServerTlsContext::New(internal);
    EXPECT_TRUE(pub_ctx.ok() && int_ctx.ok());
    internal_ = *int_ctx;
    ServerConfig cfg;
    cfg.tls = *pub_ctx;
    cfg.select_tls = [this](std::string_view name) -> std::shared_ptr<const ServerTlsContext> {
      auto id = mtls::ParseIdentity(name);
      if (id.ok() && nodes_->Contains(*id)) return internal_;
      return nullptr;
    };
    cfg.handler = [](Request& req, ResponseWriter& w) {
      (void)w.Write(std::string(req.tls().internal ? "internal " : "public ") + req.tls().peer_identity.String() +
                    (req.tls().resumed ? " resumed" : ""));
    };
    server_ = std::make_unique<TestServer>(std::move(cfg));
  }

  // A client towards the internal configuration, pinned to the node key.
  std::unique_ptr<Client> PeerClient(std::shared_ptr<const Certificate> cert) {
    ClientConfig cc;
    cc.tls.min_version = TlsVersion::kTLS13;
    cc.tls.server_name = node_.id.String();
    cc.tls.certificate = std::move(cert);
    cc.tls.verify_peer = PinnedIdentities(std::make_shared<IdentitySet>(std::vector<mtls::Identity>{node_.id}));
    return std::move(*Client::New(std::move(cc)));
  }

  Result<std::string> Get(Client& c) {
    ClientRequest req;
    req.url = server_->url("/");
    QUARN_ASSIGN_OR_RETURN(auto resp, c.Do(Context::Background(), std::move(req)));
    return resp->ReadAll();
  }

  TestCert public_cert_, node_, stranger_;
  std::shared_ptr<IdentitySet> nodes_, peers_;
  std::shared_ptr<ServerTlsContext> internal_;
  std::unique_ptr<TestServer> server_;
};

TEST(Tls, ServerNameSwitchesToTheInternalConfiguration) {
  SwitchFixture f;
  auto peer = f.PeerClient(f.node_.cert);
  auto got = f.Get(*peer);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "internal " + f.node_.id.String());

  // Refused at the handshake: a key outside the set, or no certificate.
  for (auto cert : {f.stranger_.cert, std::shared_ptr<const Certificate>()}) {
    auto c = f.PeerClient(cert);
    EXPECT_FALSE(f.Get(*c).ok());
  }

  // The set changes while the server runs.
  f.peers_->Add(f.stranger_.id);
  auto admitted = f.PeerClient(f.stranger_.cert);
  got = f.Get(*admitted);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "internal " + f.stranger_.id.String());

  // Any other name stays public, where a certificate is optional.
  ClientConfig cc;
  cc.tls.ca_pem = f.public_cert_.pem;
  cc.tls.certificate = f.stranger_.cert;
  auto pub = std::move(*Client::New(cc));
  got = f.Get(*pub);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "public " + f.stranger_.id.String());
}

TEST(Tls, PinnedIdentityRefusesAnotherServerKey) {
  SwitchFixture f;
  ClientConfig cc;
  cc.tls.verify_peer = PinnedIdentities(std::make_shared<IdentitySet>(std::vector<mtls::Identity>{f.stranger_.id}));
  auto c = std::move(*Client::New(cc));
  auto got = f.Get(*c);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), mtls::kErrPeerIdentity)) << got.error().message();
}

TEST(Tls, UntrustedServerIsRefused) {
  SwitchFixture f;
  ClientConfig cc;
  cc.tls.ca_pem = MakeCert("EC").pem;  // some other CA
  auto c = std::move(*Client::New(cc));
  EXPECT_FALSE(f.Get(*c).ok());
}

TEST(Tls, TrustedSelfSignedServersShareASubject) {
  // Every node's self-signed certificate names the same subject and carries
  // no key identifiers; a client that trusts several must still find the one
  // the server presents.
  SwitchFixture f;
  const TestCert other = MakeCert("EC");
  for (const std::string& pool : {other.pem + f.public_cert_.pem, f.public_cert_.pem + other.pem}) {
    ClientConfig cc;
    cc.tls.ca_pem = pool;
    auto c = std::move(*Client::New(cc));
    auto got = f.Get(*c);
    EXPECT_TRUE(got.ok()) << got.error().message();
  }
}

// A bare TLS 1.3 client that sends one HTTP/1.1 request and returns the
// reply, so sessions can be moved between server names by hand.
struct RawResult {
  bool ok = false;
  bool reused = false;
  std::string reply;
  SSL_SESSION* session = nullptr;
};

int AcceptAny(X509_STORE_CTX*, void*) { return 1; }

RawResult RawRequest(uint16_t port, const std::string& sni, const Certificate* cert, SSL_SESSION* resume) {
  RawResult out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, AcceptAny, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, alpn, 9);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, sni.c_str());
    if (cert) (void)cert->Use(ssl);
    if (resume) SSL_set_session(ssl, resume);
    if (SSL_connect(ssl) == 1) {
      out.reused = SSL_session_reused(ssl) == 1;
      std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      char buf[4096];
      int n;
      // Stop at the end of the reply (chunked or with a length), before the
      // connection's end, which the client would count against the session.
      auto complete = [](const std::string& r) {
        size_t head = r.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        size_t cl = r.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) {
          return r.size() >= head + 4 + std::stoul(r.substr(cl + 16, r.find("\r\n", cl) - cl - 16));
        }
        return r.find("\r\n0\r\n\r\n") != std::string::npos;
      };
      while (!complete(out.reply) && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        out.reply.append(buf, static_cast<size_t>(n));
      }
      out.ok = out.reply.find("200 OK") != std::string::npos;
      out.session = SSL_SESSION_dup(SSL_get0_session(ssl));
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

TEST(Tls, SessionsNeverResumeAcrossConfigurations) {
  SwitchFixture f;
  const std::string internal_name = f.node_.id.String();
  RawResult pub = RawRequest(f.server_->port(), "localhost", f.node_.cert.get(), nullptr);
  ASSERT_TRUE(pub.ok) << pub.reply;
  ASSERT_NE(pub.session, nullptr);

  // A public session resumes publicly, and the resumed connection still
  // carries the client's certificate.
  RawResult again = RawRequest(f.server_->port(), "localhost", nullptr, pub.session);
  ASSERT_TRUE(again.ok) << again.reply;
  EXPECT_TRUE(again.reused);
  EXPECT_NE(again.reply.find("public " + f.node_.id.String() + " resumed"), std::string::npos) << again.reply;

  // Offered to the internal name it is refused: a full handshake follows.
  RawResult cross = RawRequest(f.server_->port(), internal_name, f.node_.cert.get(), pub.session);
  ASSERT_TRUE(cross.ok) << cross.reply;
  EXPECT_FALSE(cross.reused);
  EXPECT_NE(cross.reply.find("internal " + f.node_.id.String()), std::string::npos) << cross.reply;

  // And an internal session does not resume publicly.
  ASSERT_NE(cross.session, nullptr);
  RawResult back = RawRequest(f.server_->port(), "localhost", nullptr, cross.session);
  ASSERT_TRUE(back.ok) << back.reply;
  EXPECT_FALSE(back.reused);

  // An internal session resumes, but its peer is checked again: once the
  // key is no longer accepted the connection is refused.
  RawResult inner = RawRequest(f.server_->port(), internal_name, nullptr, cross.session);
  EXPECT_TRUE(inner.ok && inner.reused) << inner.reply;
  f.peers_->Replace({});
  RawResult revoked = RawRequest(f.server_->port(), internal_name, nullptr, cross.session);
  EXPECT_FALSE(revoked.ok) << revoked.reply;

  for (SSL_SESSION* s : {pub.session, again.session, cross.session, back.session, inner.session, revoked.session}) {
    if (s) SSL_SESSION_free(s);
  }
}

TEST(Tls, ClientSessionCacheResumes) {
  SwitchFixture f;
  ClientConfig cc;
  cc.tls.ca_pem = f.public_cert_.pem;
  cc.tls.certificate = f.node_.cert;
  auto c = std::move(*Client::New(cc));
  auto first = f.Get(*c);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "public " + f.node_.id.String());
  c->CloseIdleConnections();
  std::string second;
  // The ticket arrives after the handshake; give the first connection's
  // reader a moment to have taken it before it was closed.
  for (int i = 0; i < 50 && second.find("resumed") == std::string::npos; i++) {
    auto r = f.Get(*c);
    ASSERT_TRUE(r.ok()) << r.error().message();
    second = *r;
    c->CloseIdleConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(second, "public " + f.node_.id.String() + " resumed");
}

TEST(Tls, ClientCertificateChosenPerHandshakeAndVersionFloor) {
  SwitchFixture f;
  std::atomic<int> asked{0};
  ClientConfig cc;
  cc.tls.ca_pem = f.public_cert_.pem;
  cc.tls.session_cache_size = 0;
  cc.tls.get_client_certificate = [&] {
    asked++;
    return f.stranger_.cert;
  };
  auto c = std::move(*Client::New(cc));
  auto got = f.Get(*c);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "public " + f.stranger_.id.String());
  EXPECT_EQ(asked.load(), 1);

  // The listener takes TLS 1.3 at the least.
  ClientConfig old;
  old.tls.ca_pem = f.public_cert_.pem;
  old.tls.max_version = TlsVersion::kTLS12;
  auto c12 = std::move(*Client::New(old));
  EXPECT_FALSE(f.Get(*c12).ok());
}

TEST(Tls, ConfigurationErrors) {
  EXPECT_FALSE(ServerTlsContext::New(ServerTlsConfig{}).ok());
  ClientTlsConfig both;
  both.certificate = MakeCert("EC").cert;
  both.get_client_certificate = [] { return std::shared_ptr<const Certificate>(); };
  EXPECT_FALSE(ClientTlsContext::New(both, true).ok());
  ClientTlsConfig inverted;
  inverted.min_version = TlsVersion::kTLS13;
  inverted.max_version = TlsVersion::kTLS12;
  EXPECT_FALSE(ClientTlsContext::New(inverted, true).ok());
  EXPECT_FALSE(Certificate::FromPEM("not pem", "not pem").ok());
}

}  // namespace
}  // namespace quarn::http
