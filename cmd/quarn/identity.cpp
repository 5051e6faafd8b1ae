// The identity command: makes and inspects API keys, identities and client
// certificates on the client side; it never contacts a server.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "cmd/quarn/command_flags.h"
#include "cmd/quarn/commands.h"
#include "cmd/quarn/identity_config.h"
#include "cmd/quarn/term.h"
#include "cmd/quarn/whole_file.h"
#include "hsm/soft.h"
#include "internal/aio/aio.h"
#include "internal/base/openssl.h"
#include "mtls/certificate.h"
#include "mtls/private_key.h"
#include "mtls/tls.h"

namespace quarn::cli {

namespace {

constexpr std::string_view kIdentityUsage =
    "Usage:\n"
    "    quarn identity [--json] [--no-pqc] [HSM-KEY | KEY | FILE]\n"
    "    quarn identity [--json] [--no-pqc] [--key FILE] [--cert FILE] [KEY]\n"
    "    quarn identity [--json] [--config FILE]\n"
    "\n"
    "Options:\n"
    "    --key FILE                  Private key file path.\n"
    "    --cert FILE                 Certificate file path.\n"
    "    --config FILE               Generate private keys and identites\n"
    "                                using the HSMs in the config file.\n"
    "    --no-pqc                    Generate an ECDSA P-384 key instead of an\n"
    "                                ML-DSA-44 key. Temporary: a future release\n"
    "                                removes this flag.\n"
    "    --json                      Print output in JSON format.\n";

using Json = nlohmann::ordered_json;

constexpr std::string_view kClosing =
    "The identity is not a secret and can be shared securely.\n"
    "Peers need your identity in order to verify your API key.\n";

// ValueLine and Heading shape the console text: a value is indented and bold on its own line, a
// heading is followed by a blank line.
std::string ValueLine(std::string_view value) { return "   " + Bold(value) + "\n"; }
std::string Heading(std::string_view line) { return std::string(line) + "\n\n"; }

// Gives the API key text of a private key. A key that cannot be written as text ends the command
// here, so callers use the result without a check.
std::string KeyText(const mtls::PrivateKey& key) {
  Result<SecretBuffer> text = key.MarshalText();
  if (!text.ok()) Exit(text.error());
  return std::string(reinterpret_cast<const char*>(text->data()), text->size());
}

// JSON goes out whole: indented by two blanks on a console, one line
// otherwise, always with a line end.
void PrintJSON(const Json& value) {
  // The replace handler puts a substitute character in place of invalid UTF-8, so dump does not
  // throw on a name or key text.
  std::string text = isTerm() ? value.dump(2, ' ', false, Json::error_handler_t::replace)
                              : value.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  (void)termOut().Write(text);
}

// Holds the secret key next to its identity, for the modes that derive, read or make a key. Where
// the caller already has the key, or gave a certificate, IdentityRecord is used instead.
Json KeyRecord(const std::string& key, const std::string& id) {
  Json j = Json::object();
  j["key"] = key;
  j["identity"] = id;
  return j;
}

Json IdentityRecord(const std::string& id) {
  Json j = Json::object();
  j["identity"] = id;
  return j;
}

// A new key for the modes that generate one.
mtls::PrivateKey NewKey(bool no_pqc) {
  if (no_pqc) {
    // OpenSSL makes the P-384 key itself, and NewPrivateKey then wraps it in the same type that
    // GenerateKey returns, so callers need not know which kind they hold.
    EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    if (ec == nullptr) Exitf("failed to generate private key: %v", OpenSSLErrorText("ECDSA key generation failed"));
    Result<mtls::PrivateKey> key = mtls::NewPrivateKey(ec.get());
    if (!key.ok()) Exitf("failed to generate private key: %v", key.error());
    return *std::move(key);
  }
  Result<mtls::PrivateKey> key = mtls::GenerateKey();
  if (!key.ok()) Exitf("failed to generate private key: %v", key.error());
  return *std::move(key);
}

// --- Certificate mode ------------------------------------------------------------

void CertificateMode(const std::vector<std::string>& args, const std::string& key_path,
                     const std::string& cert_path, bool no_pqc, bool json) {
  // The serial, the key, the certificate and both encodings are all made before the first file is
  // written, so a failure in any of them leaves both paths untouched.
  std::vector<uint8_t> serial(16);  // uniform in [0, 2^128)
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    Exitf("failed to generate certificate serial number: %v", OpenSSLErrorText("random source failed"));
  }
  mtls::PrivateKey key;
  // A given API key is reused, so the certificate has the identity of that key; otherwise a new
  // key is made.
  if (!args.empty()) {
    Result<mtls::PrivateKey> parsed = mtls::ParsePrivateKey(args[0]);
    if (!parsed.ok()) Exitf("failed to parse API key: %v", parsed.error());
    key = *std::move(parsed);
  } else {
    key = NewKey(no_pqc);
  }
  const std::string id = key.identity().String();

