/*
 * Drops line breaks into a joined copy before decoding, while text without them goes to the
 * decoder directly.
 */
#include "hsm/base64_text.h"

#include <string>

#include "internal/base/base64.h"
#include "internal/base/secret.h"

namespace quarn::hsm {

Result<std::vector<uint8_t>> DecodeBase64Text(std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return base64::DecodeStd(text);
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  Result<std::vector<uint8_t>> out = base64::DecodeStd(joined);
  // Must follow the decoding, which reads joined, and runs even when that failed.
  SecureWipe(joined.data(), joined.size());
  return out;
}

}  // namespace quarn::hsm
