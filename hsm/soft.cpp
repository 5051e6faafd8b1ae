/*
 * Builds a Key from text or random bytes and uses it to seal, unseal and derive identities.
 * ParseKey and GenerateKey both yield 32 key bytes with a cipher code, and String writes the text
 * that ParseKey reads back. The key bytes never encrypt directly: sealing and identities each go
 * through crypto::DeriveKey under a label of their own, so the two uses work with different
 * secrets.
 */
#include "hsm/soft.h"

#include <cstdio>
#include <string>

#include "hsm/base64_text.h"
#include "internal/assert/assert.h"
#include "internal/base/base64.h"
#include "internal/crypto/kdf.h"
#include "internal/crypto/random.h"
#include "internal/sys/cpu.h"
#include "key/secret_key.h"
#include "mtls/private_key.h"

namespace quarn::hsm {

namespace {

constexpr std::string_view kPrefix = "hsm:";
constexpr std::string_view kAES256 = "aes256:";
constexpr std::string_view kChaCha20 = "chacha20:";
constexpr std::string_view kSealLabel = "zorva:v1:root_key";
constexpr std::string_view kAPIKeyLabel = "zorva:v2:api_key";

// Using a Key that neither ParseKey nor GenerateKey made is a programming
// error that no input can cause.
void requireInitialized(uint32_t cipher) {
  if (cipher == Key::kCipherAES256 || cipher == Key::kCipherChaCha20) return;
  std::fputs("hsm: usage of empty or uninitialized secret key\n", stderr);
  assert::Always(false);
}

// The secret key that seals and unseals, derived anew on every call.
Result<key::SecretKey> sealingKey(const SecretBytes<32>& bytes, uint32_t cipher) {
  SecretBuffer derived = crypto::DeriveKey(bytes.span(), 32, kSealLabel);
  // The cast holds only while the cipher codes of Key equal the values of key::SecretKeyType.
  return key::NewSecretKey(static_cast<key::SecretKeyType>(cipher), derived.span());
}

}  // namespace

Result<Key> ParseKey(std::string_view text) {
  // substr clamps to the text's length, so a text shorter than the prefix just fails to match;
  // remove_prefix runs only after a match and can't overrun.
  if (text.substr(0, kPrefix.size()) != kPrefix) {
    return Error::New("hsm: invalid key: missing 'hsm:' prefix");
  }
  text.remove_prefix(kPrefix.size());
  uint32_t cipher;
  if (text.substr(0, kAES256.size()) == kAES256) {
    cipher = Key::kCipherAES256;
    text.remove_prefix(kAES256.size());
  } else if (text.substr(0, kChaCha20.size()) == kChaCha20) {
    // Refused before the Base64 is read, so in FIPS mode a malformed ChaCha20 text also reports
    // the cipher.
    if (sys::FIPS140()) return Error::New("hsm: invalid key: cipher not supported by FIPS module");
    cipher = Key::kCipherChaCha20;
    text.remove_prefix(kChaCha20.size());
  } else {
    return Error::New("hsm: invalid key: cipher not supported");
  }
  auto decoded = DecodeBase64Text(text);
  if (!decoded.ok()) return decoded.error();
  std::vector<uint8_t>& bytes = *decoded;
  // The fixed-size span below needs exactly 32 bytes. A text of the wrong length may still carry
  // key material, so it is wiped as well.
  if (bytes.size() != 32) {
    SecureWipe(bytes.data(), bytes.size());
    return Error::New("hsm: invalid key length");
  }
  SecretBytes<32> key(std::span<const uint8_t, 32>(bytes.data(), 32));
  SecureWipe(bytes.data(), bytes.size());
  return Key(key, cipher);
}

Result<Key> GenerateKey(const RandomSource& random) {
  SecretBytes<32> key;
  // A failing source ends the call here, before any Key exists that could hold partly filled
  // bytes.
  QUARN_RETURN_IF_ERROR(random ? random(key.span()) : crypto::PrivateRandomBytes(key.span()));
  uint32_t cipher = (sys::FIPS140() || sys::SupportsAES()) ? Key::kCipherAES256 : Key::kCipherChaCha20;
  return Key(key, cipher);
}

std::string Key::String() const {
  requireInitialized(cipher_);
  std::string text(kPrefix);
  text += cipher_ == kCipherAES256 ? kAES256 : kChaCha20;
  text += base64::EncodeStd(key_.span());
  return text;
}

Result<std::string> Key::Seal(const Context&, std::span<const uint8_t> plaintext) {
  requireInitialized(cipher_);
  QUARN_ASSIGN_OR_RETURN(key::SecretKey key, sealingKey(key_, cipher_));
  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> sealed, key.Encrypt(plaintext));
  // The string is a byte container: it may hold zero bytes and isn't text.
  return std::string(sealed.begin(), sealed.end());
}

Result<SecretBuffer> Key::Unseal(const Context&, std::span<const uint8_t> ciphertext) {
  requireInitialized(cipher_);
  QUARN_ASSIGN_OR_RETURN(key::SecretKey key, sealingKey(key_, cipher_));
  return key.Decrypt(ciphertext);
}

Result<mtls::PrivateKey> Key::PrivateKey(const Context&, std::span<const uint8_t> context) {
  requireInitialized(cipher_);
  // The cipher plays no part: the same key bytes give the same identities.
  SecretBuffer seed = crypto::DeriveKey(key_.span(), 32, kAPIKeyLabel, context);
  return newPrivateKey(seed.span());
}

}  // namespace quarn::hsm
