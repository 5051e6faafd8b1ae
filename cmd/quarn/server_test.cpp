// The server command, run as a child process on loopback ports: its
// argument checks, the per-user certificate folder, the start banner and
// the shutdown on a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>

#include "cmd/quarn/run_test_util.h"
#include "mtls/certificate.h"
#include "mtls/certificate_file.h"
#include "mtls/private_key.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A home directory and a software HSM key for a server.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult key = RunQuarn({"--soft-hsm"});
    ASSERT_EQ(key.status, 0);
    hsm_key_ = key.out;
    port_ = FreePort();
  }

  RunOptions Env() const {
    return {.env = {{"HOME", home_.path()}, {"ZORVA_KMS_HSM_KEY", hsm_key_}}};
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> ServerArgs() const {
    return {"server", "--address", Addr(), "--host", Addr(), data_.Path("node")};
  }
  std::string TLSDir(const std::string& name = "") const {
    return home_.Path(".quarn") + (name.empty() ? "" : "/" + name);
  }

  // Starts a server, waits for its banner, stops it with `sig` and gives
  // everything it printed.
  RunResult StartAndStop(int sig = SIGINT) {
    Child child(ServerArgs(), Env());
    const bool up = child.WaitFor("=> Server is up and running...\n\n");
    child.Signal(sig);
    RunResult r = child.Wait();
    EXPECT_TRUE(up) << r.out << r.err;
    return r;
  }

  TempDir home_, data_;
  std::string hsm_key_;
  int port_ = 0;
};