  mtls::CertificateTemplate tmpl;
  tmpl.serial_number = serial;
  tmpl.subject = {{"CN", "quarn-identity: " + id}};
  tmpl.not_before = Time::Now();
  // 365 times 24 is 8760 hours, a year without regard to leap days.
  tmpl.not_after = Time::Now().Add(Duration::Hours(365 * 24));
  tmpl.key_usage = mtls::kKeyUsageDigitalSignature;
  // The certificate is meant for the client side of TLS and, with the two basic constraint fields
  // below, is marked as one that cannot issue others.
  tmpl.ext_key_usage = {mtls::ExtKeyUsage::kClientAuth};
  tmpl.basic_constraints_valid = true;
  tmpl.is_ca = false;
  // The same key is passed twice, as the key to certify and as the key that signs.
  Result<mtls::X509Ptr> cert = mtls::CreateSelfSignedCertificate(tmpl, key.evp(), key.evp());
  if (!cert.ok()) Exitf("failed to encode certificate: %v", cert.error());
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself. It belongs to this function
  // and is released with OPENSSL_free once the PEM text is made.
  int der_len = i2d_X509(cert->get(), &der);
  if (der_len <= 0) Exitf("failed to encode certificate: %v", OpenSSLErrorText("cannot encode certificate"));
  std::string cert_pem;
  {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio(bio, "CERTIFICATE", "", der, der_len);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    // p points into memory that the BIO owns, so the text has to be copied before BIO_free.
    cert_pem.assign(p, static_cast<size_t>(n));
    BIO_free(bio);
    OPENSSL_free(der);
  }
  Result<SecretBuffer> key_pem = mtls::MarshalPKCS8PrivateKeyPEM(key.evp());
  if (!key_pem.ok()) Exitf("failed to encode private key: %v", key_pem.error());

  // A new file renamed into place: the key is never readable through an
  // existing file's wider mode.
  if (Error err = aio::WriteFile(key_path, key_pem->span(), 0600)) Exitf("failed to create private key: %v", err);
  // The certificate is public, hence the wider mode. If it cannot be written, the key file is
  // removed again, so that no key is left behind without its certificate.
  if (Error err = aio::WriteFile(cert_path, cert_pem, 0644)) {
    ::unlink(key_path.c_str());
    Exitf("failed to create certificate: %v", err);
  }

