// PrivateKey: a signing key for mutual TLS (Ed25519, ECDSA on P-256/384/521,
// two-prime RSA or ML-DSA-44/65/87) together with its Identity, computed
// once from the public key's SubjectPublicKeyInfo.
//
// Text form (an API key): "k1:" Ed25519 seed, "k2:" ECDSA scalar, "k3:" RSA
// E, P, Q and D, "k4:" ML-DSA parameter byte and seed, each as unpadded
// URL-safe Base64. New keys are ML-DSA-44.
//
// A private key has no implicit text form: no String(), no stream operator,
// nothing that logging or error formatting could pick up. MarshalText is the
// one explicit way out, for the few places that must print an API key.
//
// Immutable after construction; copies share the underlying OpenSSL key,
// which signs safely from many threads.
#ifndef QUARN_MTLS_PRIVATE_KEY_H_
#define QUARN_MTLS_PRIVATE_KEY_H_

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/openssl.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "mtls/identity.h"

namespace quarn::mtls {

// The kinds of key a PrivateKey can hold, by their text prefix digit.
enum class KeyKind { kNone = 0, kEd25519 = 1, kECDSA = 2, kRSA = 3, kMLDSA = 4 };

class PrivateKey {
 public:
  // The empty key: no signer, the zero identity.
  PrivateKey() = default;

  bool empty() const { return pkey_ == nullptr; }
  KeyKind kind() const { return kind_; }
  const Identity& identity() const { return identity_; }

  // The OpenSSL key, for TLS contexts and certificate signing. It also holds
  // the public key. Null for the empty key.
  EVP_PKEY* evp() const { return pkey_.get(); }
  // DER SubjectPublicKeyInfo of the public key.
  Result<std::vector<uint8_t>> PublicKeyDER() const;

  // Signs message. `digest` names the hash for ECDSA and RSA (PKCS #1 v1.5);
  // null picks SHA-256 for RSA and P-256, SHA-384 for P-384, SHA-512 for
  // P-521. Ed25519 and ML-DSA sign the message itself.
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> message, const char* digest = nullptr) const;

  // The text form, as bytes that are wiped when released.
  Result<SecretBuffer> MarshalText() const;
  // Replaces the key only on success.
  Error UnmarshalText(std::string_view text);

 private:
  friend Result<PrivateKey> NewPrivateKey(EVP_PKEY* key);

  std::shared_ptr<EVP_PKEY> pkey_;
  KeyKind kind_ = KeyKind::kNone;
  Identity identity_;
};

// A new ML-DSA-44 key from a seed of the system's secure random source.
Result<PrivateKey> GenerateKey();
// An ML-DSA-44 key made from a 32-byte seed (the sealing backends derive
// the seed, so every node gets the same identity).
Result<PrivateKey> NewMLDSA44Key(std::span<const uint8_t, 32> seed);
// Checks the kind of `key` and computes its identity. The PrivateKey keeps
// its own copy; the caller keeps ownership of `key`.
Result<PrivateKey> NewPrivateKey(EVP_PKEY* key);
// A key from its text form.
Result<PrivateKey> ParsePrivateKey(std::string_view text);

// The PKCS #8 DER of a private key, in a wiped buffer. An ML-DSA key that
// knows its seed is written in the seed-only form, which every reader of
// ML-DSA keys takes (the seed-and-expanded-key form that OpenSSL writes by
// default is refused by some); other keys as OpenSSL writes them.
Result<SecretBuffer> MarshalPKCS8PrivateKey(EVP_PKEY* key);
// The same as a PEM "PRIVATE KEY" block.
Result<SecretBuffer> MarshalPKCS8PrivateKeyPEM(EVP_PKEY* key);

// ML-DSA parameter-set bytes of the "k4:" form.
inline constexpr uint8_t kMLDSA44 = 0xE0;
inline constexpr uint8_t kMLDSA65 = 0xE8;
inline constexpr uint8_t kMLDSA87 = 0xF0;

}  // namespace quarn::mtls

#endif  // QUARN_MTLS_PRIVATE_KEY_H_
