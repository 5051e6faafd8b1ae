/*
 * Turns command-line flags, environment variables and the user's TLS folder into a connected set
 * of settings for kms::Client. NewClient drives it: a flag wins over its environment variable, and
 * DefaultEndpoints supplies the servers when no flag names one. TrustPEM gathers the certificates
 * to trust into one PEM text for the TLS settings. Fatal problems end the process through Exit or
 * Exitf instead of being returned, so callers of NewClient need no error check of their own.
 */
#include "cmd/quarn/client.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/pem.h>

#include "cmd/quarn/term.h"
#include "cmd/quarn/tls_setup.h"
#include "mtls/certificate_file.h"
#include "mtls/private_key.h"

namespace quarn::cli {

namespace {

// Where the system's trusted roots live on this platform.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// The result points into the caller's text, so that text must outlive it. Input of white space
// only becomes empty.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Reports no error: a file that cannot be opened gives an empty string, so it simply adds nothing
// to the trusted certificates.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Tracked {
  struct Deleter {
    void operator()(BIO* b) const { BIO_free(b); }
  };
};

// Borrows the certificate and returns an empty string when encoding fails.
std::string CertificatePEM(X509* cert) {
  std::unique_ptr<BIO, Tracked::Deleter> bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  // `p` points into memory that the BIO owns, so the bytes are copied before the BIO is freed on
  // return.
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// The PEM of every certificate to trust: the system's roots, the files of
// the authorities' path and the leaf of each readable pair.
std::string TrustPEM(const TLSFolder& folder) {
  // The pool reader checks the authorities' files; its error ends the
  // command as it would for the server.
  Result<mtls::CertPool> pool = mtls::ReadCertPool(folder.cas);
  if (!pool.ok()) Exit(pool.error());
  std::string pem = ReadAll(kSystemRoots);
  // A PEM block must begin on its own line; without the break the next BEGIN marker would run into
  // the last END marker.
  if (!pem.empty() && pem.back() != '\n') pem += '\n';
  if (!folder.cas.empty()) {
    struct stat st;
    if (::stat(folder.cas.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      pem += ReadAll(folder.cas) + "\n";
    } else if (DIR* d = ::opendir(folder.cas.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        const std::string path = folder.cas + "/" + e->d_name;
        // stat follows links, so a linked certificate file counts, while "." , ".." and subfolders
        // are skipped.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) pem += ReadAll(path) + "\n";
      }
      ::closedir(d);
    }
  }
  for (const TLSFilePair& pair : folder.pairs) {
    Result<mtls::TLSCertificate> cert = mtls::ReadCertificate(pair.certificate, pair.private_key);
    if (!cert.ok()) continue;  // an unreadable pair is skipped quietly
    // Only the leaf is added, not the rest of its chain. This lets a self-signed certificate from
    // the local folder be trusted.
    pem += CertificatePEM(cert->leaf());
  }
  return pem;
}

}  // namespace

std::vector<std::string> DefaultEndpoints() {
  std::vector<std::string> endpoints = {"https://127.0.0.1:7373"};
  const char* env = std::getenv("ZORVA_KMS_SERVER");
  // Unset and empty differ: unset uses the local default, while a variable set to nothing ends the
  // command.
  if (env == nullptr) return endpoints;
  std::string_view value = env;
  if (value.empty()) Exit("'ZORVA_KMS_SERVER' contains no URLs");
  endpoints.clear();
  for (;;) {
    size_t comma = value.find(',');
    std::string_view part = TrimSpace(value.substr(0, comma));
    if (part.substr(0, 7) == "http://") part.remove_prefix(7);
    if (part.substr(0, 8) == "https://") part.remove_prefix(8);
    endpoints.emplace_back(part);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return endpoints;
}

std::unique_ptr<kms::Client> NewClient(const clientFlags& flags) {
  std::vector<std::string> endpoints = flags.Endpoints;
  if (endpoints.empty()) endpoints = DefaultEndpoints();

  std::string api_key = flags.APIKey;
  if (api_key.empty()) {
    const char* env = std::getenv("ZORVA_KMS_API_KEY");
    if (env == nullptr) Exit("no API key provided. Consider setting $ZORVA_KMS_API_KEY'");
    api_key = env;
  }
  Result<mtls::PrivateKey> key = mtls::ParsePrivateKey(api_key);
  // Wipes this copy of the key text as soon as it is parsed. It comes before the error check
  // because Exitf does not return.
  OPENSSL_cleanse(api_key.data(), api_key.size());
  if (!key.ok()) Exitf("invalid API key: %v", key.error());

  http::ClientTlsConfig tls;
  tls.min_version = http::TlsVersion::kTLS13;
  const std::string dir = UserTLSDir();
  // The folder's own certificates extend the system's roots instead of replacing them. Without a
  // TLS folder ca_pem keeps its default.
  if (!dir.empty()) tls.ca_pem = TrustPEM(ReadTLSFolder(dir, true));
  if (flags.Insecure) {
    // An empty Error means success, so with Insecure set the callback accepts whatever certificate
    // the server presents.
    tls.verify_peer = [](const std::vector<X509*>&) { return Error(); };
  }

  kms::ClientConfig config;
  config.endpoints = std::move(endpoints);
  config.api_key = *std::move(key);
  config.tls = std::move(tls);
  Result<std::unique_ptr<kms::Client>> client = kms::NewClient(std::move(config));
  if (!client.ok()) Exitf("failed to initialize client: %v", client.error());
  return *std::move(client);
}

}  // namespace quarn::cli
