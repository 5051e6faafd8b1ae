// The server command: runs a node of a cluster on a data directory.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/x509.h>

#include "cmd/quarn/command_flags.h"
#include "cmd/quarn/commands.h"
#include "cmd/quarn/term.h"
#include "cmd/quarn/tls_setup.h"
#include "config/config.h"
#include "hsm/endpoint.h"
#include "hsm/soft.h"
#include "internal/base/mutex.h"
#include "internal/cluster/addr.h"
#include "internal/http/tls.h"
#include "internal/log/io.h"
#include "internal/log/logger.h"
#include "internal/log/term_handler.h"
#include "internal/sys/buildinfo.h"
#include "mtls/certificate_file.h"
#include "server.h"

namespace quarn::cli {

namespace {

constexpr std::string_view kServerUsage =
    "Usage:\n"
    "    quarn server [--address [IP]:PORT] [--host HOST] [--config FILE] DIR\n"
    "\n"
    "Options:\n"
    "    --address [IP]:PORT         The network interface the server listens on.\n"
    "                                Defaults to '0.0.0.0:7373', all interfaces.\n"
    "\n"
    "    --host HOST                 The address peers and clients reach this node at.\n"
    "                                Defaults to the first unicast IP address with\n"
    "                                the port of the listen address, else '127.0.0.1'.\n"
    "\n"
    "    --config FILE               Path to the server configuration file.\n"
    "                                Without one, the TLS certificates are taken from\n"
    "                                the folder '.quarn' in the user's home directory.\n";

constexpr std::string_view kDocumentation = "https://github.com/zorva/quarn#readme";
// Shared by the lookup, its error messages and the later wipe, which must all mean the same
// variable.
constexpr const char* kHSMKeyVariable = "ZORVA_KMS_HSM_KEY";

// The first usable address of an up, non-loopback interface: the first
// IPv4 address at once, else the first IPv6 one.
Result<std::string> lookupExternalIP() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::FromErrno("route ip+net", "", errno);
  // Frees the list on every return path below.
  std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> owner(list, ::freeifaddrs);
  std::string v6;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may list an interface without an address, so ifa_addr is checked before it is
    // read.
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0 || ifa->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      const uint32_t a = ntohl(sin->sin_addr.s_addr);
      const bool loopback = (a >> 24) == 127;
      const bool link_local = (a >> 16) == 0xA9FE;  // 169.254/16
      const bool multicast = (a >> 28) == 0xE;
      if (a == 0 || loopback || link_local || multicast) continue;
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      return std::string(text);
    }
    // Only remembered, not returned, because an IPv4 address may still follow later in the list.
    if (ifa->ifa_addr->sa_family == AF_INET6 && v6.empty()) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      const in6_addr& a = sin6->sin6_addr;
      if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
          IN6_IS_ADDR_MULTICAST(&a)) {
        continue;
      }
      if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4;
        std::memcpy(&v4, a.s6_addr + 12, 4);
        const uint32_t h = ntohl(v4.s_addr);
        if ((h >> 24) == 127 || (h >> 16) == 0xA9FE || (h >> 28) == 0xE || h == 0) continue;
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        return std::string(text);
      }
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
      v6 = text;
    }
  }
  if (!v6.empty()) return v6;
  return Error::New("no IP addrs");
}

// Accepts bare addresses only; "[::1]" with brackets or a port does not count. The buffer fits the
// larger of the two families.
bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The end of a certificate's validity.
Time NotAfter(X509* cert) {
  struct tm tm = {};
  // The broken-down time is in UTC, hence timegm rather than mktime, which would apply the local
  // time zone. A date that cannot be converted gives a default Time.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return Time();
  return Time::Unix(::timegm(&tm));
}

