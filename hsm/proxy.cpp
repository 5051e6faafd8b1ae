#include "hsm/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"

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

// Reads the rest of an HTTP response head through a 4096-byte buffer.
struct HeadReader {
  Conn* conn;
  std::string buf;
  Error ReadHead(std::string* head) {
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        *head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        return Error();
      }
      if (buf.size() > 65536) return Error::New("malformed HTTP response: header too long");
      uint8_t chunk[4096];
      Result<size_t> n = conn->Read(chunk);
      if (!n.ok()) {
        if (Is(n.error(), kErrEOF)) return kErrUnexpectedEOF;
        return n.error();
      }
      buf.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }
};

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
  std::string req = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n";
  req += "User-Agent: " + std::string(kUserAgent) + "\r\n";
  if (proxy.has_user) {
    req += "Proxy-Authorization: Basic " + base64::EncodeStd(proxy.username + ":" + proxy.password) + "\r\n";
  }
  req += "\r\n";
  QUARN_RETURN_IF_ERROR(conn->Write(req));
  HeadReader reader{conn, {}};
  std::string head;
  QUARN_RETURN_IF_ERROR(reader.ReadHead(&head));
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  size_t sp = line.find(' ');
  if (line.substr(0, 5) != "HTTP/" || sp == std::string_view::npos) {
    return Errorf("malformed HTTP response %q", line);
  }
  std::string_view status = line.substr(sp + 1);
  if (status.size() < 3 || !std::isdigit(static_cast<unsigned char>(status[0])) ||
      !std::isdigit(static_cast<unsigned char>(status[1])) || !std::isdigit(static_cast<unsigned char>(status[2])) ||
      (status.size() > 3 && status[3] != ' ')) {
    return Errorf("malformed HTTP status code %q", status);
  }
  if (status.substr(0, 3) != "200") return Errorf("CONNECT to %s failed: %s", target, status);
  if (!reader.buf.empty()) return Error::New("proxy sent data before the tunnel was used");
  return Error();
}

std::string socksReplyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return Format("unknown reply code %d", code);
  }
}

Error socksConnect(Conn* conn, const URL& proxy, std::string_view target) {
  std::string host, port_text;
  QUARN_RETURN_IF_ERROR(SplitHostPort(target, &host, &port_text));
  uint32_t port = 0;
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    if (c < '0' || c > '9') port_ok = false;
    if (port_ok) port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!port_ok || port > 65535) return Errorf("invalid port %q", port_text);

  const bool auth = proxy.has_user;
  std::vector<uint8_t> greeting = auth ? std::vector<uint8_t>{5, 2, 0, 2} : std::vector<uint8_t>{5, 1, 0};
  QUARN_RETURN_IF_ERROR(conn->Write(greeting));
  uint8_t choice[2];
  QUARN_RETURN_IF_ERROR(ReadFull(conn, choice));
  if (choice[0] != 5) return Errorf("unsupported SOCKS version %d", choice[0]);
  switch (choice[1]) {
    case 0:
      break;
    case 2: {
      if (!auth) return Error::New("proxy chose an authentication method that was not offered");
      const std::string& user = proxy.username;
      const std::string& pass = proxy.password;
      if (user.empty() || user.size() > 255 || pass.size() > 255) {
        return Error::New("invalid SOCKS5 username or password");
      }
      std::vector<uint8_t> msg;
      msg.push_back(1);
      msg.push_back(static_cast<uint8_t>(user.size()));
      msg.insert(msg.end(), user.begin(), user.end());
      msg.push_back(static_cast<uint8_t>(pass.size()));
      msg.insert(msg.end(), pass.begin(), pass.end());
      Error werr = conn->Write(msg);
      std::fill(msg.begin(), msg.end(), 0);
      QUARN_RETURN_IF_ERROR(werr);
      uint8_t status[2];
      QUARN_RETURN_IF_ERROR(ReadFull(conn, status));
      if (status[1] != 0) return Error::New("SOCKS5 authentication failed");
      break;
    }
    case 0xff:
      return Error::New("no acceptable authentication methods");
    default:
      return Errorf("proxy chose an authentication method that was not offered: %d", choice[1]);
  }

  std::vector<uint8_t> req = {5, 1, 0};
  uint8_t v4[4], v6[16];
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) {
    req.push_back(1);
    req.insert(req.end(), v4, v4 + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    if (std::memcmp(v6, kMapped, 12) == 0) {
      req.push_back(1);
      req.insert(req.end(), v6 + 12, v6 + 16);
    } else {
      req.push_back(4);
      req.insert(req.end(), v6, v6 + 16);
    }
  } else {
    if (host.size() >= 256) return Errorf("host name %q is too long", host);
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  QUARN_RETURN_IF_ERROR(conn->Write(req));

  uint8_t reply[4];
  QUARN_RETURN_IF_ERROR(ReadFull(conn, reply));
  if (reply[0] != 5) return Errorf("unsupported SOCKS version %d", reply[0]);
  if (reply[1] != 0) return Errorf("CONNECT to %s failed: %s", target, socksReplyText(reply[1]));
  size_t len;
  switch (reply[3]) {
    case 1:
      len = 4;
      break;
    case 4:
      len = 16;
      break;
    case 3: {
      uint8_t n;
      QUARN_RETURN_IF_ERROR(ReadFull(conn, std::span<uint8_t>(&n, 1)));
      len = n;
      break;
    }
    default:
      return Errorf("unsupported SOCKS5 address type %d", reply[3]);
  }
  std::vector<uint8_t> bound(len + 2);
  return ReadFull(conn, bound);
}

Result<std::unique_ptr<Conn>> dialProxy(const Context& ctx, std::string_view /*network*/, const URL& proxy,
                                        const TLSConfig* tls, const TCPDialOptions& options) {
  Result<std::unique_ptr<Conn>> c = DialTCP(ctx, hostPort(proxy), options);
  if (!c.ok()) return Errorf("proxy %s: %w", proxy.host, c.error());
  if (proxy.scheme != "https") return c;
  TLSConfig cfg = tls != nullptr ? *tls : TLSConfig();
  cfg.server_name = proxy.Hostname();
  cfg.next_protos.clear();
  Result<std::unique_ptr<Conn>> t = handshake(ctx, std::move(c).value(), cfg);
  if (!t.ok()) return Errorf("proxy %s: %w", proxy.host, t.error());
  return t;
}

}  // namespace quarn::hsm
