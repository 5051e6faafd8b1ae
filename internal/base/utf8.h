// UTF-8 decoding of one code point, for the places that quote, clean or
// check text byte by byte.
#ifndef QUARN_INTERNAL_BASE_UTF8_H_
#define QUARN_INTERNAL_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn {

// The length of the valid UTF-8 sequence at `s[i]` (i < s.size()), its code
// point in `cp`; 0 when the bytes there are not valid UTF-8 (overlong forms,
// surrogate halves and code points beyond U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp);

}  // namespace quarn

#endif  // QUARN_INTERNAL_BASE_UTF8_H_
