#include "mtls/certificate_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/aio/aio.h"
#include "internal/base/secret.h"

namespace quarn::mtls {

namespace {

struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

Error SSLError(const char* fallback) { return Error::New(OpenSSLErrorText(fallback)); }

// An open descriptor, closed on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Reads a whole file into a wiped buffer.
Result<SecretBuffer> ReadWhole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open", path, errno);
  SecretBuffer out;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.Resize(out.size() < 4096 ? 4096 : out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.Resize(used);
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view AsText(const SecretBuffer& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// One PEM block; its data is wiped when freed.
struct PemBlock {
  std::string type;
  std::string headers;
  unsigned char* data = nullptr;
  long len = 0;
  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
};

// Reads PEM blocks one after another out of a text; text before a block is
// skipped, as is done for PEM everywhere.
class PemReader {
 public:
  // A text beyond OpenSSL's int lengths holds no block for it.
  explicit PemReader(std::string_view text)
      : bio_(text.size() <= static_cast<size_t>(INT_MAX)
                 ? BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))
                 : nullptr) {}

  // False when no further block can be read.
  bool Next(PemBlock* block) {
    if (bio_ == nullptr) return false;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      return false;
    }
    block->type = name;
    block->headers = header != nullptr ? header : "";
    block->data = data;
    block->len = len;
    OPENSSL_free(name);
    OPENSSL_free(header);
    return true;
  }

  // What has not been read yet.
  std::string_view Rest() const {
    if (bio_ == nullptr) return {};
    char* p = nullptr;
    long n = BIO_get_mem_data(bio_.get(), &p);
    return n > 0 ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
  }

 private:
  BioPtr bio_;
};

Result<X509Ptr> ParseCertificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert == nullptr || p != der.data() + der.size()) return SSLError("x509: malformed certificate");
  return cert;
}

int NoPassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return -1; }

int GivePassword(char* buf, int size, int /*rwflag*/, void* u) {
  const std::string_view* password = static_cast<const std::string_view*>(u);
  if (password->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, password->data(), password->size());
  return static_cast<int>(password->size());
}

// The DER blocks of a certificate file, in file order. They are parsed only
// after the key file has been read, so that a key file's errors come first.
Result<std::vector<std::vector<uint8_t>>> ReadChain(const std::string& cert_file) {
  QUARN_ASSIGN_OR_RETURN(SecretBuffer raw, ReadWhole(cert_file));
  const Error none = Error::New("mtls: certificate: no PEM-encoded certificate found");
  std::string_view text = Trim(AsText(raw));
  if (text.empty()) return none;
  PemReader reader(text);
  std::vector<std::vector<uint8_t>> chain;
  for (;;) {
    PemBlock block;
    if (!reader.Next(&block)) return none;
    if (block.type != "CERTIFICATE") {
      return Error::New("mtls: certificate: certificate contains PEM block '" + block.type + "'");
    }
    chain.emplace_back(block.data, block.data + block.len);
    if (Trim(reader.Rest()).empty()) return chain;
  }
}

// The value of the PEM header (of the "Name: value" lines) named exactly
// "DEK-Info", the mark of a legacy encrypted block; a mere mention of the
// word in another header's value is not one. False when there is none.
bool FindDEKInfo(std::string_view headers, std::string_view* value) {
  while (!headers.empty()) {
    size_t end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 1);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && Trim(line.substr(0, colon)) == "DEK-Info") {
      *value = Trim(line.substr(colon + 1));
      return true;
    }
  }
  return false;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<EvpPkeyPtr> ReadKey(const std::string& key_file, std::string_view password) {
  QUARN_ASSIGN_OR_RETURN(SecretBuffer raw, ReadWhole(key_file));
  const Error none = Error::New("mtls: invalid private key: no PEM-encoded private key found");
  std::string_view text = Trim(AsText(raw));
  if (text.empty()) return none;
  PemReader reader(text);
  PemBlock block;
  for (;;) {
    if (!reader.Next(&block)) return none;
    if (block.type != "CERTIFICATE") break;
    OPENSSL_clear_free(block.data, static_cast<size_t>(block.len));
    block.data = nullptr;
  }
  if (block.type != "PRIVATE KEY" && !EndsWith(block.type, " PRIVATE KEY")) {
    return Error::New("mtls: invalid private key: private key contains PEM block '" + block.type + "'");
  }

  std::string_view dek_info;
  if (FindDEKInfo(block.headers, &dek_info)) {
    if (password.empty()) return Error::New("mtls: private key is encrypted: password required");
    // The DEK-Info header alone names the cipher and IV. OpenSSL's header
    // parser insists on a "Proc-Type: 4,ENCRYPTED" line first, which some
    // writers leave out, so the two lines it wants are rebuilt here.
    EVP_CIPHER_INFO cipher;
    std::string rebuilt = "Proc-Type: 4,ENCRYPTED\nDEK-Info: ";
    rebuilt.append(dek_info);
    rebuilt.push_back('\n');
    std::vector<char> headers(rebuilt.begin(), rebuilt.end());
    headers.push_back('\0');
    if (PEM_get_EVP_CIPHER_INFO(headers.data(), &cipher) != 1 ||
        PEM_do_header(&cipher, block.data, &block.len, GivePassword, &password) != 1) {
      return SSLError("x509: decryption password incorrect");
    }
  }

  // The key block, re-encoded without headers, goes to OpenSSL's decoders,
  // which know PKCS #8 and the traditional RSA and EC forms.
  BioPtr pem(BIO_new(BIO_s_secmem()));
  if (pem == nullptr || PEM_write_bio(pem.get(), block.type.c_str(), "", block.data, block.len) <= 0) {
    return SSLError("cannot encode private key");
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(pem.get(), nullptr, NoPassword, nullptr);
  if (key == nullptr) return SSLError("tls: failed to parse private key");
  return EvpPkeyPtr(key);
}

Error AddCAFile(CertPool* pool, const std::string& path) {
  QUARN_ASSIGN_OR_RETURN(SecretBuffer raw, ReadWhole(path));
  if (pool->AppendPEM(AsText(raw)) == 0) return Error::New("mtls: failed to add CA certificate '" + path + "'");
  return Error();
}

std::string JoinPath(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::span<const uint8_t> BioBytes(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return n > 0 ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(n))
               : std::span<const uint8_t>();
}

}  // namespace