  // JSON output includes the key text itself, while the plain text below names only the two files.
  if (json) {
    PrintJSON(KeyRecord(KeyText(key), id));
    return;
  }
  std::string out;
  out += Heading("Your certificate's identity:");
  out += ValueLine(id);
  out += "\n";
  out += "Your certificate: " + cert_path + "\n";
  out += "Your private key: " + key_path + "\n";
  out += "\n";
  out += "The identity is not a secret and can be shared securely.\n";
  out += Heading("Peers need your identity in order to verify your private key.");
  out += Heading("This identity can be re-computed again via:");
  out += "  $ quarn identity " + cert_path + "\n";
  (void)termOut().Write(out);
}

// --- Argument mode -----------------------------------------------------------------

struct PemBlock {
  std::string type;
  std::vector<uint8_t> der;
  // The bytes may be a private key, so they are wiped before the vector releases its memory.
  ~PemBlock() { OPENSSL_cleanse(der.data(), der.size()); }
};

// The first block of type "CERTIFICATE" or of a type containing "PRIVATE
// KEY"; false when there is none.
bool FindDecidingBlock(std::string_view text, PemBlock* out) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;  // beyond what the PEM reader takes
  // This BIO reads the text in place without a copy, so the text must stay alive and unchanged
  // until BIO_free.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return false;
  bool found = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio skips text outside of blocks. It fails at the end of the input and also on a
    // damaged block, and either ends the search.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    std::string type = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The first match decides: a file with a certificate followed by its key counts as a
    // certificate. Blocks such as "EC PARAMETERS" or "PUBLIC KEY" are passed over.
    if (type == "CERTIFICATE" || type.find("PRIVATE KEY") != std::string::npos) {
      out->type = std::move(type);
      out->der.assign(data, data + len);
      // Wiped before release, since the block may be a private key; the caller keeps its own copy
      // in out.
      OPENSSL_clear_free(data, static_cast<size_t>(len));
      found = true;
      break;
    }
    OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
  // Running into the end of the input leaves an entry in OpenSSL's error queue, which could
  // otherwise show up in the text of a later, unrelated error.
  ERR_clear_error();
  BIO_free(bio);
  return found;
}

// Output depends on the reader: a record for JSON, an explained text on a terminal, and otherwise
// the bare identity without a line end, for a script to capture.
void PrintIdentity(const std::string& id, bool json) {
  if (json) {
    PrintJSON(IdentityRecord(id));
  } else if (isTerm()) {
    std::string out = Heading("Identity:") + ValueLine(id) + "\n" +
                      "An identity is a fingerprint of your API key\n"
                      "or certificate and can be shared securely.\n";
    (void)termOut().Write(out);
  } else {
    (void)termOut().Write(id);
  }
}

