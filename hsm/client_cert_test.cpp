#include "hsm/client_cert.h"

#include <gtest/gtest.h>

#include "hsm/fake_servers.h"
#include "internal/testing/scratch.h"

namespace quarn::hsm {
namespace {

using testing::CertPEM;
using testing::KeyPEM;

class ClientCertTest : public ::testing::Test {
 protected:
  ClientCertTest() : leaf_(pki_.Issue({"client"}, true)) {}
  std::string Write(const std::string& name, const std::string& text) {
    test_support::WriteFile(dir_.Path(name), text);
    return dir_.Path(name);
  }
  static std::string Subject(X509* x) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof(buf));
    return buf;
  }

  testing::TestPKI pki_, other_;
  std::shared_ptr<const ClientCertificate> leaf_;
  test_support::TempDir dir_;
};

TEST_F(ClientCertTest, ChainOrder) {
  const std::string leaf = CertPEM(leaf_->leaf()), ca = CertPEM(pki_.ca()), unrelated = CertPEM(other_.ca());
  const std::string key = Write("key.pem", KeyPEM(leaf_->key.get()));
  struct Case {
    std::string name, pem;
    std::vector<X509*> want;
  } cases[] = {
      {"in order", leaf + ca, {leaf_->leaf(), pki_.ca()}},
      {"CA first", ca + leaf, {leaf_->leaf(), pki_.ca()}},
      {"unrelated in between", leaf + unrelated + ca, {leaf_->leaf(), other_.ca(), pki_.ca()}},
      {"leaf alone", leaf, {leaf_->leaf()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<const ClientCertificate>> got = loadClientCert(Write("c.pem", c.pem), key, "OpenBao");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ((*got)->chain.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(X509_cmp((*got)->chain[i].get(), c.want[i]), 0) << i;
    EXPECT_NE((*got)->key, nullptr);
  }
}

TEST_F(ClientCertTest, IssuedBy) {
  EXPECT_TRUE(issuedBy(leaf_->leaf(), pki_.ca()));
  EXPECT_TRUE(issuedBy(pki_.ca(), pki_.ca()));
  EXPECT_FALSE(issuedBy(leaf_->leaf(), other_.ca()));  // same name, other key
  EXPECT_FALSE(issuedBy(pki_.ca(), leaf_->leaf()));
  EXPECT_TRUE(isChain({leaf_->leaf(), pki_.ca()}));
  EXPECT_FALSE(isChain({pki_.ca(), leaf_->leaf()}));
  EXPECT_TRUE(isChain({leaf_->leaf()}));
  EXPECT_TRUE(isChain({leaf_->leaf(), nullptr}));  // unparsed: taken as in order
}

TEST_F(ClientCertTest, Errors) {
  const std::string cert = Write("c.pem", CertPEM(leaf_->leaf()));
  const std::string key = Write("k.pem", KeyPEM(leaf_->key.get()));
  const std::string other_key = Write("o.pem", KeyPEM(other_.ca_key()));
  EXPECT_EQ(loadClientCert("", "", "Hashicorp Vault").error().message(), "hsm: missing TLS certificate for Hashicorp Vault");
  EXPECT_EQ(loadClientCert(cert, "", "OpenBao").error().message(), "hsm: missing TLS private key for OpenBao");
  Error missing = loadClientCert(dir_.Path("none.pem"), key, "Thales CipherTrust Manager").error();
  EXPECT_EQ(missing.message().rfind("hsm: failed to load TLS client certificate for Thales CipherTrust Manager: ", 0), 0u)
      << missing.message();
  Error mismatch = loadClientCert(cert, other_key, "OpenBao").error();
  EXPECT_EQ(mismatch.message().rfind("hsm: failed to load TLS client certificate for OpenBao: ", 0), 0u)
      << mismatch.message();
  // A key file that holds the certificate first still works.
  EXPECT_TRUE(loadClientCert(cert, Write("ck.pem", CertPEM(leaf_->leaf()) + KeyPEM(leaf_->key.get())), "OpenBao").ok());
  // A certificate file with trailing junk is not repaired.
  EXPECT_FALSE(reorderClientCert(Write("j.pem", CertPEM(pki_.ca()) + CertPEM(leaf_->leaf()) + "junk"), key));
}

}  // namespace
}  // namespace quarn::hsm
