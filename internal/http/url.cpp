/*
 * Splits URL text into its parts and builds host and request strings back from them. ParseUrl cuts
 * from the outside in: scheme, then authority against path and query, then user information, then
 * host and port. Only the user information is percent-decoded; path and query keep their escapes.
 * Errors return before the Url is handed out, so a caller sees a complete result or none.
 */
#include "internal/http/url.h"

#include <charconv>

#include "internal/base/format.h"

namespace quarn::http {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each escape once, so "%2541" gives "%41" and not "A". A plus sign stays as it is.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // Both digits must lie inside s: "%4" has size 2, and 0 + 2 >= 2 rejects it before Hex reads
      // past the end.
      if (i + 2 >= s.size()) return Error::New("invalid URL escape");
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return Error::New("invalid URL escape " + Quote(s.substr(i, 3)));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}
}  // namespace

uint16_t Url::effective_port() const {
  if (has_port) return port;
  if (scheme == "https") return 443;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;
  return 80;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  // A colon in the host marks it as IPv6: "::1" with 443 gives "[::1]:443".
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

std::string Url::host_port() const { return JoinHostPort(host, effective_port()); }

std::string Url::request_target() const {
  std::string t = path.empty() ? "/" : path;
  if (!query.empty()) t += "?" + query;
  return t;
}

Result<Url> ParseUrl(std::string_view text) {
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Errorf("parse %q: missing scheme", text);
  u.scheme = Lower(text.substr(0, sep));
  for (char c : u.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return Errorf("parse %q: invalid scheme", text);
    }
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The fragment goes first, so a question mark after '#' is not taken for the start of a query.
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (size_t q = tail.find('?'); q != std::string_view::npos) {
    u.path = std::string(tail.substr(0, q));
    u.query = std::string(tail.substr(q + 1));
  } else {
    u.path = std::string(tail);
  }
  // The last '@' ends the user information, so an unescaped '@' in a password survives; the first
  // ':' inside it ends the user name, so a password may hold colons too.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.has_user = true;
    size_t colon = info.find(':');
    QUARN_ASSIGN_OR_RETURN(u.user, Unescape(info.substr(0, colon)));
    if (colon != std::string_view::npos) {
      QUARN_ASSIGN_OR_RETURN(u.password, Unescape(info.substr(colon + 1)));
    }
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Errorf("parse %q: missing ']' in host", text);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Errorf("parse %q: invalid port", text);
      port = after.substr(1);
      u.has_port = true;
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    u.has_port = true;
  }
  if (u.has_port) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // Nothing but digits up to the end passes: "host:" fails as empty, "80x" because parsing stops
    // early, 65536 on range.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535) {
      return Errorf("parse %q: invalid port %q", text, port);
    }
    u.port = static_cast<uint16_t>(v);
  }
  u.host = Lower(host);
  return u;
}

}  // namespace quarn::http