// Only logs; the certificate is used whatever its algorithm. Among EC keys just P-256 is reported,
// and a missing key is ignored.
void warnCertificateAlgorithm(const std::string& path, EVP_PKEY* key) {
  if (key == nullptr) return;
  if (EVP_PKEY_is_a(key, "RSA")) {
    log::Warnf("%s is an RSA certificate which can lead to performance degeneration. Consider using ML-DSA instead",
               path);
  } else if (EVP_PKEY_is_a(key, "ED25519")) {
    log::Warnf("%s uses a weak cryptographic algorithm: Ed25519. Consider using ML-DSA instead", path);
  } else if (EVP_PKEY_is_a(key, "EC")) {
    char group[80] = {0};
    size_t len = 0;
    // The same curve goes by two names, so both spellings are compared, here and in SchemesOf.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
        (std::string_view(group) == "prime256v1" || std::string_view(group) == "P-256")) {
      log::Warnf("%s uses a weak cryptographic algorithm: P-256. Consider using ML-DSA instead", path);
    }
  }
}

void warnExpiry(const std::string& path, X509* leaf) {
  const Time end = NotAfter(leaf);
  const Duration left = end.Sub(Time::Now());
  // Certificates with 48 hours or more left are not mentioned. The expired case is tested next, so
  // the "expires in" message only sees a positive remainder.
  if (left >= Duration::Hours(48)) return;
  if (left <= Duration()) {
    log::Warnf("Certificate %s expired on %s", path, end.FormatDateTime());
  } else {
    // The division drops the part of an hour: 47 and a half hours left are reported as 47, and 20
    // minutes as 0.
    log::Warnf("Certificate %s expires in %v", path, Duration::Hours(left.nanos() / Duration::Hours(1).nanos()));
  }
}

// The TLS 1.3 signature schemes that a key can sign with.
std::vector<uint16_t> SchemesOf(EVP_PKEY* key) {
  if (key == nullptr) return {};
  if (EVP_PKEY_is_a(key, "ML-DSA-44")) return {0x0904};
  if (EVP_PKEY_is_a(key, "ML-DSA-65")) return {0x0905};
  if (EVP_PKEY_is_a(key, "ML-DSA-87")) return {0x0906};
  if (EVP_PKEY_is_a(key, "ED25519")) return {0x0807};
  // TLS 1.3 gives RSA-PSS keys codes of their own, apart from those for plain RSA keys, so the two
  // types return different lists.
  if (EVP_PKEY_is_a(key, "RSA-PSS")) return {0x0809, 0x080a, 0x080b};
  if (EVP_PKEY_is_a(key, "RSA")) return {0x0804, 0x0805, 0x0806};
  // TLS 1.3 ties each ECDSA scheme to one curve, so the curve name decides and yields a single
  // code.
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[80] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return {};
    const std::string_view g = group;
    if (g == "prime256v1" || g == "P-256") return {0x0403};
    if (g == "secp384r1" || g == "P-384") return {0x0503};
    if (g == "secp521r1" || g == "P-521") return {0x0603};
  }
  return {};
}

std::shared_ptr<const http::Certificate> ToServing(const mtls::TLSCertificate& cert) {
  std::vector<http::X509Ptr> chain;
  for (const mtls::X509Ptr& c : cert.chain()) chain.push_back(http::RefX509(c.get()));
  // EvpPkeyPtr takes over one reference while `cert` keeps its own. Without the extra reference
  // the key would be released twice.
  EVP_PKEY_up_ref(cert.private_key());
  return http::Certificate::FromParts(std::move(chain), EvpPkeyPtr(cert.private_key()));
}

// The certificates the server presents; the hourly reload replaces the
// list as a whole while handshakes read it.
class CertificateList {
 public:
  using List = std::vector<std::shared_ptr<const http::Certificate>>;

