#include "mtls/certificate_file.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/testing/scratch.h"

namespace quarn::mtls {
namespace {

class CertificateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string Path(const std::string& name) const { return dir_.Path(name); }
  void Write(const std::string& name, const std::string& text) const { test_support::WriteFile(Path(name), text); }
  // The encrypted key file `key` reads only with `password`: without one
  // it asks for it, and a wrong one fails.
  void ExpectPassword(const std::string& cert, const std::string& key, const std::string& password) const {
    Result<TLSCertificate> no_pw = ReadCertificate(Path(cert), Path(key));
    ASSERT_FALSE(no_pw.ok());
    EXPECT_EQ(no_pw.error().message(), "mtls: private key is encrypted: password required");
    EXPECT_FALSE(ReadCertificate(Path(cert), Path(key), "wrong").ok());
    Result<TLSCertificate> right = ReadCertificate(Path(cert), Path(key), password);
    EXPECT_TRUE(right.ok()) << right.error().message();
  }
  static std::string Read(const std::string& path) { return test_support::ReadFile(path); }

  // A fresh certificate and key written with WriteCertificate; returns the
  // texts of both files.
  std::pair<std::string, std::string> Fresh(const std::string& cn) {
    CertificateTemplate t;
    t.subject = {{"CN", cn}};
    t.not_before = Time::Now();
    t.not_after = t.not_before.Add(Duration::Hours(24));
    t.dns_names = {"localhost"};
    t.key_usage = kKeyUsageDigitalSignature;
    t.ext_key_usage = {ExtKeyUsage::kServerAuth};
    Error err = WriteCertificate(Path(cn + ".crt"), Path(cn + ".key"), &t);
    EXPECT_FALSE(err) << err.message();
    return {Read(Path(cn + ".crt")), Read(Path(cn + ".key"))};
  }

  test_support::TempDir dir_;
};

std::string PEMOf(EVP_PKEY* key, bool traditional, const char* cipher = nullptr, const char* password = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  const EVP_CIPHER* c = cipher != nullptr ? EVP_get_cipherbyname(cipher) : nullptr;
  int len = password != nullptr ? static_cast<int>(std::strlen(password)) : 0;
  auto* pw = reinterpret_cast<unsigned char*>(const_cast<char*>(password));
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, c, pw, len, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, c, pw, len, nullptr, nullptr);
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TEST_F(CertificateFileTest, WriteThenRead) {
  auto [cert_pem, key_pem] = Fresh("server");
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(Path("server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path("server.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);  // at most 0640, less under a umask

  Result<TLSCertificate> cert = ReadCertificate(Path("server.crt"), Path("server.key"));
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  ASSERT_NE(cert->leaf(), nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(cert->private_key(), "ML-DSA-44"));
  EXPECT_FALSE(Stat(Path("server.crt"), Path("server.key")));
}

// The key file holds the seed-only PKCS #8 form: 22 bytes of structure
// and the 32-byte seed, which other ML-DSA readers take.
TEST_F(CertificateFileTest, MLDSAKeyFileIsSeedOnly) {
  auto [cert_pem, key_pem] = Fresh("seed");
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  ASSERT_EQ(PEM_read_bio(bio, &name, &header, &der, &len), 1);
  BIO_free(bio);
  EXPECT_STREQ(name, "PRIVATE KEY");
  ASSERT_EQ(len, 54);
  const unsigned char oid_and_seed_tag[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                                            0x04, 0x03, 0x11, 0x04, 0x22, 0x80, 0x20};
  EXPECT_EQ(std::memcmp(der + 7, oid_and_seed_tag, sizeof oid_and_seed_tag), 0);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);

  // The seed gives back the same key: the certificate still pairs with it,
  // and the key keeps its text form.
  Result<TLSCertificate> cert = ReadCertificate(Path("seed.crt"), Path("seed.key"));
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  Result<PrivateKey> key = NewPrivateKey(cert->private_key());
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->MarshalText().ok());

