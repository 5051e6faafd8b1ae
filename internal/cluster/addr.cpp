/*
 * Splits host-port text into an Addr, and turns an Addr into text, a URL or a protobuf message.
 * ParseAddr checks only the shape and a non-empty host; the port stays text, so URL and MarshalPB
 * each check its digits and can still refuse an Addr that parsed. Equal treats the different
 * spellings of the local machine as one host.
 */
#include "internal/cluster/addr.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/base/format.h"
#include "internal/protobuf/db.pb.h"

namespace quarn::cluster {
namespace {

Error addrError(std::string_view addr, std::string_view why) {
  return Error::New(Format("address %s: %s", addr, why));
}

// The standard host-port split: brackets are stripped from an IPv6 host and
// the port may hold any characters.
Error splitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, kMissingPort);
  std::string_view h;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    // The last colon must directly follow the bracket, as in "[::1]:80" with end 4 and i 5.
    // "[::1]:80:90" has too many colons, and "[::1]80" has no port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, kTooManyColons);
      return addrError(hostport, kMissingPort);
    }
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return addrError(hostport, kTooManyColons);
  }
  // j and k start past the brackets already accepted, so only stray ones are found.
  if (hostport.find('[', j) != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrError(hostport, "unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(hostport.substr(i + 1));
  return Error();
}

bool isIPLoopback(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

Result<Addr> ParseAddr(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.substr(0, kScheme.size()) == kScheme) text.remove_prefix(kScheme.size());
  std::string host, port;
  Error err = splitHostPort(text, &host, &port);
  if (err) return Errorf("cluster: invalid addr: %v", err);
  if (host.empty()) return Error::New("cluster: invalid addr: host is empty");
  return Addr(std::move(host), std::move(port));
}

std::string Addr::String() const {
  // A colon in the host means IPv6, whose brackets were stripped in parsing and must return to
  // keep the port apart.
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + port_;
  return host_ + ":" + port_;
}

Result<std::string> Addr::URL(std::initializer_list<std::string_view> elems) const {
  for (char c : port_) {
    if (c < '0' || c > '9') {
      return Errorf("parse %q: invalid port %q after host", "https://" + String(), ":" + port_);
    }
  }
  if (host_.find_first_of("/?#@ ") != std::string::npos) {
    return Errorf("parse %q: invalid character in host name", "https://" + String());
  }
  std::string url = "https://" + String();
  if (elems.size() == 0) return url;
  std::string path;
  for (std::string_view e : elems) {
    path += '/';
    path += e;
  }
  // Joined elements never leave doubled slashes behind.
  std::string clean;
  // The elements "/v1/" and "x" join to "//v1//x", which becomes "/v1/x".
  for (char c : path) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean += c;
  }
  return url + clean;
}

bool Addr::isLoopback() const { return host_ == "localhost" || isIPLoopback(host_); }

bool Addr::Equal(const Addr& other) const {
  if (port_ != other.port_) return false;
  if (host_ == other.host_) return true;
  return isLoopback() && other.isLoopback();
}

Error Addr::MarshalPB(zorvasrv::kms::Addr* msg) const {
  // Without this test the loop would not run and an empty port would be sent as 0.
  if (port_.empty()) return Errorf("strconv.ParseUint: parsing %q: invalid syntax", port_);
  uint64_t n = 0;
  for (char c : port_) {
    if (c < '0' || c > '9') return Errorf("strconv.ParseUint: parsing %q: invalid syntax", port_);
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps n at 655359 or less, so a port text of any length cannot wrap
    // it.
    if (n > 65535) return Errorf("strconv.ParseUint: parsing %q: value out of range", port_);
  }
  msg->set_host(host_);
  msg->set_port(static_cast<uint32_t>(n));
  return Error();
}

void Addr::UnmarshalPB(const zorvasrv::kms::Addr& msg) {
  host_ = msg.host();
  // The port comes back in plain decimal: "0080" is sent as 80 and returns as "80".
  port_ = std::to_string(msg.port());
}

}  // namespace quarn::cluster