  void Set(List list) {
    // The new list is built before the lock is taken, so readers wait only while the pointer is
    // exchanged.
    auto next = std::make_shared<const List>(std::move(list));
    MutexLock lock(&mu_);
    list_ = std::move(next);
  }
  // The caller shares ownership of the list it gets, so a Set during a handshake does not pull the
  // certificates away. Null until the first Set.
  std::shared_ptr<const List> Get() const {
    MutexLock lock(&mu_);
    return list_;
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<const List> list_ GUARDED_BY(mu_);
};

// Reads every entry that names a certificate or a key; the unreadable
// ones are logged and left out.
CertificateList::List ReloadCertificates(const config::TLSConfig& tls) {
  CertificateList::List out;
  for (const config::Certificate& entry : tls.certificates) {
    // Entries with both names empty are skipped, as at startup. A certificate that cannot be read
    // is only logged here, whereas at startup it ends the program.
    if (entry.certificate.empty() && entry.private_key.empty()) continue;
    Result<mtls::TLSCertificate> cert = mtls::ReadCertificate(entry.certificate, entry.private_key, entry.password);
    if (!cert.ok()) {
      log::Warnf("Failed to read server certificate: %v", cert.error());
      continue;
    }
    warnCertificateAlgorithm(entry.certificate, cert->private_key());
    warnExpiry(entry.certificate, cert->leaf());
    out.push_back(ToServing(*cert));
  }
  return out;
}

// The executable that `name` (the program's first argument) runs: a path
// when it holds a '/', else the first executable of that name on $PATH.
Result<std::string> LookPath(const std::string& name) {
  // Requires a regular file, since a folder can pass the X_OK check too.
  auto executable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return Error::New("exec: \"" + name + "\": not an executable file");
  }
  const char* path = std::getenv("PATH");
  // Without PATH the loop does not run at all. An empty part means the current folder:
  // "/usr/bin::/bin" tries /usr/bin, then ".", then /bin.
  for (std::string_view dirs = path != nullptr ? path : ""; path != nullptr;) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (executable(dir + "/" + name)) return dir + "/" + name;
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // last folder would be tried forever.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error::New("exec: \"" + name + "\": executable file not found in $PATH");
}

// Runs the executable anew in place of this process, with the same
// arguments and environment; returns only when that fails.
void RestartProcess() {
  const std::vector<std::string>& args = ProcessArgs();
  const std::string program = args.empty() ? "" : args[0];
  Result<std::string> binary = LookPath(program);
  if (!binary.ok()) {
    log::Errorf("failed to lookup binary %s: %v", program, binary.error());
    return;
  }
  // execv wants writable pointers and a closing null; the strings stay owned by `args`.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(binary->c_str(), argv.data());
  // Reached only when execv failed, because a successful call does not come back.
  log::Errorf("failed to restart server: %v", Error::FromErrno("exec", *binary, errno));
}

void PrintBanner(Server* srv, const sys::BinaryInfo& info) {
  const quarn::State s = srv->State();
  auto label = [](std::string_view text) {
    std::string padded(text);
    // Padded before colouring, so that the escape codes do not count towards the 14 columns and
    // the values line up.
    padded.resize(14, ' ');
    return Blue(padded) + " ";
  };
  std::string out = "\n";
  out += label("Version") + info.Version + " " + Dim("commit=" + info.CommitID) + "\n";
  out += label("HSM") + (s.HSM != nullptr ? s.HSM->Name() : std::string()) + "\n";
  out += label("Cluster") + Blue("ID     ") + " " + s.ClusterID + "\n";
  for (const auto& [id, addr] : s.Cluster) {
    out += std::string(14, ' ') + " " + "Node " + Blue(std::to_string(id)) + ": " + addr.String();
    // Marks this node among the members of the cluster.
    if (id == s.ID) out += " <-";
    out += "\n";
  }
  out += "\n";
  out += label("Documentation") + Blue("Web") + ": " + std::string(kDocumentation) + "\n";
  out += Blue(std::string(14, ' ')) + " " + Blue("CLI") + ": $ quarn help\n";
  out += "\n";
  out += label("Endpoint") + "https://" + s.Addr.String() + "\n";
  out += label("Admin") + s.Admin.String() + "\n";
  out += "\n";
  out += "=> Server is up and running...\n";
  out += "\n";
  (void)termOut().Write(out);
}

}  // namespace