  // Other keys keep OpenSSL's own PKCS #8 form.
  EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  Result<SecretBuffer> ec_pem = MarshalPKCS8PrivateKeyPEM(ec.get());
  ASSERT_TRUE(ec_pem.ok());
  BIO* ec_bio = BIO_new_mem_buf(ec_pem->data(), static_cast<int>(ec_pem->size()));
  EVP_PKEY* back = PEM_read_bio_PrivateKey(ec_bio, nullptr, nullptr, nullptr);
  BIO_free(ec_bio);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(back, ec.get()), 1);
  EVP_PKEY_free(back);

  // A common reader outside OpenSSL takes the key file, when present.
  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") == 0) {
    const std::string cmd =
        "python3 -c 'import sys; from cryptography.hazmat.primitives.serialization import load_pem_private_key; "
        "load_pem_private_key(open(sys.argv[1], \"rb\").read(), None)' '" + Path("seed.key") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
}

TEST_F(CertificateFileTest, SerialNumbersDiffer) {
  CertificateTemplate t;
  t.subject = {{"CN", "x"}};
  t.not_before = Time::Now();
  t.not_after = t.not_before.Add(Duration::Hours(1));
  ASSERT_FALSE(WriteCertificate(Path("a.crt"), Path("a.key"), &t));
  std::vector<uint8_t> first = t.serial_number;
  ASSERT_FALSE(WriteCertificate(Path("b.crt"), Path("b.key"), &t));
  EXPECT_EQ(first.size(), 16u);
  EXPECT_NE(first, t.serial_number);
  Result<TLSCertificate> b = ReadCertificate(Path("b.crt"), Path("b.key"));
  ASSERT_TRUE(b.ok());
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(b->leaf()), nullptr);
  BIGNUM* want = BN_bin2bn(t.serial_number.data(), 16, nullptr);
  EXPECT_EQ(BN_cmp(bn, want), 0);
  BN_free(bn);
  BN_free(want);
}