// Reads the argument in three ways, in this order: as an HSM key, as an API key, and as the path
// of a PEM file. Both parse results are kept, because a failed one may still supply the error text
// further down.
void ArgumentMode(const std::string& arg, bool json) {
  Result<hsm::Key> hsm_key = hsm::ParseKey(arg);
  if (hsm_key.ok()) {
    // The API key is obtained through the HSM key, so the output shows both the key and its
    // identity. For an API key given directly, below, the identity is enough.
    Result<mtls::PrivateKey> key = hsm_key->PrivateKey(Context::Background(), {});
    if (!key.ok()) Exitf("failed to get private key from HSM: %v", key.error());
    const std::string text = KeyText(*key);
    const std::string id = key->identity().String();
    if (json) {
      PrintJSON(KeyRecord(text, id));
      return;
    }
    std::string out = Heading("Your API key for this HSM key:") + ValueLine(text) + "\n" +
                      Heading("Your API key's identity:") + ValueLine(id) + "\n" + std::string(kClosing);
    (void)termOut().Write(out);
    return;
  }
  Result<mtls::PrivateKey> api_key = mtls::ParsePrivateKey(arg);
  if (api_key.ok()) {
    PrintIdentity(api_key->identity().String(), json);
    return;
  }

  // A mistyped key is no file name: report why it did not parse, naming
  // lengths and positions only, rather than echo it in a file error.
  struct stat st;
  // Only an argument that names no existing file is treated as a mistyped key. A file whose name
  // resembles a key is still read, and any other stat failure is left to the file reader to
  // report.
  if (LooksLikeKey(arg) && ::stat(arg.c_str(), &st) != 0 && errno == ENOENT) {
    // Both parsers have refused the text; the prefix decides whose reason is reported.
    if (arg.compare(0, 4, "hsm:") == 0) Exitf("invalid HSM key: %v", hsm_key.error());
    Exitf("failed to parse API key: %v", api_key.error());
  }
  Result<std::string> read = ReadWholeFile(arg, Redact(arg));
  if (!read.ok()) Exit(read.error());
  std::string& raw = *read;
  PemBlock block;
  const bool found = FindDecidingBlock(raw, &block);
  // The file's text may hold a private key. It is wiped as soon as the deciding block has been
  // copied, ahead of the error exit below.
  OPENSSL_cleanse(raw.data(), raw.size());
  if (!found) Exitf("'%s' contains no valid PEM certificate or private key", Redact(arg));

  if (block.type == "CERTIFICATE") {
    const unsigned char* p = block.der.data();
    mtls::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    // d2i_X509 moves p past what it has read. If p stops short of the end, bytes follow the
    // certificate, and the block is refused as malformed.
    if (cert == nullptr || p != block.der.data() + block.der.size()) {
      ERR_clear_error();
      Exit("x509: malformed certificate");
    }
    Result<mtls::Identity> id = mtls::CertificateIdentity(cert.get());
    if (!id.ok()) Exit(id.error());
    PrintIdentity(id->String(), json);
    return;
  }

  const unsigned char* p = block.der.data();
  // Accepts an unencrypted PKCS #8 structure only. Blocks labelled "EC PRIVATE KEY" or "ENCRYPTED
  // PRIVATE KEY" are found by the search above but have another layout and end in the error below.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block.der.size()));
  EvpPkeyPtr pkey(info != nullptr ? EVP_PKCS82PKEY(info) : nullptr);
  // The converted key does not depend on info, which is released here; this free function accepts
  // null, so a failed decode needs no branch of its own.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (pkey == nullptr) {
    ERR_clear_error();
    Exit("x509: failed to parse private key: not a PKCS #8 private key");
  }
  // A key can be valid PKCS #8 and still be of a type that has no API key form here, such as RSA.
  const bool supported =
      EVP_PKEY_is_a(pkey.get(), "EC") || EVP_PKEY_is_a(pkey.get(), "ED25519") ||
      EVP_PKEY_is_a(pkey.get(), "ML-DSA-44") || EVP_PKEY_is_a(pkey.get(), "ML-DSA-65") ||
      EVP_PKEY_is_a(pkey.get(), "ML-DSA-87");
  Result<mtls::PrivateKey> key = supported ? mtls::NewPrivateKey(pkey.get()) : Result<mtls::PrivateKey>(Error::New(""));
  Result<SecretBuffer> text = key.ok() ? key->MarshalText() : Result<SecretBuffer>(key.error());
  // An unsupported type, a refused key and a failed conversion to text all arrive here and share
  // one message that names the file.
  if (!text.ok()) {
    ERR_clear_error();
    Exitf("'%s' contains unsupported private key", Redact(arg));
  }
  const std::string key_text(reinterpret_cast<const char*>(text->data()), text->size());
  const std::string id = key->identity().String();
  // JSON carries key and identity, a terminal gets both with explanations, and a pipe gets the
  // bare key without a line end.
  if (json) {
    PrintJSON(KeyRecord(key_text, id));
  } else if (isTerm()) {
    std::string out = Heading("Your API key:") + ValueLine(key_text) + "\n" + "It corresponds to the private key in: " +
                      arg + ".\n" + Heading("Keep it secret and secure!") + Heading("Your API key's identity:") +
                      ValueLine(id) + "\n" + std::string(kClosing);
    (void)termOut().Write(out);
  } else {
    (void)termOut().Write(key_text);
  }
}

// --- New-key mode ---------------------------------------------------------------------