TEST_F(ServerTest, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the beginning of the one error line
  } cases[] = {
      {{"server"}, "Error: no directory provided. Use 'quarn DIR'\n"},
      {{"server", "a", "b"}, "Error: too many arguments\n"},
      {{"server", "--host", "localhost", data_.Path("x")}, "Error: invalid '--host localhost': "},
      {{"server", "--address", "nowhere", data_.Path("x")}, "Error: invalid '--addr nowhere': "},
      // The older name of --address, and --dev, which changes nothing.
      {{"server", "--dev", "--addr", "nowhere", data_.Path("x")}, "Error: invalid '--addr nowhere': "},
  };
  for (const Case& c : cases) {
    RunResult r = RunQuarn(c.args, Env());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }

  RunOptions no_key = Env();
  no_key.env["ZORVA_KMS_HSM_KEY"] = std::nullopt;
  RunResult missing = RunQuarn(ServerArgs(), no_key);
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("Error: no HSM key found: 'ZORVA_KMS_HSM_KEY' is not present\n"));

  // A bad key names its fault, never its text.
  RunOptions bad_key = Env();
  bad_key.env["ZORVA_KMS_HSM_KEY"] = "hsm:aes256:c2VjcmV0LXNlY3JldA==";
  RunResult bad = RunQuarn(ServerArgs(), bad_key);
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error: invalid HSM key in 'ZORVA_KMS_HSM_KEY': hsm: invalid key length\n"));
  EXPECT_THAT(bad.err, Not(HasSubstr("c2VjcmV0")));

  RunResult h = RunQuarn({"server", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_THAT(h.out, StartsWith("Usage:\n    quarn server [--address [IP]:PORT] [--host HOST] [--config FILE] DIR\n"));
}

TEST_F(ServerTest, StartsOnANewHomeAndStopsOnASignal) {
  RunResult first = StartAndStop(SIGINT);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("no TLS certificates found: generating self-signed server certificate " +
                                   TLSDir("public.crt")));
  EXPECT_THAT(first.err, HasSubstr("No redundancy enforced during writes."));
  EXPECT_THAT(first.err, HasSubstr("Starting server instance..."));

  // The banner: the soft HSM, this node as the only member, its endpoint
  // and the administrator that the HSM key derives.
  RunResult admin = RunQuarn({"identity", "--json", hsm_key_});
  const std::string admin_id = nlohmann::json::parse(admin.out)["identity"].get<std::string>();
  EXPECT_THAT(first.out, StartsWith("\nVersion       "));
  EXPECT_THAT(first.out, HasSubstr("\nHSM            hsm:zorva:soft\n"));
  EXPECT_THAT(first.out, HasSubstr("\nCluster        ID      "));
  EXPECT_THAT(first.out, HasSubstr("\n               Node 0: " + Addr() + " <-\n"));
  EXPECT_THAT(first.out, HasSubstr("\nEndpoint       https://" + Addr() + "\n"));
  EXPECT_THAT(first.out, HasSubstr("\nAdmin          " + admin_id + "\n"));
  EXPECT_THAT(first.out, HasSubstr("\n=> Stopping server... Goodbye.\n"));
  EXPECT_THAT(first.out, Not(HasSubstr("\x1b")));

  struct stat st;
  ASSERT_EQ(::stat(TLSDir("CAs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat(TLSDir("private.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(data_.Path("node/cluster.json").c_str(), &st), 0);
  EXPECT_EQ(::stat(data_.Path("node/kms.db").c_str(), &st), 0);

  // The second start finds the pair and writes nothing.
  const std::string cert = ReadFile(TLSDir("public.crt"));
  RunResult second = StartAndStop(SIGTERM);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.err, Not(HasSubstr("no TLS certificates found")));
  EXPECT_EQ(ReadFile(TLSDir("public.crt")), cert);
  EXPECT_THAT(second.out, HasSubstr("\n=> Stopping server... Goodbye.\n"));
}

// A self-signed certificate and its key in `dir` as public.crt and
// private.key, valid until `valid_for` from now.
void WritePair(const std::string& dir, const char* type, Duration valid_for, bool with_key = true) {
  ::mkdir(dir.c_str(), 0755);
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  mtls::CertificateTemplate t;
  t.subject = {{"CN", "localhost"}};
  t.not_before = Time::Now().Add(Duration::Hours(-72));
  t.not_after = Time::Now().Add(valid_for);
  t.ip_addresses = {"127.0.0.1"};
  t.key_usage = mtls::kKeyUsageDigitalSignature;
  t.ext_key_usage = {mtls::ExtKeyUsage::kServerAuth};
  Result<mtls::X509Ptr> cert = mtls::CreateSelfSignedCertificate(t, key.get(), key.get());
  ASSERT_TRUE(cert.ok());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert->get());
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  WriteFile(dir + "/public.crt", std::string(p, static_cast<size_t>(n)));
  BIO_free(bio);
  if (!with_key) return;
  Result<SecretBuffer> pem = mtls::MarshalPKCS8PrivateKeyPEM(key.get());
  ASSERT_TRUE(pem.ok());
  WriteFile(dir + "/private.key", std::string(reinterpret_cast<const char*>(pem->data()), pem->size()));
}

TEST_F(ServerTest, HSMKeyLeavesTheEnvironment) {
  Child child(ServerArgs(), Env());
  ASSERT_TRUE(child.WaitFor("=> Server is up and running...\n\n"));
  std::ifstream f("/proc/" + std::to_string(child.pid()) + "/environ", std::ios::binary);
  const std::string environ((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(environ.find("HOME="), std::string::npos);
  EXPECT_EQ(environ.find(hsm_key_), std::string::npos);
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait().status, 0);
}

TEST_F(ServerTest, CertificateFolder) {
  // An empty "certs" folder: nothing is made and nothing found.
  ASSERT_EQ(::mkdir(TLSDir().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(TLSDir("certs").c_str(), 0755), 0);
  RunResult empty = RunQuarn(ServerArgs(), Env());
  EXPECT_EQ(empty.status, 1);
  EXPECT_THAT(empty.err, HasSubstr("Error: no TLS certificate provided\n"));
  struct stat st;
  EXPECT_NE(::stat(TLSDir("public.crt").c_str(), &st), 0);

  // "a" holds a pair, "b" a certificate alone: the server runs on "a",
  // which warns about its key type and its coming expiry.
  WritePair(TLSDir("certs/a"), "ED25519", Duration::Hours(30) + Duration::Minutes(20));
  WritePair(TLSDir("certs/b"), "ED25519", Duration::Hours(24 * 30), /*with_key=*/false);
  RunResult run = StartAndStop();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr(TLSDir("certs/a/public.crt") +
                                 " uses a weak cryptographic algorithm: Ed25519. Consider using ML-DSA instead"));
  EXPECT_THAT(run.err, HasSubstr("Certificate " + TLSDir("certs/a/public.crt") + " expires in 30h0m0s"));
  EXPECT_THAT(run.err, Not(HasSubstr("certs/b")));
}

TEST_F(ServerTest, ExpiredAndBrokenPairs) {
  WritePair(TLSDir(), "ED25519", Duration::Hours(-24));
  RunResult expired = StartAndStop();
  EXPECT_EQ(expired.status, 0) << expired.err;
  EXPECT_THAT(expired.err, HasSubstr("Certificate " + TLSDir("public.crt") + " expired on 20"));

  // A top-level certificate that is a folder stops the command.
  ASSERT_EQ(::unlink(TLSDir("public.crt").c_str()), 0);
  ASSERT_EQ(::mkdir(TLSDir("public.crt").c_str(), 0755), 0);
  RunResult folder = RunQuarn(ServerArgs(), Env());
  EXPECT_EQ(folder.status, 1);
  EXPECT_THAT(folder.err, HasSubstr("Error: failed to read TLS private key " + TLSDir("private.key") +
                                    " and certificate " + TLSDir("public.crt") + ": "));
}

}  // namespace
}  // namespace quarn::cli::testing

