/*
 * Prepares a TLS folder on disk, reads it back as a list of certificate pairs, and hands trust
 * roots to the HSM backends. initializeTLS is the only function here that writes certificates, so
 * it has to run before ReadTLSFolder if the self-signed pair is to be collected. Both judge a pair
 * through mtls::Stat, which makes a lone certificate or key count as no pair. No state is kept
 * between calls: the folder itself carries it, and a lock on that folder orders concurrent starts.
 */
#include "cmd/quarn/tls_setup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/pem.h>

#include "cmd/quarn/term.h"
#include "hsm/ciphertrust.h"
#include "hsm/dsm.h"
#include "hsm/keycontrol.h"
#include "hsm/quarn.h"
#include "hsm/tls_conn.h"
#include "hsm/vault.h"
#include "internal/log/logger.h"
#include "internal/sys/file.h"
#include "mtls/certificate_file.h"

namespace quarn::cli {

namespace {

// An empty `dir` gives an absolute path, Join("", "CAs") being "/CAs", so callers must rule out an
// empty folder name first, as UserTLSDir does.
std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Where the system's trusted roots live on this platform.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// How long a start waits for another one that is making the folder's
// self-signed pair (which takes milliseconds).
constexpr Duration kFolderLockWait = Duration::Seconds(30);

bool IsNotExist(const Error& err) { return FindErrno(err) == ENOENT; }

// A pair counts when both files exist and neither is a folder.
bool IsPair(const std::string& dir) {
  return !mtls::Stat(Join(dir, "public.crt"), Join(dir, "private.key"));
}

// EEXIST counts as success, which lets initializeTLS run again on a folder from an earlier start.
Error Mkdir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return Error();
  return Error::FromErrno("mkdir", path, errno);
}

}  // namespace

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  // Building a std::string from a null pointer is undefined, hence the test.
  return home != nullptr ? home : "";
}

std::string UserTLSDir() {
  std::string home = HomeDir();
  return home.empty() ? "" : Join(home, ".quarn");
}

// Checks for a pair twice, once without the lock and once under it, so that the usual start with a
// pair in place never waits. The template is used only when a pair is really written.
void initializeTLS(const std::string& dir, mtls::CertificateTemplate* tmpl) {
  if (Error err = Mkdir(dir)) Exitf("failed to create %s: %v", dir, err);
  // Only a warning, because the server can run without this folder: ReadTLSFolder accepts its
  // absence.
  if (Error err = Mkdir(Join(dir, "CAs"))) log::Warnf("failed to create CA directory: %v", err);

  struct stat st;
  // Once "certs" exists no self-signed pair is made, even if that folder is empty.
  if (::stat(Join(dir, "certs").c_str(), &st) == 0 || errno != ENOENT) return;

  const std::string cert = Join(dir, "public.crt");
  const std::string key = Join(dir, "private.key");
  Error err = mtls::Stat(cert, key);
  // Only a missing file leads to a new pair. Another failure, such as a denied access, must not
  // cause files to be overwritten; ReadTLSFolder reports it for this same pair.
  if (!err || !IsNotExist(err)) return;

  // Servers started together on one home must not both make a pair: the
  // first to lock the folder makes it, the others then find it.
  Result<std::unique_ptr<sys::File>> folder = sys::OpenFile(dir, sys::kReadOnly, 0);
  if (!folder.ok()) Exitf("failed to open %s: %v", dir, folder.error());
  if (Error lerr = sys::LockFile(**folder, /*exclusive=*/true, kFolderLockWait)) {
    Exitf("failed to lock %s: %v", dir, lerr);
  }
  // Another process may have written the pair while this one waited for the lock; without this
  // second look its pair would be overwritten.
  err = mtls::Stat(cert, key);
  if (!err || !IsNotExist(err)) return;

  log::Infof("no TLS certificates found: generating self-signed server certificate %s", cert);
  if (Error werr = mtls::WriteCertificate(cert, key, tmpl)) Exitf("failed to auto-generate certificate: %v", werr);
}

