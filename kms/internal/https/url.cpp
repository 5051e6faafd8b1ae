#include "kms/internal/https/url.h"

#include <vector>

#include "internal/http/url.h"

namespace quarn::kms::https {

namespace {

// Go-style path cleaning: one slash between elements, "." dropped, ".."
// removing the element before it (never above the root of a rooted path).
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." of an unrooted path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        dotdots++;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (KeepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Offset of the host part: after "scheme://", or 0 without a scheme.
size_t HostStart(std::string_view url) {
  size_t s = url.find("://");
  return s == std::string_view::npos ? 0 : s + 3;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  std::string p = CleanPath(joined);
  std::string_view last = elems.size() ? *(elems.end() - 1) : std::string_view();
  if (last.ends_with('/') && !p.ends_with('/')) p += '/';
  return p;
}

Result<std::string> HostURL(std::string_view host, std::initializer_list<std::string_view> elems) {
  if (host.starts_with("http://")) host.remove_prefix(7);
  std::string base = host.starts_with("https://") ? std::string(host) : "https://" + std::string(host);
  QUARN_RETURN_IF_ERROR(http::ParseUrl(base).error());

  size_t hs = HostStart(base);
  size_t he = base.find_first_of("/?#", hs);
  if (he == std::string::npos) he = base.size();
  std::string_view rest = std::string_view(base).substr(he);
  std::string_view base_path = rest.substr(0, rest.find_first_of("?#"));
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q);
    query = query.substr(0, query.find('#'));
  }

  std::vector<std::string_view> all;
  all.push_back(base_path.empty() ? std::string_view("/") : base_path);
  std::string p;
  {
    // JoinPath over the base path and the elements.
    std::string joined;
    bool any = false;
    for (std::string_view e : all) {
      if (e.empty()) continue;
      joined += e;
      any = true;
    }
    for (std::string_view e : elems) {
      if (e.empty()) continue;
      if (any) joined += '/';
      joined += e;
      any = true;
    }
    p = CleanPath(joined);
    std::string_view last = elems.size() ? *(elems.end() - 1) : base_path;
    if (last.ends_with('/') && !p.ends_with('/')) p += '/';
    if (p == "/" && elems.size() == 0 && base_path.empty()) p.clear();
  }
  std::string url = base.substr(0, he);
  url += EscapePath(p);
  url += query;
  return url;
}

std::string_view URLHost(std::string_view url) {
  size_t hs = HostStart(url);
  size_t he = url.find_first_of("/?#", hs);
  if (he == std::string_view::npos) he = url.size();
  return url.substr(hs, he - hs);
}

std::string_view URLTarget(std::string_view url) {
  size_t he = url.find_first_of("/?#", HostStart(url));
  return he == std::string_view::npos ? std::string_view() : url.substr(he);
}

std::string WithURLHost(std::string_view url, std::string_view host) {
  size_t hs = HostStart(url);
  size_t he = url.find_first_of("/?#", hs);
  if (he == std::string_view::npos) he = url.size();
  std::string out(url.substr(0, hs));
  out += host;
  out += url.substr(he);
  return out;
}

}  // namespace quarn::kms::https
