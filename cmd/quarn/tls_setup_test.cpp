// The per-user folder's collection into a configuration and the backends'
// TLS defaults, in this process.
#include "cmd/quarn/tls_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cmd/quarn/run_test_util.h"
#include "config/config.h"
#include "hsm/dsm.h"
#include "hsm/quarn.h"
#include "hsm/soft.h"
#include "hsm/vault.h"
#include "mtls/certificate_file.h"

namespace quarn::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Writes a real pair, valid for one hour from now. The mkdir result is ignored because some
// callers have already made the folder. A failed ASSERT leaves only this helper, not the test that
// called it.
void Pair(const std::string& dir) {
  ::mkdir(dir.c_str(), 0755);
  mtls::CertificateTemplate t;
  t.not_before = Time::Now();
  t.not_after = t.not_before.Add(Duration::Hours(1));
  ASSERT_FALSE(mtls::WriteCertificate(dir + "/public.crt", dir + "/private.key", &t));
}

// Covers the collection order, the skipping of an incomplete pair and the precedence of
// authorities that are already named.
TEST(TLSSetupTest, ConfigureTLSCollectsInOrder) {
  testing::TempDir home;
  const std::string dir = home.Path(".quarn");
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/CAs").c_str(), 0755);
  ::mkdir((dir + "/certs").c_str(), 0755);
  Pair(dir + "/certs");
  // "b" is made before "a", so the expected order below can't come from the order of creation.
  Pair(dir + "/certs/b");
  Pair(dir + "/certs/a");
  ::mkdir((dir + "/certs/c").c_str(), 0755);  // only a certificate
  // The content is never parsed: without a private.key beside it, IsPair already turns the folder
  // down.
  testing::WriteFile(dir + "/certs/c/public.crt", "x");
  Pair(dir);

  config::TLSConfig tls;
  configureTLS(dir, &tls);
  EXPECT_THAT(tls.certificates,
              ElementsAre(Field(&config::Certificate::certificate, dir + "/certs/public.crt"),
                          Field(&config::Certificate::certificate, dir + "/certs/a/public.crt"),
                          Field(&config::Certificate::certificate, dir + "/certs/b/public.crt"),
                          Field(&config::Certificate::certificate, dir + "/public.crt")));
  EXPECT_EQ(tls.certificates[0].private_key, dir + "/certs/private.key");
  EXPECT_EQ(tls.root_cas, dir + "/CAs");

  // Authorities the section names already are kept.
  config::TLSConfig named;
  // A non-empty root_cas makes configureTLS pass want_cas as false, so the existing "CAs" folder
  // isn't even looked at.
  named.root_cas = "/etc/quarn/ca.pem";
  configureTLS(dir, &named);
  EXPECT_EQ(named.root_cas, "/etc/quarn/ca.pem");
}

// No "certs" folder is made here, since its presence would make initializeTLS return before it
// looks for a pair.
TEST(TLSSetupTest, InitializeTLSMakesOnePairOnce) {
  testing::TempDir home;
  const std::string dir = home.Path(".quarn");
  mtls::CertificateTemplate t;
  t.not_before = Time::Now();
  t.not_after = t.not_before.Add(Duration::Hours(1));
  initializeTLS(dir, &t);
  const std::string first = testing::ReadFile(dir + "/public.crt");
  ASSERT_FALSE(first.empty());
  // The pair is complete now, so this call returns at the first Stat, and the unchanged bytes
  // prove that nothing was rewritten.
  initializeTLS(dir, &t);
  EXPECT_EQ(testing::ReadFile(dir + "/public.crt"), first);

  // A certificate without its key is replaced by a new pair.
  ASSERT_EQ(::unlink((dir + "/private.key").c_str()), 0);
  // The missing key makes Stat report ENOENT for the pair, so both files are written anew,
  // including the certificate that was still there.
  initializeTLS(dir, &t);
  EXPECT_NE(testing::ReadFile(dir + "/public.crt"), first);
  EXPECT_FALSE(mtls::Stat(dir + "/public.crt", dir + "/private.key"));
  // Stat only looks at the files, whereas this loads them, so a leftover half that can't be used
  // would show up here.
  EXPECT_TRUE(mtls::ReadCertificate(dir + "/public.crt", dir + "/private.key").ok());

  // So is a key without its certificate.
  const std::string second = testing::ReadFile(dir + "/private.key");
  ASSERT_EQ(::unlink((dir + "/public.crt").c_str()), 0);
  initializeTLS(dir, &t);
  EXPECT_NE(testing::ReadFile(dir + "/private.key"), second);
  EXPECT_TRUE(mtls::ReadCertificate(dir + "/public.crt", dir + "/private.key").ok());
}

// Each backend starts from a different state, to show that configureHSM fills gaps without
// replacing what is set.
TEST(TLSSetupTest, ConfigureHSMDefaults) {
  Result<mtls::CertPool> pool = mtls::ReadCertPool("");
  ASSERT_TRUE(pool.ok());
  // `own` takes this store over below; the raw pointer serves only for the comparison at the end
  // and must not be freed here.
  X509_STORE* own_roots = X509_STORE_new();

  auto vault = std::make_shared<hsm::HashicorpVault>();  // no TLS yet
  auto dsm = std::make_shared<hsm::FortanixDSM>();       // TLS without roots
  dsm->TLS.emplace();
  // Differs from the TLS 1.2 default on purpose, so that an overwritten setting would be noticed.
  dsm->TLS->min_version = TLS1_3_VERSION;
  dsm->TLS->next_protos = {"http/1.1"};
  auto own = std::make_shared<hsm::FortanixDSM>();  // TLS with roots of its own
  own->TLS.emplace();
  own->TLS->roots.reset(own_roots, hsm::X509StoreDeleter());
  auto quarn = std::make_shared<hsm::Quarn>();
  auto soft = std::make_shared<hsm::Key>();
  configureHSM(pool->store(), {vault, dsm, own, quarn, soft});

  ASSERT_TRUE(vault->TLS.has_value());
  EXPECT_EQ(vault->TLS->min_version, TLS1_2_VERSION);
  EXPECT_THAT(vault->TLS->next_protos, ElementsAre("h2", "http/1.1"));
  // Comparing pointers shows that the pool is shared with the backend, not copied.
  EXPECT_EQ(vault->TLS->roots.get(), pool->store());
  EXPECT_EQ(dsm->TLS->min_version, TLS1_3_VERSION);
  EXPECT_THAT(dsm->TLS->next_protos, ElementsAre("http/1.1"));
  EXPECT_EQ(dsm->TLS->roots.get(), pool->store());
  // Roots that were set beforehand win over the pool.
  EXPECT_EQ(own->TLS->roots.get(), own_roots);
  ASSERT_TRUE(quarn->TLS.has_value());
  EXPECT_EQ(quarn->TLS->min_version, http::TlsVersion::kTLS13);
  EXPECT_THAT(quarn->TLS->alpn, ElementsAre("h2", "http/1.1"));
}

}  // namespace
}  // namespace quarn::cli