// Settles the addresses, certificates and HSM key first, then prepares the state in DIR and runs
// the server until its context ends. Exit and Exitf must not return: the lines after a failed
// check go on to use the value that was checked.
void server(const std::string& name, const std::vector<std::string>& args) {
  CommandFlags flags(name, kServerUsage);
  std::string address, host, config_path;
  bool dev = false;
  flags.String(&address, "address", 0, "The network interface the server listens on");
  flags.Alias("addr", "address");
  flags.String(&host, "host", 0, "The address peers and clients reach this node at");
  flags.String(&config_path, "config", 0, "Path to the server configuration file");
  flags.Bool(&dev, "dev", 0, "");
  if (flags.ParseOrHelp(args)) return;

  log::Default().SetRecords({}, 10000);
  log::Default().Add(log::NewTermHandler(log::Stderr()));

  if (flags.NArg() == 0) Exit("no directory provided. Use 'quarn DIR'");
  if (flags.NArg() > 1) Exit("too many arguments");
  const std::string dir = flags.Args()[0];

  config::Config cfg;
  if (!config_path.empty()) {
    Result<config::Config> read = config::ReadFile(config_path);
    if (!read.ok()) Exitf("failed to read configuration file: %v", read.error());
    cfg = *std::move(read);
  }

  // The flag wins over the configuration file, which wins over the default.
  std::string listen = !address.empty() ? address : !cfg.addr.empty() ? cfg.addr : "0.0.0.0:7373";
  // Zero or a negative value counts as unset. The election timeout below is three times this, so
  // the default of 500 ms gives 1.5 s.
  if (cfg.heartbeat <= Duration()) cfg.heartbeat = Duration::Milliseconds(500);

  std::string own = host;
  if (own.empty()) {
    std::string listen_host, listen_port;
    if (Error err = hsm::SplitHostPort(listen, &listen_host, &listen_port)) {
      Exitf("invalid '--addr %s': %v", listen, err);
    }
    Result<std::string> ip = lookupExternalIP();
    const std::string h = ip.ok() ? *ip : "127.0.0.1";
    own = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + listen_port;
  }
  // Parsed before the certificate step, which puts this host name into the generated certificate.
  Result<cluster::Addr> own_addr = cluster::ParseAddr(own);
  if (!own_addr.ok()) Exitf("invalid '--host %s': %v", own, own_addr.error());

  // Certificates: the configuration's, else those of the per-user folder,
  // where a self-signed one is made on the first start.
  if (!cfg.tls || cfg.tls->certificates.empty()) {
    const std::string home = HomeDir();
    if (home.empty()) {
      if (!config_path.empty()) Exit("no TLS configuration provided");
      Exitf("failed to detect home directory: %v", Error::New("$HOME is not defined"));
    }
    // Created only when missing, so a TLS section that lists no certificates keeps its other
    // settings.
    if (!cfg.tls) cfg.tls.emplace();
    const std::string tls_dir = UserTLSDir();
    const std::string own_host = own_addr->Host();
    mtls::CertificateTemplate tmpl;
    tmpl.subject = {{"CN", "localhost"}};
    tmpl.not_before = Time::Now();
    // Valid for 90 days from now.
    tmpl.not_after = tmpl.not_before.Add(Duration::Hours(90 * 24));
    tmpl.key_usage = mtls::kKeyUsageDigitalSignature;
    tmpl.ext_key_usage = {mtls::ExtKeyUsage::kServerAuth};
    tmpl.basic_constraints_valid = true;
    tmpl.dns_names = {"localhost"};
    // The node's own host goes into the DNS names or the IP addresses depending on its form,
    // because clients check the two kinds separately.
    if (!own_host.empty() && !IsIP(own_host)) tmpl.dns_names.push_back(own_host);
    tmpl.ip_addresses = {"127.0.0.1"};
    if (IsIP(own_host) && own_host != "127.0.0.1") tmpl.ip_addresses.push_back(own_host);
    // Adds the external address as well, unless it is already listed. A failed lookup is no error
    // here; the certificate just lacks that entry.
    if (Result<std::string> ext = lookupExternalIP(); ext.ok() && *ext != own_host && *ext != "127.0.0.1") {
      tmpl.ip_addresses.push_back(*ext);
    }
    // The order matters: the folder has to be set up before configureTLS takes the settings from
    // it into cfg.tls, which the code below reads.
    initializeTLS(tls_dir, &tmpl);
    configureTLS(tls_dir, &*cfg.tls);
  }

  Result<mtls::CertPool> pool = mtls::ReadCertPool(cfg.tls->root_cas);
  if (!pool.ok()) Exitf("failed to read certificate authorities: %v", pool.error());

  CertificateList::List certs;
  for (const config::Certificate& entry : cfg.tls->certificates) {
    // An entry with neither name is skipped, while one with only half of the pair ends the program
    // with a message naming the file that was given.
    if (entry.certificate.empty() && entry.private_key.empty()) continue;
    if (entry.private_key.empty()) Exitf("no private key file specified for certificate %s", entry.certificate);
    if (entry.certificate.empty()) Exitf("no certificate file specified for private key %s", entry.private_key);
    Result<mtls::TLSCertificate> cert = mtls::ReadCertificate(entry.certificate, entry.private_key, entry.password);
    if (!cert.ok()) Exitf("failed to read server certificate: %v", cert.error());
    warnCertificateAlgorithm(entry.certificate, cert->private_key());
    warnExpiry(entry.certificate, cert->leaf());
    log::Debugf("Adding TLS server certificate '%s'", entry.certificate);
    certs.push_back(ToServing(*cert));
    // Adds the node's own certificate to the roots from the configuration. This happens before
    // configureHSM below is given the same store.
    X509_STORE_add_cert(pool->store(), cert->leaf());
    // The result of the add is not checked, and a failure would leave an entry in OpenSSL's
    // per-thread error queue that a later call could report as its own.
    ERR_clear_error();
  }
  // Still possible with a non-empty section, when all its entries were blank.
  if (certs.empty()) Exit("no TLS certificate provided");
  log::Debugf("Added %d TLS certificates", certs.size());
  // Shared by the two TLS callbacks and the reload thread, each of which holds its own reference.
  auto current = std::make_shared<CertificateList>();
  current->Set(std::move(certs));

  // The environment variable is consulted only when the configuration lists no HSM.
  if (cfg.hsms.empty()) {
    const char* key_text = std::getenv(kHSMKeyVariable);
    if (key_text == nullptr) Exitf("no HSM key found: '%s' is not present", kHSMKeyVariable);
    // key_text points into the environment block itself, so it has to be parsed before the wipe
    // below overwrites those bytes.
    Result<hsm::Key> key = hsm::ParseKey(key_text);
    if (!key.ok()) Exitf("invalid HSM key in '%s': %v", kHSMKeyVariable, key.error());
    cfg.hsms.push_back(std::make_shared<hsm::Key>(*std::move(key)));
  }
  configureHSM(pool->store(), cfg.hsms);
  // From here the key lives only in its backend. Wipe it from the process's
  // environment block as well, which the user's other processes can read
  // in /proc/<pid>/environ, and drop the variable.
  if (char* text = std::getenv(kHSMKeyVariable)) ::explicit_bzero(text, std::strlen(text));
  ::unsetenv(kHSMKeyVariable);

  // Its context is what the reload thread waits on and what ListenAndStart runs under, so one
  // signal ends both.
  InterruptWatch signals({SIGINT, SIGTERM});
  const Context& ctx = signals.ctx();

  Error info_err;
  const sys::BinaryInfo& info = sys::ReadBinaryInfo(&info_err);
  if (info_err) Exit(info_err);

  log::Debugf("Initializing server state in %s", dir);
  if (Error err = Init(dir, own_addr->Host(), own_addr->Port())) Exitf("failed to initialize server state: %v", err);

  auto srv = std::make_shared<Server>();
  srv->Addr = *own_addr;
  srv->Path = dir;
  srv->Admin = cfg.admin;
  srv->HSMs = cfg.hsms;
  http::ServerTlsConfig tls;
  tls.min_version = http::TlsVersion::kTLS13;
  tls.alpn = {"h2", "http/1.1"};
  // Any certificate serves any name: the first one whose key the client
  // can verify, else the first of the list.
  tls.get_certificate = [current](std::string_view) -> std::shared_ptr<const http::Certificate> {
    // Holding the list in a local pointer keeps it alive if a reload replaces it meanwhile.
    std::shared_ptr<const CertificateList::List> list = current->Get();
    if (list == nullptr || list->empty()) return nullptr;
    return list->front();
  };
  tls.get_certificate_for_hello = [current](std::string_view, const std::vector<uint16_t>& schemes)
      -> std::shared_ptr<const http::Certificate> {
    std::shared_ptr<const CertificateList::List> list = current->Get();
    if (list == nullptr || list->empty()) return nullptr;
    // With a single certificate there is nothing to choose, so the scheme search is skipped.
    if (list->size() == 1) return list->front();
    // List order is the preference. With an RSA certificate before an ML-DSA-65 one, a client
    // offering only 0x0905 gets the second, while one that also offers 0x0804 gets the first.
    for (const std::shared_ptr<const http::Certificate>& cert : *list) {
      for (uint16_t scheme : SchemesOf(cert->key())) {
        if (std::find(schemes.begin(), schemes.end(), scheme) != schemes.end()) return cert;
      }
    }
    // No certificate matches the offer; the first is presented anyway rather than none.
    return list->front();
  };
  srv->TLS = std::move(tls);
  srv->HeartbeatInterval = cfg.heartbeat;
  srv->ElectionTimeout = cfg.heartbeat * 3;
  srv->MinWriteQuorum = static_cast<int>(cfg.min_write_quorum);

  Server* raw = srv.get();
  // Captures a plain pointer, because the server keeps this callback and a shared_ptr to itself
  // would keep it from ever being freed. `srv` outlives the ListenAndStart call below.
  auto banner = [raw, &info] { PrintBanner(raw, info); };
  srv->Register(SignalStarted, banner);
  srv->Register(SignalNodeAdded, banner);
  srv->Register(SignalNodeRemoved, banner);
  // Returns only when the restart failed; the reason is then already in the log.
  srv->Register(SignalRestart, [] { RestartProcess(); });

  // The hourly reload; a detached task, so that it never holds up the end
  // of the process.
  const config::TLSConfig tls_section = *cfg.tls;
  // The captures are copies because a detached thread can outlive this function's local variables.
  std::thread([ctx, current, tls_section] {
    log::Debugf("Reloading TLS certificates every %v", Duration::Hours(1));
    // WaitFor gives true once the context has ended, which stops the loop. The wait comes first
    // since the certificates were read just now, so the first reload is an hour after the start.
    while (!ctx.WaitFor(Duration::Hours(1))) {
      CertificateList::List next = ReloadCertificates(tls_section);
      // When nothing could be read, the old certificates stay in use. When only some could, the
      // new list holds just those.
      if (next.empty()) continue;
      // Taken before the move, which leaves `next` without its contents.
      const size_t n = next.size();
      current->Set(std::move(next));
      log::Debugf("Reloaded %d TLS certificates", n);
    }
  }).detach();

  if (cfg.min_write_quorum < 2) {
    log::Warn(
        "No redundancy enforced during writes. For production deployments 'min_write_quorum: 2' is recommended. "
        "Ref: 'quarn help config'");
  }
  log::Info("Starting server instance...");
  // Blocks while the server runs. An empty Error means an orderly stop and leads to the goodbye
  // line; any other ends the program with its message.
  if (Error err = srv->ListenAndStart(ctx, listen)) Exit(std::string_view(err.message()));
  (void)termOut().Write("\n=> Stopping server... Goodbye.\n");
  signals.Stop();
}

}  // namespace quarn::cli