// Collects pairs in a fixed order: "certs" itself, its subfolders by name, then the folder's own
// pair. Incomplete pairs under "certs" are skipped silently.
TLSFolder ReadTLSFolder(const std::string& dir, bool want_cas) {
  TLSFolder out;
  const std::string certs = Join(dir, "certs");
  DIR* d = ::opendir(certs.c_str());
  if (d == nullptr && errno != ENOENT) {
    Exitf("failed to read certificates: %v", Error::FromErrno("open", certs, errno));
  }
  if (d != nullptr) {
    if (IsPair(certs)) out.pairs.push_back({Join(certs, "private.key"), Join(certs, "public.crt")});
    std::vector<std::string> subdirs;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) {
          // closedir may change errno, so the cause is saved first.
          const int saved = errno;
          ::closedir(d);
          Exitf("failed to list certificate directory %s: %v", certs, Error::FromErrno("readdirent", certs, saved));
        }
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems don't report the entry type. lstat doesn't follow links, which matches
      // d_type: a link to a folder is skipped either way.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::lstat(Join(certs, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) subdirs.push_back(name);
    }
    ::closedir(d);
    // readdir gives no particular order; sorting keeps the collected list the same from one start
    // to the next.
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string& sub : subdirs) {
      const std::string path = Join(certs, sub);
      if (IsPair(path)) out.pairs.push_back({Join(path, "private.key"), Join(path, "public.crt")});
    }
  }

  const std::string cert = Join(dir, "public.crt");
  const std::string key = Join(dir, "private.key");
  // Stricter than IsPair: a missing file just means no pair, but any other failure ends the
  // process.
  if (Error err = mtls::Stat(cert, key); !err) {
    out.pairs.push_back({key, cert});
  } else if (!IsNotExist(err)) {
    Exitf("failed to read TLS private key %s and certificate %s: %v", key, cert, err);
  }

  if (want_cas) {
    const std::string cas = Join(dir, "CAs");
    struct stat st;
    if (::stat(cas.c_str(), &st) == 0) {
      out.cas = cas;
    } else if (errno != ENOENT) {
      Exitf("failed to open CAs directory %s: %v", cas, Error::FromErrno("stat", cas, errno));
    }
  }
  return out;
}

// An unreadable system bundle adds nothing and raises no error, so the result may hold the pool's
// certificates alone, or be empty.
std::string TrustedPEM(X509_STORE* pool) {
  std::ifstream in(kSystemRoots, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  // Keeps the first appended BEGIN line from being glued to the bundle's last line.
  if (!pem.empty() && pem.back() != '\n') pem += '\n';
  if (pool == nullptr) return pem;
  // The list still belongs to the pool and must not be freed here.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(pool);
  BIO* bio = BIO_new(BIO_s_mem());
  for (int i = 0; bio != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
    // A store can also hold revocation lists, for which this returns null.
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr) PEM_write_bio_X509(bio, cert);
  }
  if (bio != nullptr) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    // `p` points into the BIO's own memory, so the bytes are copied before BIO_free.
    if (n > 0) pem.append(p, static_cast<size_t>(n));
    BIO_free(bio);
  }
  return pem;
}

void configureHSM(X509_STORE* pool, const std::vector<std::shared_ptr<hsm::HSM>>& hsms) {
  // `min_version` applies only to a configuration created here; one that exists keeps its own
  // version and its own roots.
  auto fill = [pool](std::optional<hsm::TLSConfig>* tls, int min_version) {
    if (!tls->has_value()) {
      *tls = hsm::BackendTLSConfig(nullptr);
      (*tls)->min_version = min_version;
    }
    // Every backend takes a reference of its own, which its deleter gives back, so the pool lives
    // until its last holder lets go.
    if ((*tls)->roots == nullptr && pool != nullptr && X509_STORE_up_ref(pool) == 1) {
      (*tls)->roots.reset(pool, hsm::X509StoreDeleter());
    }
  };
  for (const std::shared_ptr<hsm::HSM>& h : hsms) {
    // The type decides which TLS member is filled; a backend that matches no branch is left
    // untouched.
    if (auto* v = dynamic_cast<hsm::vaultBackend*>(h.get())) {
      fill(&v->TLS, TLS1_2_VERSION);
    } else if (auto* k = dynamic_cast<hsm::EntrustKeyControl*>(h.get())) {
      fill(&k->TLS, TLS1_2_VERSION);
    } else if (auto* f = dynamic_cast<hsm::FortanixDSM*>(h.get())) {
      fill(&f->TLS, TLS1_2_VERSION);
    } else if (auto* t = dynamic_cast<hsm::ThalesCipherTrustManager*>(h.get())) {
      fill(&t->TLS, TLS1_2_VERSION);
    } else if (auto* q = dynamic_cast<hsm::Quarn*>(h.get())) {
      // Another cluster of this system speaks TLS 1.3 only.
      if (!q->TLS.has_value()) {
        q->TLS.emplace();
        q->TLS->min_version = http::TlsVersion::kTLS13;
        q->TLS->alpn = {"h2", "http/1.1"};
      }
      // This client takes PEM text rather than a shared store, so it gets a copy: certificates
      // added to the pool later don't reach it.
      if (q->TLS->ca_pem.empty() && !q->TLS->verify_peer) q->TLS->ca_pem = TrustedPEM(pool);
    }
  }
}

}  // namespace quarn::cli
