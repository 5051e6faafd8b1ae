/*
 * Finds one query parameter by walking the '&'-separated parts from the left, unescaping each key
 * and returning the first match's value.
 */
#include "query_param.h"

namespace quarn {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      // Both hex digits must be there: in "a%2", i is 1 and i + 2 reaches the size, 3, so the text
      // is refused.
      if (i + 2 >= in.size()) return false;
      int hi = hexDigit(in[i + 1]), lo = hexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
  std::string key, value;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!unescape(k, &key) || key != name) continue;
    // A match with a broken value does not end the search: "a=%zz&a=1" gives "1" for a.
    if (!unescape(v, &value)) continue;
    return value;
  }
  return std::nullopt;
}

}  // namespace quarn
