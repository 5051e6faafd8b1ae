// Url is the parsed form of the absolute URLs the client sends requests to
// and of proxy settings: scheme://[user[:password]@]host[:port][/path][?query].
#ifndef QUARN_INTERNAL_HTTP_URL_H_
#define QUARN_INTERNAL_HTTP_URL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quarn::http {

struct Url {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  bool has_user = false;
  std::string host;  // lower case, IPv6 without brackets
  uint16_t port = 0;  // 0 when not written
  bool has_port = false;
  std::string path;   // "" or starting with '/'
  std::string query;  // without '?'

  // The port, or the scheme's default (443 https, 80 http, 1080 socks5).
  uint16_t effective_port() const;
  // "host:port" with the default port filled in and IPv6 in brackets.
  std::string host_port() const;
  // The request target: path (or "/") and "?query" when present.
  std::string request_target() const;
};

Result<Url> ParseUrl(std::string_view text);

// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_URL_H_
