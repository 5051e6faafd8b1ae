// Endpoint URLs of the outside key managers: a small URL type with the
// parsing, canonical text form and path joining that the backends need, and
// the validation and normalisation of a configured endpoint list.
#ifndef QUARN_HSM_ENDPOINT_H_
#define QUARN_HSM_ENDPOINT_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/http/host_port.h"

namespace quarn::hsm {

// A parsed absolute URL. Texts are kept in their escaped form except the
// user name and password, which are decoded (they feed proxy credentials).
struct URL {
  std::string scheme;    // lower case
  bool has_user = false;
  std::string username;  // decoded
  bool has_password = false;
  std::string password;  // decoded
  std::string raw_user;  // user information as written, without '@'
  std::string host;      // host field: host[:port], IPv6 literal in brackets
  std::string path;      // escaped path as written
  bool force_query = false;
  std::string query;     // without '?'
  std::string fragment;  // without '#'

  // Canonical text form; the identity used to drop duplicate endpoints.
  std::string String() const;
  // The text form with the password replaced by "xxxxx"; safe for errors.
  std::string Redacted() const;
  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // Port as written, empty when none.
  std::string Port() const;
  // Path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
};

// Parses an absolute URL. Errors read "parse %q: reason" with the text's
// password shown as "xxxxx".
Result<URL> ParseURL(std::string_view text);

// A URL text, parsed or not, with the password of its user information
// replaced by "xxxxx".
std::string RedactURLText(std::string_view text);

// Parses one endpoint text; a text without "://" means "https://" and the text.
Result<URL> parseURL(std::string_view text);

// Validates and normalises a configured endpoint list: "missing endpoint",
// "empty endpoint", "invalid endpoint: %v", unsupported scheme, missing host.
// Hosts are lower-cased, trailing slashes dropped, duplicates removed.
Result<std::vector<URL>> parseEndpoints(const std::vector<std::string>& endpoints);

// host:port of a URL, the port defaulting by scheme (https 443, socks5 and
// socks5h 1080, else 80); an IPv6 host is put in brackets.
std::string hostPort(const URL& u);

// Splits "host:port" (IPv6 hosts in brackets) into its parts.
using http::SplitHostPort;
// Joins a host and port, bracketing a host that holds ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The URL with path elements appended, joined by single slashes, empty
// elements dropped and "." and ".." resolved; a final element that ends in
// "/" keeps a trailing slash.
URL JoinPath(const URL& base, const std::vector<std::string>& elements);

// Escapes a text as a query component (space as '+', reserved as %XX).
std::string QueryEscape(std::string_view s);

}  // namespace quarn::hsm

#endif  // QUARN_HSM_ENDPOINT_H_
