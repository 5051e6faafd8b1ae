/*
 * Turns configured endpoint texts into URL values, and those into request targets and dial
 * addresses. For a list, parseEndpoints is the way in: parseURL supplies a missing scheme,
 * ParseURL splits and checks the text, and the result is normalised so that equal endpoints
 * collapse into one. Path, query and user information stay escaped as written, with decoded copies
 * of just the user name and password. Error messages quote the input through RedactURLText or
 * URL::Redacted, which put xxxxx in place of the password.
 */
#include "hsm/endpoint.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "internal/base/format.h"

namespace quarn::hsm {
namespace {

// The cast matters here and in the helpers below: the ctype functions are undefined for negative
// values, which a plain char above 0x7f can have.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a character that passed IsHex; whatever is neither a digit nor a to f is taken as A to
// F.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Percent-decodes `s`; false on a malformed escape.
bool Unescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two more characters, so "%4" fails, while "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      out->push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

// Takes an unsigned char so that the shift yields an index from 0 to 15: 0xC3 becomes "%C3".
void AppendEscaped(std::string* out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

// '%', '?' and '#' are left out on purpose: bare, they would start an escape, the query or the
// fragment.
bool PathSafe(char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string EscapePath(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (PathSafe(c)) {
      out.push_back(c);
    } else {
      AppendEscaped(&out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Escapes what may not stand in a path but leaves valid escapes alone, so
// that elements given in escaped form pass through unchanged.
std::string EscapePathKeepEscapes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // "%2F" is copied whole, whereas the '%' of "100%" has no two hex digits after it and becomes
    // "%25".
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.append(s.substr(i, 3));
      i += 2;
    } else if (PathSafe(c)) {
      out.push_back(c);
    } else {
      AppendEscaped(&out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A path whose escaped form differs from the default escaping of its
// decoded form (an escaped slash, say) must stay exactly as written.
bool PathHasSignificantEscapes(std::string_view path) {
  if (path.find('%') == std::string_view::npos) return false;
  std::string plain;
  if (!Unescape(path, &plain)) return true;
  // "/a%20b" decodes and escapes back to itself, so its escape is not significant. "/a%2Fb" comes
  // back as "/a/b" and so is.
  return EscapePath(plain) != path;
}

}  // namespace

namespace {

// Where a URL text's authority starts and (by its first '/', '?' or '#')
// ends.
std::string_view Authority(std::string_view text, size_t* start) {
  *start = text.find("://");
  *start = *start == std::string_view::npos ? 0 : *start + 3;
  size_t end = text.find_first_of("/?#", *start);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(*start, end - *start);
}

// A password holding '/', '?' or '#' ends the authority early, and the text
// no longer parses as meant: its authority has no '@', but one follows.
bool UserInfoCutShort(std::string_view text) {
  size_t start;
  std::string_view authority = Authority(text, &start);
  if (authority.find('@') != std::string_view::npos) return false;
  size_t last = text.rfind('@');
  return last != std::string_view::npos && last >= start &&
         text.substr(start, last - start).find(':') != std::string_view::npos;
}

}  // namespace

std::string RedactURLText(std::string_view text) {
  size_t start;
  std::string_view authority = Authority(text, &start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    // The last '@' then marks the end of the user information, so that no
    // piece of such a password shows.
    if (!UserInfoCutShort(text)) return std::string(text);
    at = text.rfind('@') - start;
    authority = text.substr(start, at + 1);
  }
  // The first ':' ends the user name; later ones belong to the password.
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

namespace {

std::string RedactText(std::string_view text) { return RedactURLText(text); }

// Parse errors are built here so that the quoted text is redacted first.
Error ParseError(std::string_view text, std::string_view reason) {
  return Errorf("parse %q: %s", RedactText(text), reason);
}

bool ValidHostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

// True for an empty string, so "host:" is accepted; hostPort then fills in the default port.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "what %q where" with a piece of the text. When a password ended the
// authority early, the host field holds part of it, so the reason names no
// piece.
std::string Reason(std::string_view text, std::string_view what, std::string_view piece, std::string_view where) {
  if (UserInfoCutShort(text)) return Format("%s %s", what, where);
  return Format("%s %q %s", what, piece, where);
}

// Checks host and port without changing them. Brackets enclose an IPv6 address, whose own colons
// must not be taken for the start of the port; without brackets the last ':' starts it.
Error ParseHost(std::string_view text, std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return ParseError(text, "missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !AllDigits(rest.substr(1)))) {
      return ParseError(text, Reason(text, "invalid port", rest, "after host"));
    }
    name = host.substr(1, close - 1);
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view port = host.substr(colon);
      if (!AllDigits(port.substr(1))) {
        return ParseError(text, Reason(text, "invalid port", port, "after host"));
      }
      name = host.substr(0, colon);
    }
  }
  // A bracket left in the name at this point is misplaced, although ValidHostChar lets it pass.
  for (char c : name) {
    if (!ValidHostChar(c) || c == '[' || c == ']') {
      return ParseError(text, Reason(text, "invalid character", std::string(1, c), "in host name"));
    }
  }
  return Error();
}

// '@' is allowed because ParseURL splits at the last one, so an earlier '@' can be part of the
// password.
bool ValidUserinfoChar(char c) {
  if (IsUnreserved(c)) return true;
  return std::string_view("!$&'()*+,;=:%@").find(c) != std::string_view::npos;
}

// Lexical clean-up of a slash-separated path, as for file names.
std::string CleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    // Empty and "." segments vanish, which also merges doubled slashes: "/a//./b" becomes "/a/b".
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // ".." removes the segment before it. At the top of a rooted path it is dropped, so "/../a"
      // becomes "/a"; a relative path keeps it.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

// Writes the user information as it was given, password included, so messages should use Redacted
// instead.
std::string URL::String() const {
  std::string out = scheme + "://";
  if (has_user) out += raw_user + "@";
  out += host;
  if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
  out += path;
  if (force_query || !query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string URL::Redacted() const {
  if (!has_password) return String();
  URL r = *this;
  size_t colon = raw_user.find(':');
  r.raw_user = raw_user.substr(0, colon) + ":xxxxx";
  return r.String();
}

// Returns an IPv6 address without its brackets: "[::1]:8443" gives "::1". JoinHostPort puts them
// back.
std::string URL::Hostname() const {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

// For a bracketed host the search begins at ']', past the colons of the address.
std::string URL::Port() const {
  size_t start = 0;
  if (!host.empty() && host[0] == '[') {
    start = host.find(']');
    if (start == std::string::npos) return "";
  }
  size_t colon = host.find(':', start);
  return colon == std::string::npos ? "" : host.substr(colon + 1);
}

std::string URL::RequestURI() const {
  std::string out = path.empty() ? "/" : path;
  if (out[0] != '/') out = "/" + out;
  if (force_query || !query.empty()) out += "?" + query;
  return out;
}

// Peels the text from both ends: fragment, scheme, query, then authority, and what is left is the
// path. Control characters are refused first, so no line break can get into a request line built
// from the result.
Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(text, "net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  // The fragment goes before the query because a '?' after the '#' belongs to the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, '+', '-' or '.', up to ':'.
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      colon = i;
    }
    break;
  }
  if (colon == std::string_view::npos) {
    size_t first = rest.find_first_of("/?");
    if (rest.substr(0, first).find(':') != std::string_view::npos) {
      return ParseError(text, "first path segment in URL cannot contain colon");
    }
    return ParseError(text, "missing protocol scheme");
  }
  u.scheme = ToLower(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    // Remembers a bare trailing '?', which String and RequestURI would otherwise lose.
    u.force_query = u.query.empty();
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      host = authority.substr(at + 1);
      for (char c : info) {
        if (!ValidUserinfoChar(c)) return ParseError(text, "net/url: invalid userinfo");
      }
      u.has_user = true;
      u.raw_user = std::string(info);
      std::string_view user = info, pass;
      if (size_t c = info.find(':'); c != std::string_view::npos) {
        user = info.substr(0, c);
        pass = info.substr(c + 1);
        u.has_password = true;
      }
      if (!Unescape(user, &u.username) || !Unescape(pass, &u.password)) {
        return ParseError(text, "invalid URL escape");
      }
    }
    QUARN_RETURN_IF_ERROR(ParseHost(text, host));
    u.host = std::string(host);
  }
  u.path = std::string(rest);
  std::string plain;
  // The decoded path is thrown away; decoding only proves that the escapes are well formed, and
  // the path is kept as written.
  if (!Unescape(u.path, &plain)) return ParseError(text, "invalid URL escape");
  return u;
}

// Lets a bare "host" or "host:port" stand for an https URL.
Result<URL> parseURL(std::string_view text) {
  if (text.find("://") == std::string_view::npos) {
    return ParseURL("https://" + std::string(text));
  }
  return ParseURL(text);
}

Result<std::vector<URL>> parseEndpoints(const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return Error::New("missing endpoint");
  std::vector<URL> out;
  std::set<std::string> seen;
  for (const std::string& text : endpoints) {
    if (text.empty()) return Error::New("empty endpoint");
    Result<URL> parsed = parseURL(text);
    if (!parsed.ok()) return Errorf("invalid endpoint: %v", parsed.error());
    URL u = std::move(parsed).value();
    if (u.scheme != "http" && u.scheme != "https") {
      return Errorf("invalid endpoint %q: unsupported scheme %q", u.Redacted(), u.scheme);
    }
    if (u.Hostname().empty()) return Errorf("invalid endpoint %q: missing host", u.Redacted());
    u.host = ToLower(u.host);
    // Without trailing slashes, texts that differ only there compare equal. A path with
    // significant escapes, such as "/a%2Fb/", is left exactly as written.
    if (!PathHasSignificantEscapes(u.path)) {
      while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
    }
    if (seen.insert(u.String()).second) out.push_back(std::move(u));
  }
  return out;
}


std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

// The address to dial. Besides the http and https of endpoints it knows the default port of the
// SOCKS schemes; any other scheme gets 80.
std::string hostPort(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) {
    if (u.scheme == "https") {
      port = "443";
    } else if (u.scheme == "socks5" || u.scheme == "socks5h") {
      port = "1080";
    } else {
      port = "80";
    }
  }
  return JoinHostPort(u.Hostname(), port);
}

// Host, user information and query come from the base; only the path changes. The joined path is
// cleaned as a rooted one, so ".." cannot climb above the root: "/a" with "../../b" gives "/b".
URL JoinPath(const URL& base, const std::vector<std::string>& elements) {
  std::string joined = base.path;
  bool relative = joined.empty() || joined[0] != '/';
  if (relative) joined = "/" + joined;
  for (const std::string& e : elements) {
    if (e.empty()) continue;
    joined += "/" + e;
  }
  std::string p = CleanPath(joined);
  if (relative) p = p.substr(1);
  // CleanPath drops a trailing slash, so it is restored when the last element asked for one.
  if (!elements.empty() && !elements.back().empty() && elements.back().back() == '/' &&
      (p.empty() || p.back() != '/')) {
    p += '/';
  }
  URL out = base;
  out.path = EscapePathKeepEscapes(p);
  if (!out.path.empty() && out.path[0] != '/') out.path = "/" + out.path;
  return out;
}

// For query values, where a space becomes '+' and a real '+' must be escaped: "a b+c" gives
// "a+b%2Bc".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(&out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace quarn::hsm
