#include "hsm/client_cert.h"

#include <fstream>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/secret.h"
#include "mtls/certificate_file.h"

namespace quarn::hsm {
namespace {

struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::vector<uint8_t> der;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Decodes the next PEM block of `*rest` (text before it is skipped); false
// when none follows or it is malformed.
bool NextBlock(std::string_view* rest, PemBlock* out) {
  static constexpr std::string_view kBegin = "-----BEGIN ", kDash = "-----";
  size_t b = rest->find(kBegin);
  if (b == std::string_view::npos) return false;
  std::string_view s = rest->substr(b + kBegin.size());
  size_t e = s.find(kDash);
  if (e == std::string_view::npos) return false;
  out->type = std::string(s.substr(0, e));
  if (out->type.find('\n') != std::string::npos) return false;
  s = s.substr(e + kDash.size());
  std::string end = "-----END " + out->type + "-----";
  size_t tail = s.find(end);
  if (tail == std::string_view::npos) return false;
  std::string_view body = s.substr(0, tail);
  std::string b64;
  out->has_headers = false;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = TrimSpace(body.substr(pos, nl - pos));
    if (line.find(':') != std::string_view::npos) {
      out->has_headers = true;
    } else {
      b64 += line;
    }
    pos = nl + 1;
  }
  Result<std::vector<uint8_t>> der = base64::DecodeStd(b64);
  if (!der.ok()) return false;
  out->der = std::move(der).value();
  *rest = s.substr(tail + end.size());
  return true;
}

bool IsKeyType(const std::string& t) {
  return t == "PRIVATE KEY" || (t.size() > 12 && t.compare(t.size() - 12, 12, " PRIVATE KEY") == 0);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::FromErrno("open", path, errno);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

X509Ptr ParseCert(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));  // NOLINT(runtime/int)
}

EvpPkeyPtr ParseKey(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return EvpPkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));  // NOLINT(runtime/int)
}

// The first private-key block of a key file (certificate blocks skipped).
Result<EvpPkeyPtr> ReadKeyBlock(std::string_view text) {
  PemBlock block;
  while (NextBlock(&text, &block)) {
    if (block.type == "CERTIFICATE") continue;
    if (!IsKeyType(block.type)) {
      return Errorf("private key contains PEM block '%s'", block.type);
    }
    if (block.has_headers) return Error::New("private key is encrypted: password required");
    EvpPkeyPtr key = ParseKey(block.der);
    if (!key) return Errorf("invalid private key: %s", OpenSSLErrorText("cannot parse key"));
    return key;
  }
  return Error::New("no PEM-encoded private key found");
}

// The pair as the certificate-file reader gives it.
Result<std::shared_ptr<ClientCertificate>> ReadPair(const std::string& cert_file, const std::string& key_file) {
  QUARN_ASSIGN_OR_RETURN(mtls::TLSCertificate pair, mtls::ReadCertificate(cert_file, key_file));
  auto cc = std::make_shared<ClientCertificate>();
  for (const mtls::X509Ptr& x : pair.chain()) {
    X509_up_ref(x.get());
    cc->chain.emplace_back(x.get());
  }
  EVP_PKEY_up_ref(pair.private_key());
  cc->key.reset(pair.private_key());
  return cc;
}

bool NameBytesEqual(X509_NAME* a, X509_NAME* b) {
  const unsigned char *pa = nullptr, *pb = nullptr;
  size_t la = 0, lb = 0;
  if (X509_NAME_get0_der(a, &pa, &la) != 1 || X509_NAME_get0_der(b, &pb, &lb) != 1) return false;
  return la == lb && std::equal(pa, pa + la, pb);
}

}  // namespace

bool issuedBy(X509* child, X509* parent) {
  if (!NameBytesEqual(X509_get_issuer_name(child), X509_get_subject_name(parent))) return false;
  EVP_PKEY* key = X509_get0_pubkey(parent);
  bool ok = key != nullptr && X509_verify(child, key) == 1;
  ERR_clear_error();
  return ok;
}

bool isChain(const std::vector<X509*>& chain) {
  for (X509* x : chain) {
    if (x == nullptr) return true;
  }
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!issuedBy(chain[i], chain[i + 1])) return false;
  }
  return true;
}

std::shared_ptr<const ClientCertificate> reorderClientCert(const std::string& cert_file, const std::string& key_file) {
  Result<std::string> cert_text = ReadFile(cert_file);
  Result<std::string> key_text = ReadFile(key_file);
  if (!cert_text.ok() || !key_text.ok()) return nullptr;
  Result<EvpPkeyPtr> key = ReadKeyBlock(TrimSpace(*key_text));
  SecureWipe(key_text->data(), key_text->size());
  if (!key.ok()) return nullptr;
  std::string_view ct = TrimSpace(*cert_text);
  std::vector<X509Ptr> certs;
  PemBlock block;
  while (NextBlock(&ct, &block)) {
    if (block.type != "CERTIFICATE") return nullptr;
    certs.push_back(ParseCert(block.der));  // null when it does not parse: matches nothing
  }
  if (!TrimSpace(ct).empty() || certs.size() < 2) return nullptr;
  size_t leaf = certs.size();
  for (size_t i = 0; i < certs.size(); ++i) {
    if (certs[i] && X509_check_private_key(certs[i].get(), key->get()) == 1) {
      leaf = i;
      break;
    }
  }
  ERR_clear_error();
  if (leaf == certs.size()) return nullptr;
  std::vector<bool> used(certs.size());
  std::vector<size_t> order = {leaf};
  used[leaf] = true;
  for (size_t cur = leaf;;) {
    size_t next = certs.size();
    for (size_t i = 0; i < certs.size(); ++i) {
      if (!used[i] && certs[i] && issuedBy(certs[cur].get(), certs[i].get())) {
        next = i;
        break;
      }
    }
    if (next == certs.size()) break;
    used[next] = true;
    order.push_back(next);
    cur = next;
  }
  auto out = std::make_shared<ClientCertificate>();
  for (size_t i : order) out->chain.push_back(std::move(certs[i]));
  out->key = std::move(key).value();
  return out;
}

Result<std::shared_ptr<const ClientCertificate>> loadClientCert(const std::string& cert_file,
                                                               const std::string& key_file,
                                                               const std::string& product) {
  if (cert_file.empty()) return Errorf("hsm: missing TLS certificate for %s", product);
  if (key_file.empty()) return Errorf("hsm: missing TLS private key for %s", product);
  Result<std::shared_ptr<ClientCertificate>> read = ReadPair(cert_file, key_file);
  if (read.ok()) {
    std::vector<X509*> chain;
    for (const X509Ptr& x : (*read)->chain) chain.push_back(x.get());
    if (isChain(chain)) return std::shared_ptr<const ClientCertificate>(*read);
    std::shared_ptr<const ClientCertificate> fixed = reorderClientCert(cert_file, key_file);
    if (fixed && fixed->chain.size() == chain.size()) return fixed;
    return std::shared_ptr<const ClientCertificate>(*read);
  }
  if (std::shared_ptr<const ClientCertificate> fixed = reorderClientCert(cert_file, key_file)) return fixed;
  return Errorf("hsm: failed to load TLS client certificate for %s: %w", product, read.error());
}

}  // namespace quarn::hsm