namespace quarn::cli::testing {
namespace {

TEST_F(ServerTest, ConfigurationFile) {
  // Without certificates in the file and without a home directory there
  // is nothing to serve with.
  WriteFile(data_.Path("plain.yml"), "version: v1\n");
  RunOptions no_home = Env();
  no_home.env["HOME"] = std::nullopt;
  RunResult no_tls = RunQuarn({"server", "--config", data_.Path("plain.yml"), "--address", Addr(), "--host",
                               Addr(), data_.Path("node")},
                              no_home);
  EXPECT_EQ(no_tls.status, 1);
  EXPECT_THAT(no_tls.err, HasSubstr("Error: no TLS configuration provided\n"));

  WriteFile(data_.Path("keyonly.yml"), "version: v1\ntls:\n  certs:\n    - key: /some/private.key\n");
  RunResult key_only = RunQuarn({"server", "--config", data_.Path("keyonly.yml"), data_.Path("node")}, Env());
  EXPECT_EQ(key_only.status, 1);
  EXPECT_THAT(key_only.err, HasSubstr("Error: no certificate file specified for private key /some/private.key\n"));

  WriteFile(data_.Path("bad.yml"), "version: v2\n");
  RunResult bad = RunQuarn({"server", "--config", data_.Path("bad.yml"), data_.Path("node")}, Env());
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error: failed to read configuration file: invalid server config version 'v2'\n"));

  // The file's quorum and administrator; the certificates of the home.
  const std::string admin = "h1:" + std::string(42, 'A') + "E";
  WriteFile(data_.Path("server.yml"), "version: v1\nadmin:\n  identity: " + admin + "\nmin_write_quorum: 2\n");
  Child child({"server", "--config", data_.Path("server.yml"), "--address", Addr(), "--host", Addr(),
               data_.Path("node")},
              Env());
  const bool up = child.WaitFor("=> Server is up and running...\n\n");
  child.Signal(SIGINT);
  RunResult r = child.Wait();
  ASSERT_TRUE(up) << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\nAdmin          " + admin + "\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("No redundancy enforced")));
}

}  // namespace
}  // namespace quarn::cli::testing

