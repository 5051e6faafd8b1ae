// The URLs of the API client: the base URL of a host as a caller names it,
// API paths joined to it, and the host part of a request URL, which the
// LoadBalancer reads and replaces when it fails over.
#ifndef QUARN_KMS_INTERNAL_HTTPS_URL_H_
#define QUARN_KMS_INTERNAL_HTTPS_URL_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quarn::kms::https {

// Joins path elements with single slashes, resolves "." and ".." and keeps
// a trailing slash only when the last element ends with one. The result is
// "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// The URL of `elems` on `host`: one leading "http://" is dropped and
// "https://" put in front unless the text already starts with it; the
// elements are joined to the base URL's path and escaped for a URL path.
// Fails when the base URL does not parse.
Result<std::string> HostURL(std::string_view host, std::initializer_list<std::string_view> elems);

// The host part ("host:port") of an absolute URL, as written.
std::string_view URLHost(std::string_view url);
// What follows the host part: path, query and fragment.
std::string_view URLTarget(std::string_view url);
// `url` with its host part replaced.
std::string WithURLHost(std::string_view url, std::string_view host);

}  // namespace quarn::kms::https

#endif  // QUARN_KMS_INTERNAL_HTTPS_URL_H_
