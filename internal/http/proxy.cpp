/*
 * Decides whether a request goes direct or through a proxy, and opens tunnels over a connected
 * socket. A selector picks the proxy value by URL scheme, then asks ProxyBypassed, which
 * lowercases the host and tests loopback before the no_proxy list; for a remaining target the
 * value is parsed into a Url. ProxyConnect is independent of selection: it sends a CONNECT request
 * on the given descriptor, reads the reply header and accepts status 200 alone, leaving the
 * descriptor open on success and failure.
 */
#include "internal/http/proxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/http/dial_internal.h"

namespace quarn::http {

namespace {

// A variable set to the empty string counts as unset, so the lower-case one is still tried.
std::string Getenv2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An IPv4 address fills the first 4 bytes and leaves the other 12 zero, which lets two addresses
// of one family be compared over all 16.
struct IP {
  int family = 0;
  unsigned char bytes[16] = {};
};

bool ParseIP(const std::string& s, IP* ip) {
  if (inet_pton(AF_INET, s.c_str(), ip->bytes) == 1) {
    ip->family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip->bytes) == 1) {
    ip->family = AF_INET6;
    return true;
  }
  return false;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  IP ip;
  if (!ParseIP(host, &ip)) return false;
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(ip.bytes, kLoop6, 16) == 0) return true;
  // IPv4-mapped loopback.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.bytes, kMapped, 12) == 0 && ip.bytes[12] == 127;
}

bool InCidr(const IP& ip, const IP& net, int bits) {
  if (ip.family != net.family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(ip.bytes, net.bytes, static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (net.bytes[full] & mask);
}

// Whether NO_PROXY sends `host` (at `port`) direct.
bool NoProxyMatches(const std::string& no_proxy, const std::string& host, uint16_t port) {
  IP hip;
  bool host_is_ip = ParseIP(host, &hip);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = Lower(Trim(std::string_view(no_proxy).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      IP net;
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (host_is_ip && ParseIP(entry.substr(0, slash), &net) && bits >= 0 &&
          bits <= (net.family == AF_INET ? 32 : 128) && InCidr(hip, net, bits)) {
        return true;
      }
      continue;
    }
    // An optional port restricts the entry.
    std::string name = entry;
    int want_port = -1;
    // Brackets set an IPv6 address apart from its port: "[::1]:8080" gives the name "::1" and port
    // 8080.
    if (!name.empty() && name[0] == '[') {
      size_t close = name.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < name.size() && name[close + 1] == ':') want_port = std::atoi(name.c_str() + close + 2);
      name = name.substr(1, close - 1);
    } else if (size_t colon = name.rfind(':'); colon != std::string::npos && name.find(':') == colon) {
      // A port is split off at a sole colon; two or more mean a bare IPv6 address, such as
      // "fe80::1", which is kept whole.
      want_port = std::atoi(name.c_str() + colon + 1);
      name = name.substr(0, colon);
    }
    if (want_port >= 0 && want_port != port) continue;
    IP eip;
    if (ParseIP(name, &eip)) {
      if (host_is_ip && eip.family == hip.family && std::memcmp(eip.bytes, hip.bytes, 16) == 0) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which matches a.example.com but not example.com; a
    // plain "example.com" matches both, and the dot test below keeps out notexample.com.
    if (name.starts_with("*.")) name = name.substr(1);
    if (name.empty()) continue;
    if (name[0] == '.') {
      if (host.ends_with(name)) return true;
      continue;
    }
    if (host == name || (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

Result<std::optional<Url>> ParseProxy(const std::string& value) {
  std::string v = value;
  if (v.find("://") == std::string::npos) v = "http://" + v;
  auto u = ParseUrl(v);
  if (!u.ok()) return Errorf("invalid proxy configuration: %w", u.error());
  if (u->host.empty()) return Errorf("invalid proxy configuration: proxy %q has no host", value);
  return std::optional<Url>(*u);
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv env;
  env.https_proxy = Getenv2("HTTPS_PROXY", "https_proxy");
  env.http_proxy = Getenv2("HTTP_PROXY", "http_proxy");
  env.no_proxy = Getenv2("NO_PROXY", "no_proxy");
  return env;
}

ProxyFunc ProxyFromSettings(ProxyEnv env) {
  return [env](const Url& target) -> Result<std::optional<Url>> {
    const std::string& value = target.scheme == "https" ? env.https_proxy : env.http_proxy;
    if (value.empty()) return std::optional<Url>();
    // Bypass is tested before parsing, so a host reached directly does not meet an error in the
    // proxy value.
    if (ProxyBypassed(env.no_proxy, target.host, target.effective_port())) return std::optional<Url>();
    return ParseProxy(value);
  };
}

bool ProxyBypassed(const std::string& no_proxy, const std::string& host, uint16_t port) {
  std::string h = Lower(host);  // names match whatever their case
  return IsLoopback(h) || NoProxyMatches(no_proxy, h, port);
}

ProxyFunc ProxyFromEnvironment() {
  // Initialised on the first call; later changes to the environment are not seen.
  static const ProxyEnv env = ProxyEnv::FromEnvironment();
  return ProxyFromSettings(env);
}

Error ProxyConnect(int fd, const Url& proxy, const std::string& target, const Context& ctx, Duration timeout) {
  // One deadline covers both sending and receiving, so slow partial progress does not extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.nanos());
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: quarn\r\n";
  if (proxy.has_user) {
    req += "Proxy-Authorization: Basic " + base64::EncodeStd(proxy.user + ":" + proxy.password) + "\r\n";
  }
  req += "\r\n";
  size_t off = 0;
  while (off < req.size()) {
    QUARN_RETURN_IF_ERROR(WaitFd(fd, POLLOUT, ctx, deadline));
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. A short send
    // advances off and loops for the rest.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Error::FromErrno("write", "", errno);
    }
    off += static_cast<size_t>(n);
  }
  std::string resp;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (resp.size() > 8192) return Error::New("proxy response header too long");
    QUARN_RETURN_IF_ERROR(WaitFd(fd, POLLIN, ctx, deadline));
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Error::FromErrno("read", "", errno);
    }
    if (n == 0) return Error::New("unexpected EOF");
    resp.append(buf, static_cast<size_t>(n));
    // Searches the whole buffer, since the blank line may be split between two reads.
    end = resp.find("\r\n\r\n");
  }
  // "HTTP/1.1 200 Connection established"
  size_t sp = resp.find(' ');
  size_t eol = resp.find("\r\n");
  if (sp == std::string::npos || sp > eol || !resp.starts_with("HTTP/1.")) {
    return Error::New("malformed proxy response");
  }
  // For the line above, sp is 8 and eol is 35, giving "200 Connection established"; a code such as
  // 2000 fails the space test that follows.
  std::string status = resp.substr(sp + 1, eol - sp - 1);
  if (!status.starts_with("200") || (status.size() > 3 && status[3] != ' ')) {
    return Errorf("CONNECT to %s failed: %s", target, status);
  }
  // Bytes past the header have already left the socket and are not handed to the caller, so the
  // tunnel would lose them.
  if (resp.size() > end + 4) return Error::New("proxy sent data before the tunnel was used");
  return Error();
}

}  // namespace quarn::http
