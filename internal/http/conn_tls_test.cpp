/*
 * Exercises HandshakeConn over real loopback sockets: against a TLS test server for certificate
 * checks and ALPN, and against a listener that never answers for cancellation. Each handshake gets
 * its own new connection, because HandshakeConn takes ownership and closes it on failure.
 */
#include "internal/http/conn_tls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "internal/http/testutil.h"

namespace quarn::http {
namespace {

using testing::ListenLoopback;
using testing::MakeCert;
using testing::TestServer;

// Loads every certificate in the PEM text into a new store. The store takes its own reference,
// hence the X509_free. The loop ends on a read that fails for want of more input, and the error
// this leaves in OpenSSL's queue is cleared so that it cannot colour a later call.
std::shared_ptr<X509_STORE> StoreOf(const std::string& pem) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), x);
    X509_free(x);
  }
  BIO_free(b);
  ERR_clear_error();
  return store;
}

TEST(HandshakeConn, VerifiesTheServerAndNegotiatesALPN) {
  testing::TestCert cert = MakeCert("EC");
  ServerTlsConfig tc;
  tc.certificate = cert.cert;
  ServerConfig cfg;
  cfg.tls = *ServerTlsContext::New(tc);
  cfg.handler = [](Request&, ResponseWriter& w) { (void)w.Write("ok"); };
  TestServer server(std::move(cfg));
  const std::string addr = "127.0.0.1:" + std::to_string(server.port());

  ConnTlsConfig good;
  good.server_name = "kms.test";
  good.alpn = {"h2", "http/1.1"};
  good.roots = StoreOf(cert.pem);
  auto dial = [&] { return std::move(DialConn(Context::Background(), addr)).value(); };
  Result<std::unique_ptr<Conn>> c = HandshakeConn(Context::Background(), dial(), good);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->NegotiatedProtocol(), "h2");

  ConnTlsConfig h1 = good;
  h1.alpn = {"http/1.1"};
  c = HandshakeConn(Context::Background(), dial(), h1);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->NegotiatedProtocol(), "http/1.1");

  struct Case {
    std::string name;
    std::function<void(ConnTlsConfig*)> change;
    std::string want_prefix;
  } cases[] = {
      {"other name", [](ConnTlsConfig* t) { t->server_name = "other.test"; },
       "tls: failed to verify certificate: "},
      {"untrusted", [](ConnTlsConfig* t) { t->roots = StoreOf(MakeCert("EC").pem); },
       "tls: failed to verify certificate: "},
      {"no name", [](ConnTlsConfig* t) { t->server_name.clear(); },
       "tls: either ServerName or InsecureSkipVerify must be specified"},
  };
  // Each case changes one setting of a configuration that has just worked, so the failure can come
  // only from that change.
  for (const Case& k : cases) {
    ConnTlsConfig t = good;
    k.change(&t);
    Result<std::unique_ptr<Conn>> bad = HandshakeConn(Context::Background(), dial(), t);
    ASSERT_FALSE(bad.ok()) << k.name;
    // rfind with position 0 matches only at the start, making this a prefix test; the text after
    // it comes from OpenSSL.
    EXPECT_EQ(bad.error().message().rfind(k.want_prefix, 0), 0u) << k.name << ": " << bad.error().message();
  }
}

TEST(HandshakeConn, ASilentPeerEndsWithTheContext) {
  uint16_t port = 0;
  // Nobody accepts on this socket. The kernel still completes the TCP connection from the backlog,
  // so the dial succeeds and the handshake then waits for a reply that never comes.
  int lfd = ListenLoopback(4, &port);
  ASSERT_GE(lfd, 0);
  Result<std::unique_ptr<Conn>> raw = DialConn(Context::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(raw.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancel may fall before or during the handshake; both must end in kErrCanceled.
  std::thread canceller([cancel = cancel] { cancel(); });
  ConnTlsConfig t;
  t.server_name = "kms.test";
  Result<std::unique_ptr<Conn>> c = HandshakeConn(ctx, std::move(*raw), t);
  // Joined before the assertions, since a failing ASSERT returns at once and destroying a joinable
  // thread ends the process.
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), kErrCanceled)) << c.error().message();
  ::close(lfd);
}

}  // namespace
}  // namespace quarn::http