namespace quarn::cli::testing {
namespace {

TEST_F(ServerTest, AddressInUse) {
  Child first(ServerArgs(), Env());
  ASSERT_TRUE(first.WaitFor("=> Server is up and running...\n\n"));
  RunResult second =
      RunQuarn({"server", "--address", Addr(), "--host", Addr(), data_.Path("other")}, Env());
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("Error: "));
  EXPECT_THAT(second.out, Not(HasSubstr("Goodbye")));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait().status, 0);
}

}  // namespace
}  // namespace quarn::cli::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::cli::testing {
namespace {

// The certificate that the server at `port` presents to a TLS 1.3 client
// offering only the signature schemes `sigalgs`; without one, null and in
// `why` what went wrong.
mtls::X509Ptr ServedCertificate(int port, const char* sigalgs, std::string* why) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set1_sigalgs_list(ctx, sigalgs);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  mtls::X509Ptr cert;
  *why = "no connection";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      cert.reset(SSL_get1_peer_certificate(ssl));
      *why = "no certificate";
    } else {
      *why = "handshake failed";
      ERR_clear_error();
    }
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return cert;
}

// The key type of that certificate, or what went wrong.
std::string ServedKeyType(int port, const char* sigalgs) {
  std::string why;
  mtls::X509Ptr cert = ServedCertificate(port, sigalgs, &why);
  return cert != nullptr ? EVP_PKEY_get0_type_name(X509_get0_pubkey(cert.get())) : why;
}

TEST_F(ServerTest, CertificateByClientSignatureSchemes) {
  ASSERT_EQ(::mkdir(TLSDir().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(TLSDir("certs").c_str(), 0755), 0);
  WritePair(TLSDir("certs/a"), "ML-DSA-44", Duration::Hours(24 * 30));
  WritePair(TLSDir("certs/b"), "ED25519", Duration::Hours(24 * 30));
  Child child(ServerArgs(), Env());
  ASSERT_TRUE(child.WaitFor("=> Server is up and running...\n\n"));
  EXPECT_EQ(ServedKeyType(port_, "mldsa44:ed25519"), "ML-DSA-44");
  EXPECT_EQ(ServedKeyType(port_, "ed25519"), "ED25519");
  // A client that can verify neither still gets the first; the handshake
  // then fails on its side.
  EXPECT_EQ(ServedKeyType(port_, "ecdsa_secp256r1_sha256"), "handshake failed");
  child.Signal(SIGINT);
  RunResult r = child.Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.err, Not(HasSubstr("no TLS certificates found")));
}

}  // namespace
}  // namespace quarn::cli::testing

namespace quarn::cli::testing {
namespace {

// Servers started together on a new home: one makes the self-signed pair,
// the others wait for it and serve the same certificate. Each round races
// them again on a fresh home.
TEST_F(ServerTest, ServersStartedTogetherShareOneNewPair) {
  constexpr int kRounds = 3;
  constexpr int kServers = 3;
  for (int round = 0; round < kRounds; ++round) {
    TempDir home, data;
    RunOptions env = Env();
    env.env["HOME"] = home.path();
    std::vector<int> ports;
    std::vector<std::unique_ptr<Child>> servers;
    while (ports.size() < kServers) {
      const int p = FreePort();
      if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    for (int i = 0; i < kServers; ++i) {
      const std::string addr = "127.0.0.1:" + std::to_string(ports[i]);
      servers.push_back(std::make_unique<Child>(
          std::vector<std::string>{"server", "--address", addr, "--host", addr, data.Path(std::to_string(i))},
          env));
    }
    std::vector<bool> up;
    for (auto& s : servers) up.push_back(s->WaitFor("=> Server is up and running...\n\n"));

    Result<mtls::TLSCertificate> pair =
        mtls::ReadCertificate(home.Path(".quarn/public.crt"), home.Path(".quarn/private.key"));
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    for (int i = 0; i < kServers; ++i) {
      if (!up[i]) continue;
      std::string why;
      mtls::X509Ptr served = ServedCertificate(ports[i], "mldsa44", &why);
      ASSERT_NE(served, nullptr) << why;
      EXPECT_EQ(X509_cmp(served.get(), pair->leaf()), 0) << "server " << i;
    }

    int made = 0;
    for (int i = 0; i < kServers; ++i) {
      servers[i]->Signal(SIGINT);
      RunResult r = servers[i]->Wait();
      EXPECT_TRUE(up[i]) << "round " << round << " server " << i << ": " << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.err.find("no TLS certificates found") != std::string::npos) ++made;
    }
    EXPECT_EQ(made, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace quarn::cli::testing
