// The TLS cipher suites the server offers: AEAD suites only, AES-GCM first,
// and no ChaCha20 suites in FIPS 140-3 mode.
#ifndef QUARN_INTERNAL_CRYPTO_TLS_CIPHERS_H_
#define QUARN_INTERNAL_CRYPTO_TLS_CIPHERS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::crypto {

// IANA cipher-suite codes, in order of preference.
std::vector<uint16_t> TLSCiphers();

// The same list in OpenSSL's terms: the TLS 1.3 suites for
// SSL_CTX_set_ciphersuites and the TLS 1.2 suites for SSL_CTX_set_cipher_list,
// each colon-separated.
std::string TLSCipherSuitesTLS13();
std::string TLSCipherListTLS12();

}  // namespace quarn::crypto

#endif  // QUARN_INTERNAL_CRYPTO_TLS_CIPHERS_H_
