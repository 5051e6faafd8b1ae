// Key is the software sealing backend: a 32-byte key given to the server in
// "ZORVA_KMS_HSM_KEY", in the text form "hsm:aes256:" or "hsm:chacha20:"
// followed by the padded standard Base64 of the key bytes.
//
// Seal and Unseal use a secret key derived from the key bytes with the
// label "zorva:v1:root_key", of the key's own cipher; PrivateKey derives its
// seed with the label "zorva:v2:api_key", independently of the cipher.
// A Key is immutable; any number of tasks may use it.
#ifndef QUARN_HSM_SOFT_H_
#define QUARN_HSM_SOFT_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "hsm/hsm.h"
#include "internal/base/secret.h"

namespace quarn::hsm {

// A byte source for GenerateKey: fills the span completely or fails.
using RandomSource = std::function<Error(std::span<uint8_t>)>;

class Key final : public HSM {
 public:
  // Cipher codes, as the secret-key types.
  static constexpr uint32_t kCipherUnset = 0;
  static constexpr uint32_t kCipherAES256 = 1;
  static constexpr uint32_t kCipherChaCha20 = 2;

  // The empty record: every operation but Name and Close on it is a fatal
  // programming error.
  Key() = default;
  Key(const SecretBytes<32>& key, uint32_t cipher) : key_(key), cipher_(cipher) {}

  Error Close() override { return Error(); }
  std::string Name() const override { return std::string(kNameSoft); }
  Result<mtls::PrivateKey> PrivateKey(const Context& ctx,
                                      std::span<const uint8_t> context) override;
  Result<std::string> Seal(const Context& ctx, std::span<const uint8_t> plaintext) override;
  Result<SecretBuffer> Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) override;

  // The text form; it holds the key in the clear, so it goes to the
  // administrator only.
  std::string String() const;

  uint32_t cipher() const { return cipher_; }
  const SecretBytes<32>& key_bytes() const { return key_; }

 private:
  SecretBytes<32> key_;
  uint32_t cipher_ = kCipherUnset;
};

// Reads the text form of a software key.
Result<Key> ParseKey(std::string_view text);

// A new software key from `random` (the system's secure source when null):
// AES256 in FIPS mode or on a processor with AES and carry-less
// multiplication, ChaCha20 otherwise.
Result<Key> GenerateKey(const RandomSource& random = nullptr);

}  // namespace quarn::hsm

#endif  // QUARN_HSM_SOFT_H_
