#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cmd/quarn/run_test_util.h"
#include "internal/base/base64.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string PEM(EVP_PKEY* key, bool pkcs8) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (pkcs8) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertPEM(const mtls::PrivateKey& key) {
  Result<mtls::TLSCertificate> cert = mtls::GenerateCertificate(key);
  EXPECT_TRUE(cert.ok());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert->leaf());
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TEST(IdentityTest, ArgumentChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"identity", "--config", "/nonexistent.yml", "k1:x"}, "too many arguments"},
      {{"identity", "--config", "c.yml", "--key", "k"}, "cannot use '--key' and '--config' flag at the same time"},
      {{"identity", "--config", "c.yml", "--cert", "c"}, "cannot use '--cert' and '--config' flag at the same time"},
      {{"identity", "--key", "k"}, "no certificate file provided"},
      {{"identity", "--cert", "c"}, "no private key file provided"},
      {{"identity", "a", "b"}, "too many arguments"},
      {{"identity", "--no-pqc", "a"}, "'--no-pqc' only applies when the command generates a new key"},
      {{"identity", "--no-pqc", "--config", "c.yml"}, "'--no-pqc' only applies when the command generates a new key"},
  };
  for (const Case& c : cases) {
    RunResult r = RunQuarn(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(IdentityTest, NewKeyAndItsIdentity) {
  RunResult bare = RunQuarn({"identity"});
  ASSERT_EQ(bare.status, 0);
  EXPECT_THAT(bare.out, StartsWith("k4:"));
  EXPECT_EQ(bare.out.find('\n'), std::string::npos);
  Result<mtls::PrivateKey> key = mtls::ParsePrivateKey(bare.out);
  ASSERT_TRUE(key.ok()) << key.error().message();
  RunResult id = RunQuarn({"identity", bare.out});
  EXPECT_EQ(id.status, 0);
  EXPECT_EQ(id.out, key->identity().String());

  // JSON: the key and its identity, in that order; the identity given back
  // is the identity printed with it.
  RunResult json = RunQuarn({"identity", "--json"});
  ASSERT_EQ(json.status, 0);
  ASSERT_THAT(json.out, StartsWith("{\"key\":\"k4:"));
  nlohmann::json j = nlohmann::json::parse(json.out);
  RunResult again = RunQuarn({"identity", "--json", j["key"].get<std::string>()});
  EXPECT_EQ(again.out, "{\"identity\":\"" + j["identity"].get<std::string>() + "\"}\n");

  // On a console JSON is indented by two blanks.
  RunResult term_json = RunQuarn({"identity", "--json"}, {.terminal = true});
  EXPECT_THAT(term_json.out, StartsWith("{\n  \"key\": \"k4:"));
  EXPECT_THAT(term_json.out, HasSubstr("\",\n  \"identity\": \"h1:"));

  RunResult ecdsa = RunQuarn({"identity", "--no-pqc"});
  EXPECT_THAT(ecdsa.out, StartsWith("k2:"));

  // On a console: the prose, with the way to compute the identity again.
  RunResult term = RunQuarn({"identity"}, {.terminal = true});
  EXPECT_THAT(term.out, StartsWith("Your API key:\n\n   \x1b[1mk4:"));
  EXPECT_THAT(term.out, HasSubstr("\n\nThis is the only time it is shown. Keep it secret and secure!\n\n"
                                  "Your API key's identity:\n\n   \x1b[1mh1:"));
  EXPECT_THAT(term.out, HasSubstr("This identity can be re-computed again via:\n\n  $ quarn identity k4:"));
}

TEST(IdentityTest, SoftwareHSMKey) {
  const std::string hsm_key = "hsm:aes256:" + base64::EncodeStd(std::string(32, '\x07'));
  RunResult first = RunQuarn({"identity", hsm_key});
  RunResult second = RunQuarn({"identity", hsm_key});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, second.out);
  EXPECT_THAT(first.out, StartsWith("Your API key for this HSM key:\n\n   k4:"));
  EXPECT_THAT(first.out, HasSubstr("\nThe identity is not a secret and can be shared securely.\n"
                                   "Peers need your identity in order to verify your API key.\n"));

  // A file of that name does not matter: the key wins.
  TempDir dir;
  WriteFile(dir.Path(hsm_key), "not PEM");
  RunResult in_dir = RunQuarn({"identity", hsm_key}, {.dir = dir.path()});
  EXPECT_EQ(in_dir.out, first.out);

  RunResult json = RunQuarn({"identity", "--json", hsm_key});
  nlohmann::json j = nlohmann::json::parse(json.out);
  EXPECT_THAT(first.out, HasSubstr(j["key"].get<std::string>()));
  EXPECT_THAT(first.out, HasSubstr(j["identity"].get<std::string>()));
}

TEST(IdentityTest, PEMFiles) {
  TempDir dir;
  Result<mtls::PrivateKey> key = mtls::GenerateKey();
  ASSERT_TRUE(key.ok());
  const std::string id = key->identity().String();
  const std::string cert = CertPEM(*key);
  const std::string pub = PEM(key->evp(), false);

  // A public-key block before the certificate is skipped.
  WriteFile(dir.Path("cert.pem"), "\n\n" + pub + cert);
  RunResult c = RunQuarn({"identity", dir.Path("cert.pem")});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, id);

  WriteFile(dir.Path("pub.pem"), pub);
  RunResult p = RunQuarn({"identity", dir.Path("pub.pem")});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "Error: '" + dir.Path("pub.pem") + "' contains no valid PEM certificate or private key\n");

  // PKCS #8 keys become API keys: ML-DSA, and ECDSA with the full scalar
  // width (66 bytes for P-521).
  Result<SecretBuffer> mldsa_pem = mtls::MarshalPKCS8PrivateKeyPEM(key->evp());
  ASSERT_TRUE(mldsa_pem.ok());
  WriteFile(dir.Path("mldsa.key"), std::string(reinterpret_cast<const char*>(mldsa_pem->data()), mldsa_pem->size()));
  RunResult m = RunQuarn({"identity", dir.Path("mldsa.key")});
  EXPECT_EQ(m.status, 0) << m.err;
  Result<SecretBuffer> want = key->MarshalText();
  EXPECT_EQ(m.out, std::string(reinterpret_cast<const char*>(want->data()), want->size()));

  EvpPkeyPtr p521(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  WriteFile(dir.Path("p521.key"), PEM(p521.get(), true));
  RunResult e = RunQuarn({"identity", "--json", dir.Path("p521.key")});
  ASSERT_EQ(e.status, 0) << e.err;
  nlohmann::json j = nlohmann::json::parse(e.out);
  const std::string text = j["key"].get<std::string>();
  ASSERT_THAT(text, StartsWith("k2:"));
  EXPECT_EQ(text.size(), 3u + 88u);  // 66 bytes in unpadded Base64
  Result<mtls::PrivateKey> back = mtls::ParsePrivateKey(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(j["identity"].get<std::string>(), back->identity().String());

  EvpPkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  WriteFile(dir.Path("rsa.key"), PEM(rsa.get(), true));
  RunResult r = RunQuarn({"identity", dir.Path("rsa.key")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: '" + dir.Path("rsa.key") + "' contains unsupported private key\n");

  // On a console the private key's prose names the file.
  RunResult term = RunQuarn({"identity", dir.Path("mldsa.key")}, {.terminal = true});
  EXPECT_THAT(term.out, HasSubstr("It corresponds to the private key in: " + dir.Path("mldsa.key") +
                                  ".\nKeep it secret and secure!\n\n"));
  RunResult term_cert = RunQuarn({"identity", dir.Path("cert.pem")}, {.terminal = true});
  EXPECT_THAT(term_cert.out, StartsWith("Identity:\n\n   \x1b[1m" + id));
}

TEST(IdentityTest, MistypedKeysAreNotEchoed) {
  const std::string secret_part = "4MxrO0Ju2zd8vSl5mZx3wcDmQM3cuXUjzb5QcT";
  for (const std::string& arg : {"k4:" + secret_part, "hsm:aes256:" + secret_part, "k1:" + secret_part}) {
    RunResult r = RunQuarn({"identity", arg});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_THAT(r.err, StartsWith("Error: "));
    EXPECT_THAT(r.err, Not(HasSubstr(secret_part.substr(0, 10)))) << r.err;
  }
}

TEST(IdentityTest, CertificateMode) {
  TempDir dir;
  // An existing key file with a wide mode still ends up private.
  WriteFile(dir.Path("client.key"), "old");
  ASSERT_EQ(::chmod(dir.Path("client.key").c_str(), 0644), 0);
  RunResult r = RunQuarn({"identity", "--key", dir.Path("client.key"), "--cert", dir.Path("client.crt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Your certificate's identity:\n\n   "));
  EXPECT_THAT(r.out, HasSubstr("Your certificate: " + dir.Path("client.crt") + "\nYour private key: " +
                               dir.Path("client.key") + "\n"));
  EXPECT_THAT(r.out, HasSubstr("  $ quarn identity " + dir.Path("client.crt") + "\n"));
  struct stat st;
  ASSERT_EQ(::stat(dir.Path("client.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The seed-only PKCS #8 form: 54 bytes of DER in a 128-byte PEM file.
  EXPECT_EQ(ReadFile(dir.Path("client.key")).size(), 128u);

  // The certificate: self-signed, client authentication, named after the
  // identity, which the identity command computes from it.
  const std::string pem = ReadFile(dir.Path("client.crt"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  RunResult id = RunQuarn({"identity", dir.Path("client.crt")});
  char cn[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), "quarn-identity: " + id.out);
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_EQ(X509_check_ca(cert), 0);
  X509_free(cert);
  RunResult key_id = RunQuarn({"identity", dir.Path("client.key")});
  RunResult key_id2 = RunQuarn({"identity", key_id.out});
  EXPECT_EQ(key_id2.out, id.out);

  // A given API key is converted; JSON names it.
  Result<mtls::PrivateKey> key = mtls::GenerateKey();
  Result<SecretBuffer> text = key->MarshalText();
  const std::string api_key(reinterpret_cast<const char*>(text->data()), text->size());
  RunResult conv =
      RunQuarn({"identity", "--json", "--key", dir.Path("k2.key"), "--cert", dir.Path("k2.crt"), api_key});
  EXPECT_EQ(conv.out, "{\"key\":\"" + api_key + "\",\"identity\":\"" + key->identity().String() + "\"}\n");

  RunResult pqc = RunQuarn({"identity", "--no-pqc", "--json", "--key", dir.Path("e.key"), "--cert", dir.Path("e.crt")});
  EXPECT_THAT(pqc.out, StartsWith("{\"key\":\"k2:"));

  // A certificate that cannot be written takes the key file with it.
  RunResult fail =
      RunQuarn({"identity", "--key", dir.Path("gone.key"), "--cert", dir.Path("no-such-dir/x.crt")});
  EXPECT_EQ(fail.status, 1);
  EXPECT_THAT(fail.err, StartsWith("Error: failed to create certificate: "));
  EXPECT_NE(::access(dir.Path("gone.key").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace quarn::cli::testing

namespace quarn::cli::testing {
namespace {

TEST(IdentityTest, ConfigurationMode) {
  TempDir dir;
  WriteFile(dir.Path("c.yml"), "version: v1\n");
  RunOptions no_key = {.env = {{"HOME", dir.path()}}};
  RunResult json = RunQuarn({"identity", "--json", "--config", dir.Path("c.yml")}, no_key);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{}\n");
  RunResult prose = RunQuarn({"identity", "--config", dir.Path("c.yml")}, no_key);
  EXPECT_EQ(prose.out,
            "The identity is not a secret and can be shared securely.\n"
            "Peers need your identity in order to verify your API key.\n");

  // The software key of the environment derives the same key as given
  // directly.
  const std::string hsm_key = "hsm:aes256:" + base64::EncodeStd(std::string(32, '\x2a'));
  RunOptions with_key = {.env = {{"HOME", dir.path()}, {"ZORVA_KMS_HSM_KEY", hsm_key}}};
  RunResult listed = RunQuarn({"identity", "--json", "--config", dir.Path("c.yml")}, with_key);
  ASSERT_EQ(listed.status, 0) << listed.err;
  RunResult direct = RunQuarn({"identity", "--json", hsm_key});
  EXPECT_EQ(listed.out, "{\"hsm:zorva:soft\":" + direct.out.substr(0, direct.out.size() - 1) + "}\n");
  RunResult listed_prose = RunQuarn({"identity", "--config", dir.Path("c.yml")}, with_key);
  EXPECT_THAT(listed_prose.out, StartsWith("Your API key for HSM hsm:zorva:soft:\n\n   k4:"));

  RunResult missing = RunQuarn({"identity", "--config", dir.Path("none.yml")}, no_key);
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, StartsWith("Error: "));
}

}  // namespace
}  // namespace quarn::cli::testing