TEST_F(CertificateFileTest, KeyFileIsPrivateEvenWhenItExisted) {
  Write("k.key", "old");
  ASSERT_EQ(::chmod(Path("k.key").c_str(), 0644), 0);
  // A symbolic link in the key's place is replaced, not followed.
  Write("target", "untouched");
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("l.key").c_str()), 0);
  CertificateTemplate t;
  t.not_before = Time::Now();
  t.not_after = t.not_before.Add(Duration::Hours(1));
  ASSERT_FALSE(WriteCertificate(Path("k.crt"), Path("k.key"), &t));
  ASSERT_FALSE(WriteCertificate(Path("l.crt"), Path("l.key"), &t));
  struct stat st;
  ASSERT_EQ(::stat(Path("k.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(Path("l.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(Path("target")), "untouched");
}

TEST_F(CertificateFileTest, CertificateFileRules) {
  auto [cert_pem, key_pem] = Fresh("c");
  auto [other_cert, other_key] = Fresh("d");
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    std::string want;  // "" when it reads
  } cases[] = {
      {"blank lines around", "\n\n" + cert_pem + "\n\n\n", key_pem, ""},
      {"text before", "a comment\n" + cert_pem, key_pem, ""},
      {"chain of two", cert_pem + other_cert, key_pem, ""},
      {"text after", cert_pem + "trailing", key_pem, "mtls: certificate: no PEM-encoded certificate found"},
      {"empty", "  \n", key_pem, "mtls: certificate: no PEM-encoded certificate found"},
      {"no block", "just text", key_pem, "mtls: certificate: no PEM-encoded certificate found"},
      {"key in cert file", cert_pem + key_pem, key_pem, "mtls: certificate: certificate contains PEM block 'PRIVATE KEY'"},
      {"cert before key", cert_pem, cert_pem + key_pem, ""},
      {"only certs", cert_pem, cert_pem + other_cert, "mtls: invalid private key: no PEM-encoded private key found"},
      {"empty key", cert_pem, "\n", "mtls: invalid private key: no PEM-encoded private key found"},
  };
  for (const Case& c : cases) {
    Write("case.crt", c.cert);
    Write("case.key", c.key);
    Result<TLSCertificate> got = ReadCertificate(Path("case.crt"), Path("case.key"));
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
  // A key that belongs to another certificate.
  Write("case.crt", cert_pem);
  Write("case.key", other_key);
  EXPECT_FALSE(ReadCertificate(Path("case.crt"), Path("case.key")).ok());

  // Certificates are parsed only once the key file has been read: a broken
  // key file is reported before an unparsable certificate.
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  Write("case.crt", garbage);
  Write("case.key", "");
  Result<TLSCertificate> got = ReadCertificate(Path("case.crt"), Path("case.key"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "mtls: invalid private key: no PEM-encoded private key found");
  Write("case.key", key_pem);
  got = ReadCertificate(Path("case.crt"), Path("case.key"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().find("mtls:"), std::string::npos) << got.error().message();
}

TEST_F(CertificateFileTest, KeyBlockTypes) {
  EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Result<PrivateKey> key = NewPrivateKey(ec.get());
  ASSERT_TRUE(key.ok());
  Result<TLSCertificate> made = GenerateCertificate(*key);
  ASSERT_TRUE(made.ok());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, made->leaf());
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  Write("ec.crt", std::string(p, static_cast<size_t>(n)));
  BIO_free(bio);

  const std::string sec1 = PEMOf(ec.get(), true);
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  Write("ec.key", sec1);
  Result<TLSCertificate> got = ReadCertificate(Path("ec.crt"), Path("ec.key"));
  ASSERT_TRUE(got.ok()) << got.error().message();

  // Legacy encryption with a DEK-Info header.
  const std::string encrypted = PEMOf(ec.get(), true, "AES-256-CBC", "secret");
  ASSERT_NE(encrypted.find("DEK-Info"), std::string::npos);
  Write("enc.key", encrypted);
  ASSERT_NO_FATAL_FAILURE(ExpectPassword("ec.crt", "enc.key", "secret"));

  // A block with its DEK-Info header but no Proc-Type line decrypts by the
  // DEK-Info header alone.
  std::string no_proc_type = encrypted;
  const size_t proc = no_proc_type.find("Proc-Type: 4,ENCRYPTED\n");
  ASSERT_NE(proc, std::string::npos);
  no_proc_type.erase(proc, std::strlen("Proc-Type: 4,ENCRYPTED\n"));
  Write("dek-only.key", no_proc_type);
  ASSERT_NO_FATAL_FAILURE(ExpectPassword("ec.crt", "dek-only.key", "secret"));

  // Only a header named DEK-Info marks an encrypted block, not the word in
  // another header's value.
  const std::string begin = "-----BEGIN EC PRIVATE KEY-----\n";
  std::string commented = sec1;
  commented.insert(begin.size(), "Comment: no DEK-Info here\n\n");
  Write("commented.key", commented);
  Result<TLSCertificate> plain = ReadCertificate(Path("ec.crt"), Path("commented.key"));
  EXPECT_TRUE(plain.ok()) << plain.error().message();

  // A public key block is no private key.
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, ec.get());
  n = BIO_get_mem_data(pub, &p);
  Write("pub.key", std::string(p, static_cast<size_t>(n)));
  BIO_free(pub);
  Result<TLSCertificate> refused = ReadCertificate(Path("ec.crt"), Path("pub.key"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "mtls: invalid private key: private key contains PEM block 'PUBLIC KEY'");
}

TEST_F(CertificateFileTest, CertPoolFromFileAndDirectory) {
  auto [a, ak] = Fresh("ca-a");
  auto [b, bk] = Fresh("ca-b");
  ASSERT_EQ(::mkdir(Path("cas").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("cas/sub").c_str(), 0755), 0);
  Write("cas/a.pem", a);
  Write("cas/b.pem", b);
  Write("cas/sub/ignored", "not a certificate");
  Result<CertPool> pool = ReadCertPool(Path("cas"));
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  EXPECT_EQ(pool->added(), 2u);

  Result<CertPool> single = ReadCertPool(Path("ca-a.crt"));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->added(), 1u);
  EXPECT_TRUE(ReadCertPool("").ok());

  Write("cas/empty.pem", "");
  Result<CertPool> bad = ReadCertPool(Path("cas"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "mtls: failed to add CA certificate '" + Path("cas/empty.pem") + "'");
  EXPECT_FALSE(ReadCertPool(Path("missing")).ok());
}

TEST_F(CertificateFileTest, StatErrors) {
  auto [c, k] = Fresh("s");
  ASSERT_EQ(::mkdir(Path("adir").c_str(), 0755), 0);
  EXPECT_EQ(Stat(Path("adir"), Path("s.key")).message(), "stat " + Path("adir") + ": certificate file is a directory");
  EXPECT_EQ(Stat(Path("s.crt"), Path("adir")).message(), "stat " + Path("adir") + ": private key file is a directory");
  Error missing = Stat(Path("nope.crt"), Path("s.key"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(FindErrno(missing), ENOENT);
}

}  // namespace
}  // namespace quarn::mtls