CertPool::CertPool() : store_(X509_STORE_new()) {}

size_t CertPool::AppendPEM(std::string_view pem) {
  if (store_ == nullptr) return 0;
  PemReader reader(pem);
  size_t n = 0;
  for (;;) {
    PemBlock block;
    if (!reader.Next(&block)) break;
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    Result<X509Ptr> cert =
        ParseCertificate(std::span<const uint8_t>(block.data, static_cast<size_t>(block.len)));
    if (!cert.ok()) {
      ERR_clear_error();
      continue;
    }
    // A certificate already in the store is not an error and still counts.
    if (X509_STORE_add_cert(store_.get(), cert->get()) == 1) ++n;
    ERR_clear_error();
  }
  added_ += n;
  return n;
}

bool CertPool::AddSystemRoots() {
  if (store_ == nullptr) return false;
  bool ok = X509_STORE_set_default_paths(store_.get()) == 1;
  ERR_clear_error();
  return ok;
}

Result<CertPool> ReadCertPool(const std::string& path) {
  InitOpenSSL();
  CertPool pool;
  if (pool.store() == nullptr) return SSLError("cannot create certificate store");
  pool.AddSystemRoots();
  if (path.empty()) return pool;

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    QUARN_RETURN_IF_ERROR(AddCAFile(&pool, path));
    return pool;
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return Error::FromErrno("readdirent", path, errno);
  fd.release();  // now owned by dir
  std::unique_ptr<DIR, int (*)(DIR*)> dir_owner(dir, ::closedir);
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Error::FromErrno("readdirent", path, errno);
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string file = JoinPath(path, entry->d_name);
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat est;
      if (::fstatat(::dirfd(dir), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::FromErrno("lstat", file, errno);
      }
      is_dir = S_ISDIR(est.st_mode);
    }
    if (is_dir) continue;
    QUARN_RETURN_IF_ERROR(AddCAFile(&pool, file));
  }
  return pool;
}

Result<TLSCertificate> ReadCertificate(const std::string& cert_file, const std::string& key_file,
                                       std::string_view password) {
  InitOpenSSL();
  QUARN_ASSIGN_OR_RETURN(std::vector<std::vector<uint8_t>> der, ReadChain(cert_file));
  QUARN_ASSIGN_OR_RETURN(EvpPkeyPtr key, ReadKey(key_file, password));
  std::vector<X509Ptr> chain;
  for (const std::vector<uint8_t>& block : der) {
    QUARN_ASSIGN_OR_RETURN(X509Ptr cert, ParseCertificate(block));
    chain.push_back(std::move(cert));
  }
  if (X509_check_private_key(chain[0].get(), key.get()) != 1) {
    return SSLError("tls: private key does not match public key");
  }
  return TLSCertificate(std::move(chain), std::move(key));
}

Error Stat(const std::string& cert_file, const std::string& key_file) {
  struct stat st;
  if (::stat(cert_file.c_str(), &st) != 0) return Error::FromErrno("stat", cert_file, errno);
  if (S_ISDIR(st.st_mode)) return Error::New("stat " + cert_file + ": certificate file is a directory");
  if (::stat(key_file.c_str(), &st) != 0) return Error::FromErrno("stat", key_file, errno);
  if (S_ISDIR(st.st_mode)) return Error::New("stat " + key_file + ": private key file is a directory");
  return Error();
}

Error WriteCertificate(const std::string& cert_file, const std::string& key_file, CertificateTemplate* tmpl) {
  QUARN_ASSIGN_OR_RETURN(PrivateKey key, GenerateKey());

  std::vector<uint8_t> serial(16);  // uniform below 2^128
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return Error::New("mtls: " + OpenSSLErrorText("random source failed"));
  }
  tmpl->serial_number = serial;
  QUARN_ASSIGN_OR_RETURN(X509Ptr cert, CreateSelfSignedCertificate(*tmpl, key.evp(), key.evp()));

  BioPtr cert_pem(BIO_new(BIO_s_mem()));
  if (cert_pem == nullptr || PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1) {
    return SSLError("cannot encode certificate or key");
  }
  QUARN_ASSIGN_OR_RETURN(SecretBuffer key_pem, MarshalPKCS8PrivateKeyPEM(key.evp()));
  // Each file is a new one that replaces the old by rename: a reader sees
  // a whole file or none, and an existing key file's wider mode, or a
  // symbolic link in its place, never sees the key. Both files existing
  // means a pair, so a key left without its certificate is replaced
  // first; otherwise the certificate comes first and the key completes the
  // pair.
  struct stat st;
  const bool cert_missing = ::lstat(cert_file.c_str(), &st) != 0 && errno == ENOENT;
  if (cert_missing) QUARN_RETURN_IF_ERROR(aio::WriteFile(key_file, key_pem.span(), 0600));
  QUARN_RETURN_IF_ERROR(aio::WriteFile(cert_file, BioBytes(cert_pem.get()), 0640));
  if (cert_missing) return Error();
  return aio::WriteFile(key_file, key_pem.span(), 0600);
}

}  // namespace quarn::mtls
