// Reading one parameter of a URL query string ("a=1&b=x%20y"), as the
// debug routes take their options.
#ifndef QUARN_QUERY_PARAM_H_
#define QUARN_QUERY_PARAM_H_

#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// The unescaped value of the first parameter `name` of `query` ("" for a
// key without '='), or none. Pairs that are not well-formed escapes, or
// hold a ';', are passed over.
std::optional<std::string> QueryParam(std::string_view query, std::string_view name);

}  // namespace quarn

#endif  // QUARN_QUERY_PARAM_H_
