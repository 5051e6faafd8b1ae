#include "hsm/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/http/tunnel.h"

namespace quarn::hsm {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A parsed IP address: family and 16 bytes (IPv4 in its mapped form).
struct IP {
  bool ok = false;
  bool v4 = false;
  uint8_t b[16] = {};
};

IP ParseIP(const std::string& s) {
  IP ip;
  uint8_t v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.ok = ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b + 12, v4, 4);
  } else if (inet_pton(AF_INET6, s.c_str(), ip.b) == 1) {
    ip.ok = true;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b, kMapped, 12) == 0;
  }
  return ip;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b, kOne, 16) == 0;
}

bool InCIDR(const IP& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  IP net = ParseIP(cidr.substr(0, slash));
  if (!net.ok || net.v4 != ip.v4) return false;
  char* end = nullptr;
  long bits = std::strtol(cidr.c_str() + slash + 1, &end, 10);  // NOLINT(runtime/int)
  if (*end != '\0' || bits < 0 || bits > (net.v4 ? 32 : 128)) return false;
  if (net.v4) bits += 96;
  for (long i = 0; i < bits; ++i) {  // NOLINT(runtime/int)
    int mask = 0x80 >> (i % 8);
    if ((ip.b[i / 8] & mask) != (net.b[i / 8] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY (or the loopback rule) sends `target` directly.
bool Direct(const std::string& no_proxy, const URL& target) {
  std::string host = Lower(target.Hostname());
  std::string port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (host == "localhost") return true;
  IP ip = ParseIP(host);
  if (ip.ok && IsLoopback(ip)) return true;
  size_t i = 0;
  while (i <= no_proxy.size()) {
    size_t j = no_proxy.find(',', i);
    if (j == std::string::npos) j = no_proxy.size();
    std::string entry = Lower(Trim(std::string_view(no_proxy).substr(i, j - i)));
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip.ok && InCIDR(ip, entry)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    std::string h, p;
    if (!SplitHostPort(entry, &h, &p)) {
      ehost = h;
      eport = p;
    }
    if (ehost.size() > 1 && ehost[0] == '[' && ehost.back() == ']') ehost = ehost.substr(1, ehost.size() - 2);
    IP eip = ParseIP(ehost);
    if (eip.ok) {
      if (ip.ok && std::memcmp(eip.b, ip.b, 16) == 0 && (eport.empty() || eport == port)) return true;
      continue;
    }
    if (!eport.empty() && eport != port) continue;
    if (ehost.rfind("*.", 0) == 0) ehost = ehost.substr(1);
    if (ehost[0] == '.') {
      if (host.size() > ehost.size() && host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0) {
        return true;
      }
      if (host == ehost.substr(1)) return true;
    } else if (host == ehost ||
               (host.size() > ehost.size() + 1 &&
                host.compare(host.size() - ehost.size() - 1, ehost.size() + 1, "." + ehost) == 0)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<URL>> ParseProxyValue(const std::string& value) {
  Result<URL> u = ParseURL(value);
  if (value.find("://") == std::string::npos && (!u.ok() || u->host.empty())) {
    Result<URL> retry = ParseURL("http://" + value);
    if (retry.ok()) return std::optional<URL>(std::move(retry).value());
  }
  // The value may carry the proxy's password: it never reaches an error.
  if (!u.ok()) return Errorf("invalid proxy address %q: %v", RedactURLText(value), u.error());
  return std::optional<URL>(std::move(u).value());
}

std::string Getenv2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

Mutex g_env_mu;
ProxySelector* g_env_override GUARDED_BY(g_env_mu) = nullptr;


http::ProxyAuth AuthOf(const URL& proxy) {
  http::ProxyAuth a;
  a.has_user = proxy.has_user;
  a.user = proxy.username;
  a.password = proxy.password;
  return a;
}

}  // namespace

ProxySelector ProxySelectorFromConfig(ProxyConfig config) {
  return [config](const URL& target) -> Result<std::optional<URL>> {
    const std::string& value = target.scheme == "https" ? config.https_proxy : config.http_proxy;
    if (value.empty()) return std::optional<URL>();
    if (Direct(config.no_proxy, target)) return std::optional<URL>();
    return ParseProxyValue(value);
  };
}

ProxySelector EnvironmentProxy() {
  {
    MutexLock lock(&g_env_mu);
    if (g_env_override != nullptr) return *g_env_override;
  }
  static const ProxySelector env = ProxySelectorFromConfig(ProxyConfig{
      Getenv2("HTTP_PROXY", "http_proxy"), Getenv2("HTTPS_PROXY", "https_proxy"), Getenv2("NO_PROXY", "no_proxy")});
  return env;
}

void SetEnvironmentProxyForTesting(ProxySelector selector) {
  MutexLock lock(&g_env_mu);
  delete g_env_override;
  g_env_override = selector ? new ProxySelector(std::move(selector)) : nullptr;
}

Error proxyConnect(Conn* conn, const URL& proxy, std::string_view target) {
  return http::ConnectTunnel(conn, AuthOf(proxy), target);
}

std::string socksReplyText(uint8_t code) { return http::SocksReplyText(code); }

Error socksConnect(Conn* conn, const URL& proxy, std::string_view target) {
  return http::SocksTunnel(conn, AuthOf(proxy), target);
}

http::ProxyHop HopOf(const URL& proxy) {
  http::ProxyHop hop;
  hop.scheme = proxy.scheme;
  hop.address = hostPort(proxy);
  hop.name = proxy.host;
  hop.server_name = proxy.Hostname();
  hop.auth = AuthOf(proxy);
  return hop;
}

Result<std::unique_ptr<Conn>> dialProxy(const Context& ctx, std::string_view /*network*/, const URL& proxy,
                                        const TLSConfig* tls, const TCPDialOptions& options) {
  http::ConnTlsConfig conn_tls = ToConnTls(tls != nullptr ? *tls : TLSConfig());
  http::ProxyDialOptions o;
  o.tcp = options;
  o.tls = &conn_tls;
  return http::DialProxyConn(ctx, HopOf(proxy), o);
}

}  // namespace quarn::hsm
