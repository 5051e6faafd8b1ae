/*
 * Converts between bytes and Base64 text through one encoder and one decoder that the public
 * functions share. Encode is given the alphabet and whether to pad, while Decode gets a url flag
 * that selects both the alphabet and the padding rule. DecodeVec sizes its result from the text
 * and trims it afterwards; DecodeInto works in a scratch buffer that it wipes, and fills the
 * caller's span only on success.
 */
#include "internal/base/base64.h"

#include <openssl/crypto.h>

#include "internal/base/format.h"

namespace quarn::base64 {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(const uint8_t* p, size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = n - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: FB FF gives v = 0xFBFF00, whose 6-bit groups 62, 63 and 60
    // print as "+/8" in the standard alphabet, followed by "=" when padding.
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) {
      out.push_back(alphabet[(v >> 6) & 63]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}

int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

// Decodes `text` into `out` (which has room for the decoded bytes); sets *n.
Error Decode(std::string_view text, bool url, uint8_t* out, size_t cap, size_t* n) {
  size_t len = text.size();
  size_t data_len = len;
  if (!url) {
    if (len % 4 != 0) {
      // Reports the start of the incomplete group: a text of 7 characters gives index 4.
      return Illegal(len / 4 * 4);
    }
    if (len >= 1 && text[len - 1] == '=') --data_len;
    // For "Zg=a" this shortens the data to "Zg=", so the misplaced '=' is still read and refused
    // by Value.
    if (len >= 2 && text[len - 2] == '=') --data_len;
  } else if (len % 4 == 1) {
    return Illegal(len - 1);
  }
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int v = Value(text[i], url);
    if (v < 0) return Illegal(i);
    // Bits already written may shift out of the top; at most 6 unwritten bits are pending here,
    // and the cast below keeps just the byte wanted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o >= cap) return Illegal(i);
      out[o++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // The leftover bits of the last quantum must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Illegal(data_len - 1);
  if (!url) {
    size_t pads = len - data_len;
    size_t tail = data_len % 4;
    if ((pads == 1 && tail != 3) || (pads == 2 && tail != 2)) return Illegal(data_len);
  }
  *n = o;
  return Error();
}

Result<std::vector<uint8_t>> DecodeVec(std::string_view text, bool url) {
  // The division rounds down, so the extra 3 covers a partial last group: 7 characters reserve 6
  // bytes and need 5.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t n = 0;
  Error err = Decode(text, url, out.data(), out.size(), &n);
  if (err) return err;
  out.resize(n);
  return out;
}

Error DecodeInto(std::string_view text, bool url, std::span<uint8_t> out) {
  std::vector<uint8_t> tmp(text.size() / 4 * 3 + 3);
  size_t n = 0;
  Error err = Decode(text, url, tmp.data(), tmp.size(), &n);
  // A wrong length is reported at the index just past the text, and `out` stays untouched.
  if (!err && n != out.size()) err = Illegal(text.size());
  if (!err) std::copy(tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(n), out.begin());
  // Reached on failure as well, so partly decoded bytes are wiped too.
  OPENSSL_cleanse(tmp.data(), tmp.size());
  return err;
}

}  // namespace

std::string EncodeStd(std::span<const uint8_t> d) { return Encode(d.data(), d.size(), kStd, true); }
std::string EncodeStd(std::string_view d) {
  return Encode(reinterpret_cast<const uint8_t*>(d.data()), d.size(), kStd, true);
}
std::string EncodeRawURL(std::span<const uint8_t> d) { return Encode(d.data(), d.size(), kURL, false); }
std::string EncodeRawURL(std::string_view d) {
  return Encode(reinterpret_cast<const uint8_t*>(d.data()), d.size(), kURL, false);
}
Result<std::vector<uint8_t>> DecodeStd(std::string_view t) { return DecodeVec(t, false); }
Result<std::vector<uint8_t>> DecodeRawURL(std::string_view t) { return DecodeVec(t, true); }
Error DecodeStdInto(std::string_view t, std::span<uint8_t> out) { return DecodeInto(t, false, out); }
Error DecodeRawURLInto(std::string_view t, std::span<uint8_t> out) { return DecodeInto(t, true, out); }
size_t DecodedLenStd(size_t n) { return n / 4 * 3; }
size_t DecodedLenRawURL(size_t n) { return n * 6 / 8; }

}  // namespace quarn::base64
