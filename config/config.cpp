/*
 * Turns the text of a YAML server configuration into a Config in two stages: Decode copies the
 * document into plain section structs and refuses unknown keys, then Build checks the values and
 * constructs the HSM backends. ReadFile loads the bytes and hands them to Read, which settles the
 * version before either stage runs. Credentials travel through the section structs as strings;
 * Build moves or parses them into the result, and WipeSecrets then clears what the structs still
 * hold, whether Build succeeded or not. A software key from the environment joins the list after
 * the configured backends.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "config/version.h"
#include "config/yaml.h"
#include "hsm/ciphertrust.h"
#include "hsm/dsm.h"
#include "hsm/keycontrol.h"
#include "hsm/quarn.h"
#include "hsm/remote.h"
#include "hsm/soft.h"
#include "hsm/vault.h"
#include "internal/base/format.h"
#include "internal/base/secret.h"
#include "internal/log/logger.h"
#include "mtls/private_key.h"

namespace quarn::config {
namespace {

using yaml_internal::DurationValue;
using yaml_internal::Integer;
using yaml_internal::Line;
using yaml_internal::Mapping;
using yaml_internal::Present;
using yaml_internal::StringSlice;
using yaml_internal::Text;
using yaml_internal::Unsigned;

// The file as decoded, before any value is checked: decoding refuses every
// key the format does not define before a value is looked at.
struct TLSFiles {
  // password is decoded wherever this struct is used but accepted for tls.certs alone; the backend
  // builders refuse it with a message that names the product.
  std::string key, cert, password;
};

struct QuarnSection {
  std::vector<std::string> server;
  std::string enclave, key;
  // Tells an absent auth section from an empty key: the first is reported as missing credentials,
  // the second goes to the key parser.
  bool has_auth = false;
  std::string auth_key;
};

// Serves both the vault and the openbao section, which have the same settings.
struct VaultSection {
  std::string server;
  TLSFiles tls;
  std::string transit_namespace, transit_path, transit_key;
  std::string approle_namespace, approle_path, approle_id, approle_secret;
  std::string kubernetes_namespace, kubernetes_path, kubernetes_role, kubernetes_jwt;
};

struct KeyControlSection {
  std::string server, vault, key, username, password;
};

struct DSMSection {
  std::vector<std::string> server;
  std::string key, api_key;
};

struct CipherTrustSection {
  std::vector<std::string> server;
  std::string key, username, password, domain, client_id;
  TLSFiles tls;
};

struct HSMSection {
  // True when a zorva section is present, even one without a quarn section inside. BuildHSMs uses
  // it to decide whether the deprecated section counts.
  bool has_zorva = false;
  std::optional<QuarnSection> zorva_quarn;
  std::optional<QuarnSection> quarn;  // deprecated alias
  std::optional<VaultSection> vault;
  std::optional<VaultSection> openbao;
  std::optional<KeyControlSection> keycontrol;
  // A count is enough: the entries are checked for their form and dropped, since BuildHSMs refuses
  // a configuration that has any.
  size_t pkcs11_entries = 0;
  std::optional<DSMSection> dsm;
  std::optional<CipherTrustSection> ciphertrust;
};

struct TLSSection {
  // Still decoded so that files with this key keep loading; it leads to a warning in Build and to
  // nothing else.
  std::string internal_key;
  std::vector<TLSFiles> certs;
  std::string ca;
};

struct File {
  std::string address;
  std::string admin_identity;
  Duration heartbeat;
  // Signed, so that a negative number gets through decoding and Build can refuse it with a message
  // of its own.
  int64_t min_write_quorum = 0;
  // An absent section stays empty here, and Build then leaves the matching part of the Config at
  // its default.
  std::optional<TLSSection> tls;
  std::optional<HSMSection> hsm;
};

// Decodes the texts of `keys` from a mapping into the given strings.
Error Texts(Mapping& m, std::initializer_list<std::pair<std::string_view, std::string*>> keys) {
  // Stops at the first value that is not a text; strings filled before it keep their values. An
  // empty string afterwards can mean an absent key, so required settings are checked later.
  for (auto [key, out] : keys) {
    QUARN_ASSIGN_OR_RETURN(*out, Text(m.Get(key), m.Child(key)));
  }
  return Error();
}

// Also called for an absent tls section, which leaves the three strings empty. path says where in
// the document the node lies.
Result<TLSFiles> DecodeTLSFiles(const yaml_internal::Node& n, const std::string& path) {
  TLSFiles f;
  QUARN_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(n, path));
  QUARN_RETURN_IF_ERROR(Texts(m, {{"key", &f.key}, {"cert", &f.cert}, {"password", &f.password}}));
  // Has to follow the lookups: it refuses the keys that nobody asked for, so calling it earlier
  // would refuse valid ones.
  QUARN_RETURN_IF_ERROR(m.Finish());
  return f;
}

// Checks form alone. A missing server, enclave or key passes here and is reported by NewQuarn.
Result<QuarnSection> DecodeQuarn(const yaml_internal::Node& n, const std::string& path) {
  QuarnSection s;
  QUARN_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(n, path));
  QUARN_ASSIGN_OR_RETURN(s.server, StringSlice(m.Get("server")));
  QUARN_RETURN_IF_ERROR(Texts(m, {{"enclave", &s.enclave}, {"key", &s.key}}));
  const yaml_internal::Node auth = m.Get("auth");
  if (Present(auth)) {
    // Recorded before the key is read, so an auth section without a key still counts as present.
    s.has_auth = true;
    QUARN_ASSIGN_OR_RETURN(Mapping a, Mapping::Of(auth, m.Child("auth")));
    QUARN_RETURN_IF_ERROR(Texts(a, {{"key", &s.auth_key}}));
    QUARN_RETURN_IF_ERROR(a.Finish());
  }
  QUARN_RETURN_IF_ERROR(m.Finish());
  return s;
}

Result<VaultSection> DecodeVault(const yaml_internal::Node& n, const std::string& path) {
  VaultSection s;
  QUARN_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(n, path));
  QUARN_RETURN_IF_ERROR(Texts(m, {{"server", &s.server}}));
  QUARN_ASSIGN_OR_RETURN(s.tls, DecodeTLSFiles(m.Get("tls"), m.Child("tls")));
  // An absent subsection leaves its four settings empty.
  auto sub = [&m](std::string_view key, std::initializer_list<std::pair<std::string_view, std::string*>> keys) -> Error {
    // Each subsection is a mapping with its own Finish, so a misspelt key inside approle is
    // refused just like one at the top of the section.
    QUARN_ASSIGN_OR_RETURN(Mapping x, Mapping::Of(m.Get(key), m.Child(key)));
    QUARN_RETURN_IF_ERROR(Texts(x, keys));
    return x.Finish();
  };
  QUARN_RETURN_IF_ERROR(sub("transit", {{"namespace", &s.transit_namespace},
                                        {"path", &s.transit_path},
                                        {"key", &s.transit_key}}));
  QUARN_RETURN_IF_ERROR(sub("approle", {{"namespace", &s.approle_namespace},
                                        {"path", &s.approle_path},
                                        {"id", &s.approle_id},
                                        {"secret", &s.approle_secret}}));
  QUARN_RETURN_IF_ERROR(sub("kubernetes", {{"namespace", &s.kubernetes_namespace},
                                           {"path", &s.kubernetes_path},
                                           {"role", &s.kubernetes_role},
                                           {"jwt", &s.kubernetes_jwt}}));
  // Checks the section's own keys; the subsections have already checked theirs.
  QUARN_RETURN_IF_ERROR(m.Finish());
  return s;
}

Result<KeyControlSection> DecodeKeyControl(const yaml_internal::Node& n, const std::string& path) {
  KeyControlSection s;
  QUARN_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(n, path));
  QUARN_RETURN_IF_ERROR(Texts(m, {{"server", &s.server},
                                  {"vault", &s.vault},
                                  {"key", &s.key},
                                  {"username", &s.username},
                                  {"password", &s.password}}));
  QUARN_RETURN_IF_ERROR(m.Finish());
  return s;
}

Result<DSMSection> DecodeDSM(const yaml_internal::Node& n, const std::string& path) {
  DSMSection s;
  QUARN_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(n, path));
  QUARN_ASSIGN_OR_RETURN(s.server, StringSlice(m.Get("server")));
  QUARN_RETURN_IF_ERROR(Texts(m, {{"key", &s.key}, {"api_key", &s.api_key}}));
  QUARN_RETURN_IF_ERROR(m.Finish());
  return s;
}

Result<CipherTrustSection> DecodeCipherTrust(const yaml_internal::Node& n, const std::string& path) {
  CipherTrustSection s;
  QUARN_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(n, path));
  QUARN_ASSIGN_OR_RETURN(s.server, StringSlice(m.Get("server")));
  QUARN_RETURN_IF_ERROR(Texts(m, {{"key", &s.key},
                                  {"username", &s.username},
                                  {"password", &s.password},
                                  {"domain", &s.domain},
                                  {"client_id", &s.client_id}}));
  QUARN_ASSIGN_OR_RETURN(s.tls, DecodeTLSFiles(m.Get("tls"), m.Child("tls")));
  QUARN_RETURN_IF_ERROR(m.Finish());
  return s;
}

// A backend kind's section: `outer` → `inner`, decoded by `decode` when the
// inner mapping is there.
template <typename S, typename Decode>
Error Section(Mapping& hsm, std::string_view outer, std::string_view inner, std::optional<S>* out, Decode decode) {
  // For hashicorp and vault, reads the vault mapping inside hashicorp. An absent inner mapping
  // leaves *out empty, and BuildHSMs then builds no such backend.
  const yaml_internal::Node o = hsm.Get(outer);
  QUARN_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(o, hsm.Child(outer)));
  const yaml_internal::Node i = m.Get(inner);
  if (Present(i)) {
    QUARN_ASSIGN_OR_RETURN(S s, decode(i, m.Child(inner)));
    *out = std::move(s);
  }
  // Runs even without the inner mapping, so an unknown name under the outer key is refused in that
  // case too.
  return m.Finish();
}

Result<HSMSection> DecodeHSM(const yaml_internal::Node& n) {
  HSMSection h;
  QUARN_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(n, "hsm"));
  // Noted separately because Section reports only whether the inner quarn mapping exists.
  h.has_zorva = Present(m.Get("zorva"));
  QUARN_RETURN_IF_ERROR(Section(m, "zorva", "quarn", &h.zorva_quarn, DecodeQuarn));
  QUARN_RETURN_IF_ERROR(Section(m, "hashicorp", "vault", &h.vault, DecodeVault));
  // Uses the Vault decoder, as the settings are the same; the two part again in BuildHSMs, which
  // picks the backend class.
  QUARN_RETURN_IF_ERROR(Section(m, "openssf", "openbao", &h.openbao, DecodeVault));
  QUARN_RETURN_IF_ERROR(Section(m, "entrust", "keycontrol", &h.keycontrol, DecodeKeyControl));
  {
    const yaml_internal::Node pn = m.Get("pkcs11");
    QUARN_ASSIGN_OR_RETURN(Mapping p, Mapping::Of(pn, "hsm.pkcs11"));
    if (pn.IsDefined() && pn.IsMap()) {
      // The entry names are chosen by the user, so they are taken from the document and not from a
      // fixed list.
      for (auto it = pn.begin(); it != pn.end(); ++it) {
        const std::string name = it->first.Scalar();
        // Looking the name up through p marks it as known; otherwise p.Finish below would refuse
        // it.
        QUARN_ASSIGN_OR_RETURN(Mapping e, Mapping::Of(p.Get(name), p.Child(name)));
        std::string module, token, pin, key;
        QUARN_RETURN_IF_ERROR(Texts(e, {{"module", &module}, {"token", &token}, {"pin", &pin}, {"key", &key}}));
        // Parsed for its check alone: a slot that is not an unsigned number is an error, while a
        // good one is not kept.
        QUARN_ASSIGN_OR_RETURN(uint64_t slot, Unsigned(e.Get("slot"), e.Child("slot")));
        (void)slot;
        QUARN_RETURN_IF_ERROR(e.Finish());
        // The pin is not stored in the section, so WipeSecrets does not reach it and it is cleared
        // here.
        hsm::Wipe(&pin);
        ++h.pkcs11_entries;
      }
    }
    QUARN_RETURN_IF_ERROR(p.Finish());
  }
  QUARN_RETURN_IF_ERROR(Section(m, "fortanix", "dsm", &h.dsm, DecodeDSM));
  QUARN_RETURN_IF_ERROR(Section(m, "thales", "ciphertrust_manager", &h.ciphertrust, DecodeCipherTrust));
  // Lies directly under hsm without an outer key, so it does not go through Section.
  const yaml_internal::Node deprecated = m.Get("quarn");
  if (Present(deprecated)) {
    QUARN_ASSIGN_OR_RETURN(QuarnSection s, DecodeQuarn(deprecated, "hsm.quarn"));
    h.quarn = std::move(s);
  }
  QUARN_RETURN_IF_ERROR(m.Finish());
  return h;
}

// Values are stored as written. Whether they make sense, such as the admin identity or the quorum,
// is left to Build.
Result<File> Decode(const yaml_internal::Node& doc) {
  File f;
  QUARN_ASSIGN_OR_RETURN(Mapping top, Mapping::Of(doc, ""));
  (void)top.Get("version");  // checked before decoding
  QUARN_RETURN_IF_ERROR(Texts(top, {{"address", &f.address}}));
  {
    QUARN_ASSIGN_OR_RETURN(Mapping admin, Mapping::Of(top.Get("admin"), "admin"));
    QUARN_RETURN_IF_ERROR(Texts(admin, {{"identity", &f.admin_identity}}));
    QUARN_RETURN_IF_ERROR(admin.Finish());
  }
  QUARN_ASSIGN_OR_RETURN(f.heartbeat, DurationValue(top.Get("heartbeat"), "heartbeat"));
  QUARN_ASSIGN_OR_RETURN(f.min_write_quorum, Integer(top.Get("min_write_quorum"), "min_write_quorum"));

  const yaml_internal::Node tls = top.Get("tls");
  if (Present(tls)) {
    TLSSection t;
    QUARN_ASSIGN_OR_RETURN(Mapping m, Mapping::Of(tls, "tls"));
    {
      QUARN_ASSIGN_OR_RETURN(Mapping internal, Mapping::Of(m.Get("internal"), "tls.internal"));
      QUARN_RETURN_IF_ERROR(Texts(internal, {{"key", &t.internal_key}}));
      QUARN_RETURN_IF_ERROR(internal.Finish());
    }
    const yaml_internal::Node certs = m.Get("certs");
    if (Present(certs)) {
      // A scalar or a mapping under tls.certs is refused with its line number; an absent or null
      // one means no certificates.
      if (!certs.IsSequence()) {
        return Errorf("yaml: line %d: cannot unmarshal into a sequence (tls.certs)", Line(certs));
      }
      // Counts along with the iterator for the path in error messages: the second entry is
      // tls.certs[1].
      int i = 0;
      for (auto it = certs.begin(); it != certs.end(); ++it, ++i) {
        QUARN_ASSIGN_OR_RETURN(TLSFiles c, DecodeTLSFiles(*it, Format("tls.certs[%d]", i)));
        t.certs.push_back(std::move(c));
      }
    }
    QUARN_RETURN_IF_ERROR(Texts(m, {{"ca", &t.ca}}));
    QUARN_RETURN_IF_ERROR(m.Finish());
    f.tls = std::move(t);
  }

  const yaml_internal::Node hsm_node = top.Get("hsm");
  if (Present(hsm_node)) {
    QUARN_ASSIGN_OR_RETURN(HSMSection h, DecodeHSM(hsm_node));
    f.hsm = std::move(h);
  }
  // Comes last, when all known top-level keys, version included, have been looked up.
  QUARN_RETURN_IF_ERROR(top.Finish());
  return f;
}

// Reports the first missing setting in the order server, enclave, key, auth. On success the
// strings have been moved out of s, so a section can be built once.
Result<std::shared_ptr<hsm::HSM>> NewQuarn(QuarnSection& s) {
  if (s.server.empty()) return Error::New("config: missing Quarn server endpoints");
  if (s.enclave.empty()) return Error::New("config: missing Quarn enclave");
  if (s.key.empty()) return Error::New("config: missing Quarn key");
  if (!s.has_auth) return Error::New("config: missing Quarn authentication credentials");
  Result<mtls::PrivateKey> key = mtls::ParsePrivateKey(s.auth_key);
  // Wiped before the result is looked at, so the text is cleared even when it was no valid key.
  hsm::Wipe(&s.auth_key);
  if (!key.ok()) return Errorf("config: invalid private key for Quarn: %v", key.error());
  auto q = std::make_shared<hsm::Quarn>();
  q->Endpoints = std::move(s.server);
  q->Enclave = std::move(s.enclave);
  q->Key = std::move(s.key);
  q->APIKey = std::move(*key);
  return std::shared_ptr<hsm::HSM>(std::move(q));
}

// Backend is HashicorpVault or OpenBao, which must offer the same field names. Unlike NewQuarn it
// does not check for missing settings; the one refusal here is a TLS password. The strings are
// moved out of s.
template <typename Backend>
Result<std::shared_ptr<hsm::HSM>> NewVault(VaultSection& s, std::string_view product) {
  if (!s.tls.password.empty()) {
    hsm::Wipe(&s.tls.password);
    return Errorf("config: unknown field 'password' in %s TLS configuration", product);
  }
  auto v = std::make_shared<Backend>();
  v->Endpoint = std::move(s.server);
  v->TransitNamespace = std::move(s.transit_namespace);
  v->TransitPath = std::move(s.transit_path);
  v->TransitKey = std::move(s.transit_key);
  v->AppRoleNamespace = std::move(s.approle_namespace);
  v->AppRolePath = std::move(s.approle_path);
  v->AppRoleID = std::move(s.approle_id);
  v->AppRoleSecret = std::move(s.approle_secret);
  v->KubernetesNamespace = std::move(s.kubernetes_namespace);
  v->KubernetesPath = std::move(s.kubernetes_path);
  v->KubernetesRole = std::move(s.kubernetes_role);
  v->KubernetesJWT = std::move(s.kubernetes_jwt);
  v->TLSClientCertificate = std::move(s.tls.cert);
  v->TLSClientKey = std::move(s.tls.key);
  return std::shared_ptr<hsm::HSM>(std::move(v));
}

// Appends in a fixed order, whatever the order in the file: Quarn, Vault, OpenBao, KeyControl,
// DSM, CipherTrust. An error returns at once and leaves the backends built so far in *out; Read
// then discards the whole Config.
Error BuildHSMs(HSMSection& h, std::vector<std::shared_ptr<hsm::HSM>>* out) {
  if (h.quarn) {
    log::Warn("The 'quarn:' configuration section is deprecated and will be removed. Use 'zorva: quarn:'");
    // Any zorva section wins, even one without quarn inside; the deprecated settings are then
    // dropped and not merged. With quarn alone they are moved over and built like the new form.
    if (h.has_zorva) {
      log::Warn("Both 'quarn:' and 'zorva: quarn:' configuration sections are present. The deprecated 'quarn:' "
                "section is ignored");
    } else {
      h.zorva_quarn = std::move(h.quarn);
    }
    h.quarn.reset();
  }
  if (h.zorva_quarn) {
    QUARN_ASSIGN_OR_RETURN(auto b, NewQuarn(*h.zorva_quarn));
    out->push_back(std::move(b));
  }
  if (h.vault) {
    QUARN_ASSIGN_OR_RETURN(auto b, NewVault<hsm::HashicorpVault>(*h.vault, "Hashicorp Vault"));
    out->push_back(std::move(b));
  }
  if (h.openbao) {
    QUARN_ASSIGN_OR_RETURN(auto b, NewVault<hsm::OpenBao>(*h.openbao, "OpenSSF OpenBao"));
    out->push_back(std::move(b));
  }
  if (h.keycontrol) {
    auto k = std::make_shared<hsm::EntrustKeyControl>();
    k->Endpoint = std::move(h.keycontrol->server);
    k->VaultID = std::move(h.keycontrol->vault);
    k->KeyName = std::move(h.keycontrol->key);
    k->Username = std::move(h.keycontrol->username);
    k->Password = std::move(h.keycontrol->password);
    out->push_back(std::move(k));
  }
  // An empty pkcs11 mapping has no entries and passes; a single entry makes the whole
  // configuration fail.
  if (h.pkcs11_entries > 0) {
    return Error::New("config: PKCS#11 HSMs are not supported on this platform: requires linux amd64/arm64");
  }
  if (h.dsm) {
    auto d = std::make_shared<hsm::FortanixDSM>();
    d->Endpoints = std::move(h.dsm->server);
    d->KeyName = std::move(h.dsm->key);
    d->APIKey = std::move(h.dsm->api_key);
    out->push_back(std::move(d));
  }
  if (h.ciphertrust) {
    CipherTrustSection& s = *h.ciphertrust;
    // Refused here and not while decoding, because TLSFiles is shared with tls.certs, where a
    // password is valid.
    if (!s.tls.password.empty()) {
      hsm::Wipe(&s.tls.password);
      return Error::New("config: unknown field 'password' in Thales CipherTrust Manager TLS configuration");
    }
    auto t = std::make_shared<hsm::ThalesCipherTrustManager>();
    t->Endpoints = std::move(s.server);
    t->KeyName = std::move(s.key);
    t->Username = std::move(s.username);
    t->Password = std::move(s.password);
    t->Domain = std::move(s.domain);
    t->ClientID = std::move(s.client_id);
    t->TLSClientCertificate = std::move(s.tls.cert);
    t->TLSClientKey = std::move(s.tls.key);
    out->push_back(std::move(t));
  }
  return Error();
}

// Wipes what a failed read leaves of the credentials.
void WipeSecrets(File& f) {
  if (f.tls) {
    for (TLSFiles& c : f.tls->certs) hsm::Wipe(&c.password);
  }
  if (!f.hsm) return;
  HSMSection& h = *f.hsm;
  // Both Quarn sections are covered, because a failure while building may leave either of them in
  // place.
  for (auto* q : {&h.zorva_quarn, &h.quarn}) {
    if (*q) hsm::Wipe(&(*q)->auth_key);
  }
  for (auto* v : {&h.vault, &h.openbao}) {
    if (*v) {
      hsm::Wipe(&(*v)->approle_secret);
      hsm::Wipe(&(*v)->kubernetes_jwt);
      hsm::Wipe(&(*v)->tls.password);
    }
  }
  if (h.keycontrol) hsm::Wipe(&h.keycontrol->password);
  if (h.dsm) hsm::Wipe(&h.dsm->api_key);
  if (h.ciphertrust) {
    hsm::Wipe(&h.ciphertrust->password);
    hsm::Wipe(&h.ciphertrust->tls.password);
  }
}

// Fills cfg step by step, so after an error it is only partly set and must not be used.
Error Build(File& f, Config* cfg) {
  if (f.min_write_quorum < 0) return Error::New("config: min_write_quorum must not be negative");
  cfg->addr = f.address;
  cfg->heartbeat = f.heartbeat;
  cfg->min_write_quorum = f.min_write_quorum;

  // Without an admin identity cfg->admin keeps its default; a text that is present has to parse.
  if (!f.admin_identity.empty()) {
    Result<mtls::Identity> id = mtls::ParseIdentity(f.admin_identity);
    if (!id.ok()) return Errorf("invalid admin identity: %v", id.error());
    cfg->admin = *id;
  }

  if (f.tls) {
    TLSConfig t;
    t.root_cas = f.tls->ca;
    for (TLSFiles& c : f.tls->certs) {
      if (!c.password.empty()) {
        // The message names the key setting and leaves the password out.
        log::Warnf("password encrypted private keys are deprecated. Consider using a plain private key for %s", c.key);
      }
      // The password is moved and so leaves the section; key and cert are copied.
      t.certificates.push_back({c.key, c.cert, std::move(c.password)});
    }
    if (!f.tls->internal_key.empty()) {
      log::Warn("the config field 'tls.internal.key' is deprecated and is no longer honored");
    }
    cfg->tls = std::move(t);
  }

  // Runs before the environment key is read, so configured backends come first in cfg->hsms.
  if (f.hsm) QUARN_RETURN_IF_ERROR(BuildHSMs(*f.hsm, &cfg->hsms));

  // Set, even to the empty text: the software key goes last.
  if (const char* text = std::getenv(std::string(kEnvHSMKey).c_str())) {
    Result<hsm::Key> key = hsm::ParseKey(text);
    if (!key.ok()) return Errorf("config: invalid HSM key in %s: %v", kEnvHSMKey, key.error());
    cfg->hsms.push_back(std::make_shared<hsm::Key>(*key));
  }
  return Error();
}

}  // namespace

// Finds the version without knowing the rest of the format, so a file of another version can be
// reported as such. It needs exactly one document that is not null.
Result<std::string> findVersion(const std::vector<yaml_internal::Node>& documents) {
  if (documents.size() != 1 || !documents[0].IsDefined() || documents[0].IsNull()) {
    return Error::New("config: invalid config format");
  }
  const yaml_internal::Node& top = documents[0];
  std::vector<yaml_internal::Node> children;
  if (top.IsMap()) {
    for (auto it = top.begin(); it != top.end(); ++it) {
      // Keys and values go into one flat list, so the value of a key is the element after it:
      // "version: v1" becomes "version", "v1". A sequence is laid out the same way, and a lone
      // scalar leaves the list empty.
      children.push_back(it->first);
      children.push_back(it->second);
    }
  } else if (top.IsSequence()) {
    for (auto it = top.begin(); it != top.end(); ++it) children.push_back(*it);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    const yaml_internal::Node& n = children[i];
    if (!n.IsScalar() || n.Scalar() != "version") continue;
    // No element follows to serve as the value, as in a sequence that ends with "version".
    if (i + 1 == children.size()) return Errorf("config: invalid version at line '%d'", Line(n));
    const yaml_internal::Node& v = children[i + 1];
    // A version key without a value gives an empty text, which Read then refuses as an invalid
    // version.
    if (v.IsNull()) return std::string();
    if (!v.IsScalar()) return Errorf("config: invalid version at line '%d'", Line(v));
    return v.Scalar();
  }
  return Error::New("config file contains no version");
}

// The version is checked before Decode, so a file in another format gets a version error and not a
// complaint about its first unknown key.
Result<Config> Read(std::string_view data) {
  QUARN_ASSIGN_OR_RETURN(std::vector<yaml_internal::Node> docs, yaml_internal::LoadAll(data));
  QUARN_ASSIGN_OR_RETURN(std::string version, findVersion(docs));
  if (version != "v1") return Errorf("invalid server config version '%s'", version);

  Config cfg;
  Result<File> f = Decode(docs[0]);
  if (!f.ok()) return f.error();
  // Kept in a variable so that the wipe runs before either return.
  const Error err = Build(*f, &cfg);
  WipeSecrets(*f);
  if (err) return err;
  return cfg;
}

Result<Config> ReadFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being passed on to a program started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  struct stat st;
  // Asks the open descriptor, so the mode belongs to the very file being read. This is advice
  // alone: reading goes on, and a failed fstat just skips the warning. Mode 0640 names the group,
  // 0644 names others.
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    log::Warnf("config: %s can be read by %s (mode %04o) but may hold credentials: allow only its owner to read it",
               path, (st.st_mode & S_IROTH) ? "others" : "its group", st.st_mode & 07777);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may change errno.
      Error err = Error::FromErrno("read", path, errno);
      ::close(fd);
      hsm::Wipe(&data);
      return err;
    }
    // Zero bytes mark the end of the file; a short read does not, so the loop goes on after one.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  // The buffer held pieces of the file, credentials included, and would otherwise leave them on
  // the stack.
  SecureWipe(buf, sizeof buf);
  if (::close(fd) != 0) {
    hsm::Wipe(&data);
    return Error::FromErrno("close", path, errno);
  }
  // Held in a variable so that the raw text can be wiped before the return, whether parsing
  // succeeded or not.
  Result<Config> cfg = Read(data);
  hsm::Wipe(&data);
  return cfg;
}

}  // namespace quarn::config
