// Header is an ordered list of HTTP header lines as they were sent or are to
// be sent. Lines are never merged or split at commas, so two lines with the
// same name stay two values; names compare case-insensitively.
#ifndef QUARN_INTERNAL_HTTP_HEADER_H_
#define QUARN_INTERNAL_HTTP_HEADER_H_

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn::http {

struct HeaderField {
  std::string name;
  std::string value;
};

bool EqualFold(std::string_view a, std::string_view b);

class Header {
 public:
  void Add(std::string_view name, std::string_view value);
  // Replaces every line of `name` with one line.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Makes room for `n` lines, for a reader that knows how many follow.
  void Reserve(size_t n) { fields_.reserve(n); }

  bool Has(std::string_view name) const;
  // The value of the first line of `name`, "" when there is none.
  std::string_view Get(std::string_view name) const;
  // The values of all lines of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<HeaderField>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<HeaderField> fields_;
};

// Whether a field value may be sent: no CR, LF or NUL (header injection).
bool ValidFieldValue(std::string_view value);
// Whether a field name is an HTTP token.
bool ValidFieldName(std::string_view name);

// Reads a Content-Length value: digits only, no sign or space. Inline, as
// every request and reply with a body comes through here.
inline bool ParseContentLength(std::string_view v, int64_t* out) {
  if (v.empty()) return false;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return false;
  *out = n;
  return true;
}

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_HEADER_H_