void NewKeyMode(bool no_pqc, bool json) {
  // The key is not stored anywhere, so the output is its only copy. Through a pipe the key goes
  // out alone; its identity can be computed later by passing the key back to this command.
  mtls::PrivateKey key = NewKey(no_pqc);
  const std::string text = KeyText(key);
  const std::string id = key.identity().String();
  if (json) {
    PrintJSON(KeyRecord(text, id));
  } else if (isTerm()) {
    std::string out = Heading("Your API key:") + ValueLine(text) + "\n" +
                      Heading("This is the only time it is shown. Keep it secret and secure!") +
                      Heading("Your API key's identity:") + ValueLine(id) + "\n" +
                      "The identity is not a secret and can be shared securely.\n" +
                      Heading("Peers need your identity in order to verify your API key.") +
                      Heading("This identity can be re-computed again via:") + "  $ quarn identity " + text + "\n";
    (void)termOut().Write(out);
  } else {
    (void)termOut().Write(text);
  }
}

}  // namespace

// Checks the combination of options first and then picks one of four modes: the config file, the
// key and certificate files, a single argument, or a new key. All checks come before any key is
// made or file written.
void identity(const std::string& name, const std::vector<std::string>& args) {
  CommandFlags flags(name, kIdentityUsage);
  std::string key_path, cert_path, config_path;
  bool no_pqc = false, json = false;
  flags.String(&key_path, "key", 0, "Private key file path");
  flags.String(&cert_path, "cert", 0, "Certificate file path");
  flags.String(&config_path, "config", 0, "Generate private keys and identites using the HSMs in the config file");
  flags.Bool(&no_pqc, "no-pqc", 0, "Generate an ECDSA P-384 key instead of an ML-DSA-44 key");
  flagsOutputJSON(&flags, &json);
  if (flags.ParseOrHelp(args)) return;
  const std::vector<std::string>& rest = flags.Args();

  if (!config_path.empty()) {
    if (!rest.empty()) Exit("too many arguments");
    if (!key_path.empty()) Exit("cannot use '--key' and '--config' flag at the same time");
    if (!cert_path.empty()) Exit("cannot use '--cert' and '--config' flag at the same time");
  }
  // Together these two checks make the paths come as a pair, so testing key_path alone is enough
  // to choose certificate mode below.
  if (!key_path.empty() && cert_path.empty()) Exit("no certificate file provided");
  if (!cert_path.empty() && key_path.empty()) Exit("no private key file provided");
  if (rest.size() > 1) Exit("too many arguments");
  // A config file or an argument brings its own key, so there is no key type to choose. With --key
  // and --cert and no argument the option is allowed, because that mode then generates a key.
  if (no_pqc && (!config_path.empty() || !rest.empty())) {
    Exit("'--no-pqc' only applies when the command generates a new key");
  }

  if (!config_path.empty()) {
    std::vector<IdentityOfHSM> keys = ConfiguredHSMKeys(config_path);
    if (json) {
      Json obj = Json::object();
      // The records are keyed by HSM name in the order of the list; if a name came twice, the
      // later record would replace the earlier one.
      for (const IdentityOfHSM& k : keys) obj[k.hsm] = KeyRecord(k.key, k.identity);
      PrintJSON(obj);
      return;
    }
    std::string out;
    for (const IdentityOfHSM& k : keys) {
      out += "Your API key for HSM " + k.hsm + ":\n";
      out += "\n";
      out += ValueLine(k.key);
      out += "\n";
      out += Heading("Your API key's identity:");
      out += ValueLine(k.identity);
      out += "\n";
    }
    // The closing words appear once, after the last HSM.
    out += kClosing;
    (void)termOut().Write(out);
    return;
  }
  if (!key_path.empty()) {
    CertificateMode(rest, key_path, cert_path, no_pqc, json);
    return;
  }
  if (!rest.empty()) {
    ArgumentMode(rest[0], json);
    return;
  }
  // Reached when neither file options nor an argument were given.
  NewKeyMode(no_pqc, json);
}

}  // namespace quarn::cli
