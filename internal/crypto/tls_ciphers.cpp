/*
 * Derives the numeric suite list and the two OpenSSL strings from one table, so that all three
 * keep the same order and obey the same FIPS filter. The mode is queried on each call.
 */
#include "internal/crypto/tls_ciphers.h"

#include "internal/sys/cpu.h"

namespace quarn::crypto {

namespace {

struct Suite {
  uint16_t code;
  const char* openssl_name;
  bool tls13;
  // Marks the suites left out in FIPS mode.
  bool chacha;
};

// Preference order of the full list; FIPS mode drops the ChaCha20 entries.
constexpr Suite kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", true, false},
    {0x1302, "TLS_AES_256_GCM_SHA384", true, false},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", true, true},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", false, false},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", false, false},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", false, false},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384", false, false},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", false, true},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", false, true},
};

// Joins the names of one TLS version; the colon goes in front of each name but the first, so none
// trails.
std::string Join(bool tls13) {
  const bool fips = sys::FIPS140();
  std::string out;
  for (const Suite& s : kSuites) {
    if (s.tls13 != tls13 || (fips && s.chacha)) continue;
    if (!out.empty()) out += ':';
    out += s.openssl_name;
  }
  return out;
}

}  // namespace

std::vector<uint16_t> TLSCiphers() {
  const bool fips = sys::FIPS140();
  std::vector<uint16_t> out;
  for (const Suite& s : kSuites) {
    if (fips && s.chacha) continue;
    out.push_back(s.code);
  }
  return out;
}

std::string TLSCipherSuitesTLS13() { return Join(true); }
std::string TLSCipherListTLS12() { return Join(false); }

}  // namespace quarn::crypto
