// Strict Base64 codecs: standard alphabet with padding, and URL-safe
// alphabet without padding. Decoding refuses any other character, wrong or
// missing padding, and non-zero trailing bits.
#ifndef QUARN_INTERNAL_BASE_BASE64_H_
#define QUARN_INTERNAL_BASE_BASE64_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quarn::base64 {

std::string EncodeStd(std::span<const uint8_t> data);
std::string EncodeStd(std::string_view data);
std::string EncodeRawURL(std::span<const uint8_t> data);
std::string EncodeRawURL(std::string_view data);

// Error texts: "illegal base64 data at input byte %d".
Result<std::vector<uint8_t>> DecodeStd(std::string_view text);
Result<std::vector<uint8_t>> DecodeRawURL(std::string_view text);

// Decodes into `out`, which must hold exactly the decoded length; used for
// fixed-size key material so that no temporary copy is left behind.
Error DecodeStdInto(std::string_view text, std::span<uint8_t> out);
Error DecodeRawURLInto(std::string_view text, std::span<uint8_t> out);

// Decoded length of a text of length n (an upper bound for padded input).
size_t DecodedLenStd(size_t n);
size_t DecodedLenRawURL(size_t n);

}  // namespace quarn::base64

#endif  // QUARN_INTERNAL_BASE_BASE64_H_
