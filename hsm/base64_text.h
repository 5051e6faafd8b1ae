// Base64 texts as the outside services and administrators write them:
// padded standard Base64 in which line breaks are skipped, since MIME
// encoders wrap long texts and files and secrets often end in a newline.
#ifndef QUARN_HSM_BASE64_TEXT_H_
#define QUARN_HSM_BASE64_TEXT_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quarn::hsm {

// Decodes padded standard Base64, skipping every '\r' and '\n'. Any other
// deviation fails as base64::DecodeStd does. The caller wipes the result
// when it holds key material; the copy made here is wiped.
Result<std::vector<uint8_t>> DecodeBase64Text(std::string_view text);

}  // namespace quarn::hsm

#endif  // QUARN_HSM_BASE64_TEXT_H_
