/*
 * Feeds small YAML documents to the configuration reader and checks the resulting settings, the
 * exact error texts and the log records left behind. The fixture keeps each test independent by
 * clearing the key variable and attaching a capturing handler to the process-wide logger; tests
 * that want a software key set the variable themselves before they read. Error tests are tables: a
 * helper turns each read into a string, which is compared with the wanted message. Captured
 * records pile up over a whole test, so expected warning counts include those of earlier reads in
 * the same test.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

#include "config/version.h"
#include "hsm/ciphertrust.h"
#include "hsm/dsm.h"
#include "hsm/keycontrol.h"
#include "hsm/quarn.h"
#include "hsm/soft.h"
#include "hsm/vault.h"
#include "internal/base/format.h"
#include "internal/log/logger.h"
#include "internal/log/test_util.h"
#include "mtls/private_key.h"

namespace quarn::config {
namespace {

// Captures the process logger's records for one test and clears the HSM
// key variable around it.
class ConfigTest : public ::testing::Test {
 protected:
  // Clears the variable first, because a key inherited from the shell would append a software
  // backend to every configuration read and break the tests that expect an empty or exact list.
  ConfigTest() : capture_(std::make_shared<log::testing::CaptureHandler>()) {
    ::unsetenv(std::string(kEnvHSMKey).c_str());
    log::Default().Add(capture_);
  }
  // Takes the handler off the logger again, which outlives the fixture; left there, it would go on
  // collecting records from later tests. Clearing the variable here undoes any setenv made in the
  // test body, even one that an ASSERT ended early.
  ~ConfigTest() override {
    log::Default().Remove(capture_);
    ::unsetenv(std::string(kEnvHSMKey).c_str());
  }

  // Returns the warning messages in the order they were logged since the test began. Nothing
  // resets the capture between reads, so a test that reads twice sees the warnings of both.
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto& r : capture_->records()) {
      if (r.level == log::kLevelWarn) out.push_back(r.message);
    }
    return out;
  }
  // Joins the message texts of all captured records, whatever their level, so that one substring
  // search shows whether a secret got into a message.
  std::string AllLogged() {
    std::string out;
    for (const auto& r : capture_->records()) out += r.message + "\n";
    return out;
  }

  // Shared with the logger while the test runs; the same pointer is used to add and to remove the
  // handler.
  std::shared_ptr<log::testing::CaptureHandler> capture_;
};

// Returns the text form of a freshly generated private key, as a configuration file would hold it.
// Two calls give different keys, so a test that compares or searches for the key must keep the
// returned string. The length is passed along with the bytes, so no terminator is relied on.
std::string NewAPIKey() {
  auto k = mtls::GenerateKey();
  EXPECT_TRUE(k.ok());
  auto text = k->MarshalText();
  EXPECT_TRUE(text.ok());
  return std::string(reinterpret_cast<const char*>(text->data()), text->size());
}

// Returns a new software key in the text form that the environment variable takes.
std::string NewSoftKey() {
  auto k = hsm::GenerateKey();
  EXPECT_TRUE(k.ok());
  return k->String();
}

// Reduces a read to one comparable string. A document that is accepted gives "<ok>", so a case
// that should have failed shows up as a plain mismatch, and error() is not called on a success.
std::string ErrorOf(std::string_view doc) {
  Result<Config> c = Read(doc);
  return c.ok() ? std::string("<ok>") : c.error().message();
}

// A document and the error reading it gives; an empty `want` stands for a
// syntax error in the reader's words, which name the line.
struct DocCase {
  std::string doc;
  std::string want;
};

// Runs through the whole table even after a mismatch, since EXPECT does not stop, and prints the
// document that failed. With an empty `want` only the "yaml: line " prefix is checked, so an
// accepted document ("<ok>") or an error worded by the config layer still fails the case.
void ExpectErrors(std::initializer_list<DocCase> cases) {
  for (const DocCase& c : cases) {
    const std::string got = ErrorOf(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("yaml: line ")) << c.doc << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.doc;
    }
  }
}

TEST_F(ConfigTest, VersionAndFormat) {
  ExpectErrors({
      {"", "config: invalid config format"},
      {"---\n", "config: invalid config format"},
      {"version: v1\n---\nversion: v1\n", "config: invalid config format"},
      {"address: 0.0.0.0:7373\n", "config file contains no version"},
      {"version: v2\n", "invalid server config version 'v2'"},
      {"version:\n", "invalid server config version ''"},
      {"version:\n  - v1\n  - v2\n", "config: invalid version at line '2'"},
      {"version: {a: b}\n", "config: invalid version at line '1'"},
      {"address: x\nadmin:\n  identity: \"\"\nfoo: version\n", "config: invalid version at line '4'"},
      // The first node whose text is "version" decides, value or key.
      {"address: version\nversion: v1\n", "invalid server config version 'version'"},
      {"version: v1\nversion: v1\n", "yaml: line 2: mapping key \"version\" already defined at line 1"},
      {"version: v1\n  bad: [\n", ""},  // a syntax error, in the reader's words
      {"- version\n- v1\n", ""},         // the top level is no mapping
  });
}

TEST_F(ConfigTest, OnlyVersionGivesAnEmptyConfig) {
  auto c = Read("version: v1\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->addr, "");
  EXPECT_TRUE(c->admin.IsZero());
  EXPECT_EQ(c->heartbeat, Duration());
  EXPECT_EQ(c->min_write_quorum, 0);
  EXPECT_FALSE(c->tls);
  EXPECT_TRUE(c->hsms.empty());

  // With the variable set, the software key alone.
  const std::string key = NewSoftKey();
  ::setenv(std::string(kEnvHSMKey).c_str(), key.c_str(), 1);
  // The variable is looked up on every read, not once per process, so the same document now gives
  // a different result.
  c = Read("version: v1\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(c->hsms.size(), 1u);
  EXPECT_EQ(c->hsms[0]->Name(), "hsm:zorva:soft");
  // The cast is unchecked and relies on the software key being the only entry. Getting the same
  // text back shows that the key was parsed without loss.
  EXPECT_EQ(static_cast<hsm::Key&>(*c->hsms[0]).String(), key);

  // Set but empty, or malformed: an error naming the variable.
  ::setenv(std::string(kEnvHSMKey).c_str(), "", 1);
  // Unset and empty differ: unset means no software key, as in the first read above, while an
  // empty value is parsed and refused.
  EXPECT_EQ(ErrorOf("version: v1\n"),
            "config: invalid HSM key in ZORVA_KMS_HSM_KEY: hsm: invalid key: missing 'hsm:' prefix");
  ::setenv(std::string(kEnvHSMKey).c_str(), "hsm:aes256:AAAA", 1);
  // This value has the right prefix, so it gets past the check that stopped the empty one and
  // fails on its length instead.
  EXPECT_EQ(ErrorOf("version: v1\n"), "config: invalid HSM key in ZORVA_KMS_HSM_KEY: hsm: invalid key length");
}

TEST_F(ConfigTest, TopLevelSettings) {
  auto admin_key = mtls::GenerateKey();
  ASSERT_TRUE(admin_key.ok());
  const std::string admin = admin_key->identity().String();
  auto c = Read("version: v1\naddress: 127.0.0.1:7000\nadmin:\n  identity: " + admin +
                "\nheartbeat: 1s\nmin_write_quorum: 2\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->addr, "127.0.0.1:7000");
  EXPECT_EQ(c->admin, admin_key->identity());
  EXPECT_EQ(c->heartbeat, Duration::Seconds(1));
  EXPECT_EQ(c->min_write_quorum, 2);

  // 1m30.5s is 60000 ms plus 30500 ms, so 90500 ms, which covers mixed units and a fraction. An
  // `identity` key without a value is accepted too.
  c = Read("version: v1\nheartbeat: 1m30.5s\nadmin:\n  identity:\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->heartbeat, Duration::Milliseconds(90500));

  // A quorum of -1 is a proper integer, so it decodes and is then refused by a range check with
  // its own message. The quoted "2" and 1.5 already fail in decoding, with a line number. A
  // heartbeat needs a known unit, so 500 is refused both as a number and as a string.
  ExpectErrors({
      {"version: v1\nmin_write_quorum: -1\n", "config: min_write_quorum must not be negative"},
      {"version: v1\nmin_write_quorum: \"2\"\n", ""},
      {"version: v1\nmin_write_quorum: 1.5\n", ""},
      {"version: v1\nheartbeat: 500\n", ""},
      {"version: v1\nheartbeat: \"500\"\n", ""},
      {"version: v1\nheartbeat: 5x\n", ""},
      {"version: v1\nadmin:\n  identity: h2:abc\n", "invalid admin identity: mtls: invalid identity"},
      {"version: v1\naddress: [a, b]\n", ""},
      {"version: v1\nadmin: text\n", ""},
  });
}

// The reported name is the full path to the key: mapping names joined by dots and list positions
// in brackets from zero, as in tls.certs[0].crt. Under `pkcs11` the first level holds names chosen
// by the operator, so `a` passes and only `modul` below it is refused. An empty value does not
// excuse an unknown key. A repeated key names both lines, the second one first.
TEST_F(ConfigTest, UnknownAndRepeatedKeysAtAnyDepth) {
  ExpectErrors({
      {"version: v1\nadress: x\n", "yaml: line 2: unknown field \"adress\""},
      {"version: v1\nadmin:\n  identiti: x\n", "yaml: line 3: unknown field \"admin.identiti\""},
      {"version: v1\ntls:\n  certs:\n    - key: k\n      crt: c\n", "yaml: line 5: unknown field \"tls.certs[0].crt\""},
      {"version: v1\nhsm:\n  hashicorp:\n    vault:\n      transit:\n        kee: x\n",
       "yaml: line 6: unknown field \"hsm.hashicorp.vault.transit.kee\""},
      {"version: v1\nhsm:\n  hashicorp:\n    valt: {}\n", "yaml: line 4: unknown field \"hsm.hashicorp.valt\""},
      {"version: v1\nhsm:\n  gemalto: {}\n", "yaml: line 3: unknown field \"hsm.gemalto\""},
      {"version: v1\nhsm:\n  pkcs11:\n    a:\n      modul: x\n", "yaml: line 5: unknown field \"hsm.pkcs11.a.modul\""},
      {"version: v1\naddress: a\naddress: b\n", "yaml: line 3: mapping key \"address\" already defined at line 2"},
      {"version: v1\nhsm:\n  fortanix:\n    dsm:\n      key: a\n      key: b\n",
       "yaml: line 6: mapping key \"hsm.fortanix.dsm.key\" already defined at line 5"},
  });
}

TEST_F(ConfigTest, TLSSectionAndDeprecations) {
  auto c = Read(
      "version: v1\n"
      "tls:\n"
      "  internal:\n"
      "    key: old.key\n"
      "  certs:\n"
      "    - key: a.key\n"
      "      cert: a.crt\n"
      "    - key: b.key\n"
      "      cert: b.crt\n"
      "      password: hunter2\n"
      "  ca: /etc/ca\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->tls);
  EXPECT_EQ(c->tls->root_cas, "/etc/ca");
  // Two entries, not three: the key under `internal` is accepted by the format but does not become
  // a certificate.
  ASSERT_EQ(c->tls->certificates.size(), 2u);
  EXPECT_EQ(c->tls->certificates[0].private_key, "a.key");
  EXPECT_EQ(c->tls->certificates[0].certificate, "a.crt");
  EXPECT_EQ(c->tls->certificates[1].password, "hunter2");
  // The order is part of the check: the password warning comes first although `internal` stands
  // earlier in the document. That warning identifies the entry by its key file, never by the
  // password.
  EXPECT_EQ(Warnings(), (std::vector<std::string>{
                            "password encrypted private keys are deprecated. Consider using a plain private key "
                            "for b.key",
                            "the config field 'tls.internal.key' is deprecated and is no longer honored"}));
  EXPECT_EQ(AllLogged().find("hunter2"), std::string::npos);
}

// The document lists the backends in a different order from the one expected, so a reader that
// followed the file would fail. The empty `pkcs11` section is there to show that it adds no
// backend.
TEST_F(ConfigTest, BackendsInTheirFixedOrder) {
  const std::string api_key = NewAPIKey();
  const std::string soft = NewSoftKey();
  ::setenv(std::string(kEnvHSMKey).c_str(), soft.c_str(), 1);
  const std::string doc =
      "version: v1\n"
      "hsm:\n"
      "  thales:\n"
      "    ciphertrust_manager:\n"
      "      server: [ctm1.example, ctm2.example]\n"
      "      key: k-ctm\n"
      "      username: ctm-user\n"
      "      password: ctm-secret\n"
      "      domain: root\n"
      "      client_id: cid\n"
      "      tls:\n"
      "        cert: ctm.crt\n"
      "        key: ctm.key\n"
      "  fortanix:\n"
      "    dsm:\n"
      "      server: https://dsm.example\n"
      "      key: k-dsm\n"
      "      api_key: dsm-secret\n"
      "  pkcs11: {}\n"
      "  entrust:\n"
      "    keycontrol:\n"
      "      server: https://kc.example\n"
      "      vault: v-1\n"
      "      key: k-kc\n"
      "      username: kc-user\n"
      "      password: kc-secret\n"
      "  openssf:\n"
      "    openbao:\n"
      "      server: https://bao.example\n"
      "      transit:\n"
      "        key: k-bao\n"
      "  hashicorp:\n"
      "    vault:\n"
      "      server: https://vault.example\n"
      "      tls:\n"
      "        cert: v.crt\n"
      "        key: v.key\n"
      "      transit:\n"
      "        namespace: tns\n"
      "        path: tp\n"
      "        key: tk\n"
      "      approle:\n"
      "        namespace: ans\n"
      "        path: ap\n"
      "        id: aid\n"
      "        secret: approle-secret\n"
      "      kubernetes:\n"
      "        namespace: kns\n"
      "        path: kp\n"
      "        role: kr\n"
      "        jwt: k8s-secret\n"
      "  zorva:\n"
      "    quarn:\n"
      "      server: https://other.example:7373\n"
      "      enclave: e\n"
      "      key: k-quarn\n"
      "      auth:\n"
      "        key: " +
      api_key + "\n";
  auto c = Read(doc);
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::vector<std::string> names;
  for (const auto& h : c->hsms) names.push_back(h->Name());
  // The casts below pick entries by index and are unchecked, so a change to this order must be
  // carried over to each of them.
  EXPECT_EQ(names, (std::vector<std::string>{"hsm:zorva:quarn", "hsm:hashicorp:vault", "hsm:openssf:openbao",
                                             "hsm:entrust:keycontrol", "hsm:fortanix:dsm", "hsm:thales:ciphertrust",
                                             "hsm:zorva:soft"}));

  const auto& q = static_cast<const hsm::Quarn&>(*c->hsms[0]);
  // A single string for `server` becomes a list of one; the list form is covered by the last
  // backend below.
  EXPECT_EQ(q.Endpoints, std::vector<std::string>{"https://other.example:7373"});
  EXPECT_EQ(q.Enclave, "e");
  EXPECT_EQ(q.Key, "k-quarn");
  // The configured text is parsed separately and the two keys are compared through their
  // identities.
  auto want_key = mtls::ParsePrivateKey(api_key);
  ASSERT_TRUE(want_key.ok());
  EXPECT_EQ(q.APIKey.identity(), want_key->identity());

  const auto& v = static_cast<const hsm::HashicorpVault&>(*c->hsms[1]);
  EXPECT_EQ(v.Endpoint, "https://vault.example");
  EXPECT_EQ(v.TransitNamespace, "tns");
  EXPECT_EQ(v.TransitPath, "tp");
  EXPECT_EQ(v.TransitKey, "tk");
  EXPECT_EQ(v.AppRoleNamespace, "ans");
  EXPECT_EQ(v.AppRolePath, "ap");
  EXPECT_EQ(v.AppRoleID, "aid");
  EXPECT_EQ(v.AppRoleSecret, "approle-secret");
  EXPECT_EQ(v.KubernetesNamespace, "kns");
  EXPECT_EQ(v.KubernetesPath, "kp");
  EXPECT_EQ(v.KubernetesRole, "kr");
  EXPECT_EQ(v.KubernetesJWT, "k8s-secret");
  EXPECT_EQ(v.TLSClientCertificate, "v.crt");
  EXPECT_EQ(v.TLSClientKey, "v.key");
  // Reading only records the client certificate and key paths; no TLS configuration is built from
  // them at this stage.
  EXPECT_FALSE(v.TLS);

  const auto& bao = static_cast<const hsm::OpenBao&>(*c->hsms[2]);
  EXPECT_EQ(bao.Endpoint, "https://bao.example");
  EXPECT_EQ(bao.TransitKey, "k-bao");
  // This section has no `approle`, and its fields stay empty instead of picking up values from the
  // backend before it.
  EXPECT_EQ(bao.AppRoleID, "");

  const auto& kc = static_cast<const hsm::EntrustKeyControl&>(*c->hsms[3]);
  EXPECT_EQ(kc.Endpoint, "https://kc.example");
  EXPECT_EQ(kc.VaultID, "v-1");
  EXPECT_EQ(kc.KeyName, "k-kc");
  EXPECT_EQ(kc.Username, "kc-user");
  EXPECT_EQ(kc.Password, "kc-secret");

  const auto& dsm = static_cast<const hsm::FortanixDSM&>(*c->hsms[4]);
  EXPECT_EQ(dsm.Endpoints, std::vector<std::string>{"https://dsm.example"});
  EXPECT_EQ(dsm.KeyName, "k-dsm");
  EXPECT_EQ(dsm.APIKey, "dsm-secret");

  const auto& ctm = static_cast<const hsm::ThalesCipherTrustManager&>(*c->hsms[5]);
  EXPECT_EQ(ctm.Endpoints, (std::vector<std::string>{"ctm1.example", "ctm2.example"}));
  EXPECT_EQ(ctm.KeyName, "k-ctm");
  EXPECT_EQ(ctm.Username, "ctm-user");
  EXPECT_EQ(ctm.Password, "ctm-secret");
  EXPECT_EQ(ctm.Domain, "root");
  EXPECT_EQ(ctm.ClientID, "cid");
  EXPECT_EQ(ctm.TLSClientCertificate, "ctm.crt");
  EXPECT_EQ(ctm.TLSClientKey, "ctm.key");

  // Nothing of it reached the log.
  const std::string logged = AllLogged();
  // Covers the credentials from the file as well as the software key, which came from the
  // environment.
  for (const std::string& secret : {std::string("ctm-secret"), std::string("dsm-secret"), std::string("kc-secret"),
                                    std::string("approle-secret"), std::string("k8s-secret"), api_key, soft}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

// The first four cases each leave out one setting. An absent `auth` counts as missing credentials,
// while an empty key string is present and therefore fails as an invalid private key. A `password`
// under a backend's `tls` is refused by the config layer, not as an unknown YAML field, and that
// happens before the missing server is noticed. A negative slot already fails in decoding, so it
// yields a line number instead of the platform message.
TEST_F(ConfigTest, BackendSectionErrors) {
  const std::string api_key = NewAPIKey();
  auto quarn = [&](const std::string& body) { return "version: v1\nhsm:\n  zorva:\n    quarn:\n" + body; };
  ExpectErrors({
      {quarn("      enclave: e\n      key: k\n      auth:\n        key: " + api_key + "\n"),
       "config: missing Quarn server endpoints"},
      {quarn("      server: s\n      key: k\n      auth:\n        key: " + api_key + "\n"),
       "config: missing Quarn enclave"},
      {quarn("      server: s\n      enclave: e\n      auth:\n        key: " + api_key + "\n"),
       "config: missing Quarn key"},
      {quarn("      server: s\n      enclave: e\n      key: k\n"), "config: missing Quarn authentication credentials"},
      {quarn("      server: s\n      enclave: e\n      key: k\n      auth:\n        key: \"\"\n"),
       "config: invalid private key for Quarn: mtls: invalid private key"},
      {quarn("      server:\n        a: b\n"), "unexpected YAML type: 4"},
      {"version: v1\nhsm:\n  hashicorp:\n    vault:\n      tls:\n        password: p\n",
       "config: unknown field 'password' in Hashicorp Vault TLS configuration"},
      {"version: v1\nhsm:\n  openssf:\n    openbao:\n      tls:\n        password: p\n",
       "config: unknown field 'password' in OpenSSF OpenBao TLS configuration"},
      {"version: v1\nhsm:\n  thales:\n    ciphertrust_manager:\n      tls:\n        password: p\n",
       "config: unknown field 'password' in Thales CipherTrust Manager TLS configuration"},
      {"version: v1\nhsm:\n  pkcs11:\n    token1:\n      module: /lib/p11.so\n      slot: 0\n      pin: '1234'\n",
       "config: PKCS#11 HSMs are not supported on this platform: requires linux amd64/arm64"},
      {"version: v1\nhsm:\n  pkcs11:\n    token1:\n      slot: -1\n", ""},
  });

  // Sections without their inner mapping add nothing.
  auto c = Read("version: v1\nhsm:\n  hashicorp:\n  fortanix: {}\n  zorva:\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  // A section with no value at all and one with an empty mapping are treated alike.
  EXPECT_TRUE(c->hsms.empty());
}

TEST_F(ConfigTest, DeprecatedQuarnSection) {
  const std::string api_key = NewAPIKey();
  // The same settings twice, differing only in indentation: six spaces for the place under `zorva:
  // quarn:`, four for the deprecated one directly under `hsm`.
  const std::string section = "      server: [a.example, b.example]\n      enclave: e\n      key: k\n"
                              "      auth:\n        key: " + api_key + "\n";
  const std::string alias = "    server: [a.example, b.example]\n    enclave: e\n    key: k\n"
                            "    auth:\n      key: " + api_key + "\n";
  auto c = Read("version: v1\nhsm:\n  quarn:\n" + alias);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(c->hsms.size(), 1u);
  const auto& q = static_cast<const hsm::Quarn&>(*c->hsms[0]);
  EXPECT_EQ(q.Endpoints, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(Warnings(), std::vector<std::string>{
                            "The 'quarn:' configuration section is deprecated and will be removed. Use 'zorva: quarn:'"});

  // With both, the deprecated one is ignored, even when it is broken.
  c = Read("version: v1\nhsm:\n  quarn:\n    enclave: other\n  zorva:\n    quarn:\n" + section);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(c->hsms.size(), 1u);
  // The ignored section sets only an enclave and would fail on its own for want of a server. The
  // successful read shows that it is not validated, and the value "e" shows which section was
  // used.
  EXPECT_EQ(static_cast<const hsm::Quarn&>(*c->hsms[0]).Enclave, "e");
  // One warning from the first read plus two from the second.
  EXPECT_EQ(Warnings().size(), 3u);
  EXPECT_EQ(Warnings().back(),
            "Both 'quarn:' and 'zorva: quarn:' configuration sections are present. The deprecated 'quarn:' section "
            "is ignored");
}

TEST_F(ConfigTest, ReadFileWarnsAboutReadableFiles) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / Format("config_test_%d", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir / "config.yml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << "version: v1\naddress: :7373\n";

  ::chmod(path.c_str(), 0600);
  auto c = ReadFile(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->addr, ":7373");
  EXPECT_TRUE(Warnings().empty());

  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(ReadFile(path).ok());
  // Exactly one: the read with mode 0600 added nothing, and the group read bit in 0640 adds this
  // one. The read itself still succeeds.
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_NE(Warnings()[0].find("can be read by its group"), std::string::npos) << Warnings()[0];

  ::chmod(path.c_str(), 0604);
  ASSERT_TRUE(ReadFile(path).ok());
  // Mode 0604 drops the group bit and sets the one for others; the newest warning is examined
  // because the group warning is still in the capture.
  EXPECT_NE(Warnings().back().find("can be read by others"), std::string::npos) << Warnings().back();

  Result<Config> missing = ReadFile((dir / "missing.yml").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos)
      << missing.error().message();
  // On POSIX systems a directory can often be opened for reading and fails only at the read
  // itself, so both steps have to report their errors.
  EXPECT_FALSE(ReadFile(dir.string()).ok());  // a directory cannot be read
  std::filesystem::remove_all(dir);
}

TEST_F(ConfigTest, HostileTextsEndInSyntaxErrors) {
  // Each of these made yaml-cpp, which read the file before, allocate until
  // the machine ran out of memory.
  for (const char* doc : {",", ",a veo\n", "version: v1\n---\n,\n", "&x ,\n", "# c\n,\n", "&a:,"}) {
    // Only a refusal is asked for here; the wording is left open.
    EXPECT_NE(ErrorOf(doc), "<ok>") << doc;
  }
  // The byte 0xff cannot occur anywhere in UTF-8, so the text is refused on the line that holds
  // it.
  EXPECT_EQ(ErrorOf("version: v1\n,a \xff*a]\n"), "yaml: line 2: invalid leading UTF-8 octet");
  // An alias inside the node it names would make the tree a cycle.
  EXPECT_EQ(ErrorOf("version: v1\nhsm: &a {x: *a}\n"), "yaml: line 2: anchor 'a' value contains itself");
  // 0xc3 opens a two-byte sequence, but a newline follows where a continuation byte is needed.
  EXPECT_EQ(ErrorOf("version: v1\naddress: \xc3\n"), "yaml: line 2: invalid trailing UTF-8 octet");
  // The counterpart: 0xc3 0xa9 is a complete sequence, so text beyond ASCII is accepted when it is
  // well formed.
  EXPECT_EQ(ErrorOf("version: v1\naddress: \"caf\xc3\xa9:7373\"\n"), "<ok>");
}

}  // namespace
}  // namespace quarn::config
