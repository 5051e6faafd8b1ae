/*
 * Encrypts and decrypts messages under a 32-byte key that is never given to the AEAD itself: a
 * random seed per message turns it into a subkey, and the subkey does the work. The output is the
 * ciphertext followed by tag, seed and nonce, so Decrypt finds everything but the key and the
 * associated data in its input. Both directions share DeriveSubkey and Update. Decrypt gives the
 * same error for short input, a wrong tag and an OpenSSL failure, so a caller cannot tell these
 * apart.
 */
#include "key/secret_key.h"

#include <climits>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/crypto/algorithms.h"
#include "internal/crypto/hchacha20.h"
#include "internal/protobuf/db.pb.h"
#include "internal/sys/cpu.h"
#include "key/binary.h"
#include "key/fatal.h"

namespace quarn::key {

// Built on first use and never deleted, so the reference stays valid while other static objects
// are created or destroyed.
const Error& ErrCiphertextInvalid() {
  static const Error* err = new Error(Error::WithStatus(400, "invalid ciphertext"));
  return *err;
}

const Error kErrCiphertextInvalid = ErrCiphertextInvalid();
const Error kErrFIPSCipher = Error::New("key: cipher not available in FIPS mode");

namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kSeedSize = 16;
constexpr size_t kNonceSize = 12;
// Seed and nonce lie side by side, so a single read of 28 random bytes fills both.
constexpr size_t kRandomSize = kSeedSize + kNonceSize;
// 16 + 28 = 44: a change to one part of the layout without the public constant stops the build.
static_assert(kTagSize + kRandomSize == kOverhead);

// OpenSSL counts in int; larger inputs go through in pieces.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Derives the per-message AEAD key from the key and the seed and returns the
// cipher it is for; false when the HMAC fails.
bool DeriveSubkey(SecretKeyType cipher, const SecretBytes<kKeySize>& key, const uint8_t* seed,
                  SecretBytes<kKeySize>* subkey, const EVP_CIPHER** aead) {
  // For AES the subkey is the HMAC-SHA256 of the seed under the key; its 32 bytes are exactly an
  // AES-256 key.
  if (cipher == SecretKeyType::kAES256) {
    crypto::EvpMacCtxPtr mac = crypto::NewHMACSHA256(key.data(), kKeySize);
    size_t n = 0;
    if (mac == nullptr || EVP_MAC_update(mac.get(), seed, kSeedSize) != 1 ||
        EVP_MAC_final(mac.get(), subkey->data(), &n, kKeySize) != 1 || n != kKeySize) {
      return false;
    }
    *aead = crypto::AES256GCM();
    return true;
  }
  // HChaCha20 takes a 32-byte key and a 16-byte input, which is why the seed has that size, and
  // yields a 32-byte subkey.
  crypto::HChaCha20(key.span(), std::span<const uint8_t, kSeedSize>(seed, kSeedSize), subkey->span());
  *aead = crypto::ChaCha20Poly1305();
  return true;
}

// Feeds n bytes to the cipher in pieces of at most 2^30 bytes, so 2.5 GiB goes through as 1, 1 and
// 0.5 GiB. A null out marks the input as associated data, which is authenticated but produces no
// output. With n of 0 OpenSSL is not called and the result is true, so an empty span's null
// pointer is never passed on.
bool Update(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out, const uint8_t* in, size_t n) {
  while (n > 0) {
    int chunk = static_cast<int>(std::min(n, kMaxChunk));
    int got = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &got, in, chunk)
                     : EVP_DecryptUpdate(ctx, out, &got, in, chunk);
    // Both AEADs report as many bytes as they were given, for associated data too; any other count
    // is a failure.
    if (ok != 1 || got != chunk) return false;
    // A null out has to stay null, or the second piece of associated data would be handled as
    // message text.
    if (out != nullptr) out += chunk;
    in += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

Result<std::vector<uint8_t>> SecretKey::Encrypt(std::span<const uint8_t> plaintext,
                                                std::span<const uint8_t> associated_data) const {
  return Encrypt(plaintext, associated_data, crypto::RandomSource());
}

Result<std::vector<uint8_t>> SecretKey::Encrypt(std::string_view plaintext,
                                                std::string_view associated_data) const {
  return Encrypt(AsBytes(plaintext), AsBytes(associated_data), crypto::RandomSource());
}

Result<std::vector<uint8_t>> SecretKey::Encrypt(std::span<const uint8_t> plaintext,
                                                std::span<const uint8_t> associated_data,
                                                const crypto::RandomSource& random) const {
  if (cipher_ == SecretKeyType::kUnset) Fatal("key: usage of empty or uninitialized secret key");
  // Tested before the unknown-cipher check, so in FIPS mode an unknown code returns this error and
  // does not end the process.
  if (cipher_ != SecretKeyType::kAES256 && sys::FIPS140()) return kErrFIPSCipher;

  const size_t n = plaintext.size();
  // One buffer holds the whole result. For 100 bytes of plaintext it has 144: the tag starts at
  // 100, the seed at 116 and the nonce at 132.
  std::vector<uint8_t> out(n + kOverhead);
  uint8_t* const tag = out.data() + n;
  uint8_t* const seed = tag + kTagSize;
  uint8_t* const nonce = seed + kSeedSize;
  // A source passed in must not repeat its output under one key: the same seed and nonce give the
  // same subkey and nonce, and an AEAD that reuses those loses both secrecy and authenticity.
  Error err = random ? random(std::span<uint8_t>(seed, kRandomSize))
                     : crypto::RandomBytes(std::span<uint8_t>(seed, kRandomSize));
  if (err) return err;
  if (cipher_ != SecretKeyType::kAES256 && cipher_ != SecretKeyType::kChaCha20) {
    Fatal("key: unknown secret key cipher '" + std::to_string(static_cast<uint32_t>(cipher_)) + "'");
  }

  SecretBytes<kKeySize> subkey;
  const EVP_CIPHER* aead = nullptr;
  if (!DeriveSubkey(cipher_, key_, seed, &subkey, &aead)) {
    return Error::New("key: " + OpenSSLErrorText("cannot derive subkey"));
  }
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  // The order is fixed by the AEAD: key and nonce, associated data, plaintext, final call, and
  // only then can the tag be read. No nonce length is set because 12 bytes is OpenSSL's default
  // for both ciphers.
  if (ctx == nullptr || EVP_EncryptInit_ex2(ctx.get(), aead, subkey.data(), nonce, nullptr) != 1 ||
      !Update(ctx.get(), true, nullptr, associated_data.data(), associated_data.size()) ||
      !Update(ctx.get(), true, out.data(), plaintext.data(), n) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) != 1) {
    return Error::New("key: " + OpenSSLErrorText("encryption failed"));
  }
  return out;
}

Result<SecretBuffer> SecretKey::Decrypt(std::span<const uint8_t> ciphertext,
                                        std::string_view associated_data) const {
  return Decrypt(ciphertext, AsBytes(associated_data));
}

Result<SecretBuffer> SecretKey::Decrypt(std::span<const uint8_t> ciphertext,
                                        std::span<const uint8_t> associated_data) const {
  if (cipher_ == SecretKeyType::kUnset) Fatal("key: usage of empty or uninitialized secret key");
  if (cipher_ != SecretKeyType::kAES256 && sys::FIPS140()) return kErrFIPSCipher;
  // The accessor, not the namespace-scope copy: a Decrypt run by another
  // file's static initialiser must never return an empty (success) error.
  const Error& invalid = ErrCiphertextInvalid();
  // Input of 28 bytes or fewer returns here, so an unknown cipher ends the process only for longer
  // input.
  if (ciphertext.size() <= kRandomSize) return invalid;
  if (cipher_ != SecretKeyType::kAES256 && cipher_ != SecretKeyType::kChaCha20) {
    Fatal("key: unknown secret key type '" + std::to_string(static_cast<uint32_t>(cipher_)) + "'");
  }
  // Check the length before splitting off the tag: a sealed part shorter
  // than the tag is as invalid as a wrong tag.
  if (ciphertext.size() < kOverhead) return invalid;

  // Mirrors the layout written by Encrypt: 144 bytes give n = 100, with the tag at offset 100.
  const size_t n = ciphertext.size() - kOverhead;
  const uint8_t* const tag = ciphertext.data() + n;
  const uint8_t* const seed = tag + kTagSize;
  const uint8_t* const nonce = seed + kSeedSize;

  SecretBytes<kKeySize> subkey;
  const EVP_CIPHER* aead = nullptr;
  if (!DeriveSubkey(cipher_, key_, seed, &subkey, &aead)) {
    // The cause is not reported, so OpenSSL's per-thread error queue is emptied; entries left in
    // it could be mistaken for the cause of a later, unrelated failure.
    ERR_clear_error();
    return invalid;
  }
  SecretBuffer out(n);
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  uint8_t final_block[32];  // an AEAD's final call writes nothing
  // The expected tag is set before the final call, which checks it.
  bool ok = ctx != nullptr && EVP_DecryptInit_ex2(ctx.get(), aead, subkey.data(), nonce, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(tag)) == 1 &&
            Update(ctx.get(), false, nullptr, associated_data.data(), associated_data.size()) &&
            Update(ctx.get(), false, out.data(), ciphertext.data(), n) &&
            EVP_DecryptFinal_ex(ctx.get(), final_block, &final_len) == 1 && final_len == 0;
  if (!ok) {
    // Update writes plaintext before the final call checks the tag, so on failure out may hold
    // unauthenticated bytes that must not be used.
    out.Clear();
    ERR_clear_error();
    return invalid;
  }
  return out;
}

Error SecretKey::MarshalPB(zorvasrv::kms::SecretKey* msg) const {
  if (cipher_ == SecretKeyType::kUnset) return Error::New("key: secret key is not initialized");
  // Both checks come before the first set call, so a refused key leaves msg as it was.
  if (cipher_ != SecretKeyType::kAES256 && cipher_ != SecretKeyType::kChaCha20) {
    return Error::New("key: invalid secret key type '" + std::to_string(static_cast<uint32_t>(cipher_)) + "'");
  }
  msg->set_key(key_.data(), kKeySize);
  msg->set_type(static_cast<uint32_t>(cipher_));
  return Error();
}

Error SecretKey::UnmarshalPB(const zorvasrv::kms::SecretKey* msg) {
  // A null message reads as the default one, whose empty key fails the length check as '0'.
  const zorvasrv::kms::SecretKey& m = msg != nullptr ? *msg : zorvasrv::kms::SecretKey::default_instance();
  if (m.key().size() != kKeySize) {
    return Error::New("key: invalid secret key length '" + std::to_string(m.key().size()) + "'");
  }
  // FIPS mode is not consulted here: a stored ChaCha20 key still loads, and Encrypt and Decrypt
  // return the FIPS error when it is used.
  if (m.type() != static_cast<uint32_t>(SecretKeyType::kAES256) &&
      m.type() != static_cast<uint32_t>(SecretKeyType::kChaCha20)) {
    return Error::New("key: invalid secret key type '" + std::to_string(m.type()) + "'");
  }
  std::memcpy(key_.data(), m.key().data(), kKeySize);
  cipher_ = static_cast<SecretKeyType>(m.type());
  return Error();
}

Result<SecretBuffer> SecretKey::MarshalBinary() const { return MarshalBinaryOf<zorvasrv::kms::SecretKey>(*this); }

Error SecretKey::UnmarshalBinary(std::span<const uint8_t> data) {
  return UnmarshalBinaryOf<zorvasrv::kms::SecretKey>(*this, data);
}

bool SecretKey::Equal(const SecretKey& other) const {
  return cipher_ == other.cipher_ && key_.Equal(other.key_);
}

Result<SecretKey> NewSecretKey(SecretKeyType type, std::span<const uint8_t> bytes) {
  // Comes before the length check, so in FIPS mode a ChaCha20 key of the wrong length gets the
  // FIPS error.
  if (type != SecretKeyType::kAES256 && sys::FIPS140()) return kErrFIPSCipher;
  if (bytes.size() != kKeySize) {
    return Errorf("key: invalid key length '%d' for '%s'", bytes.size(), String(type));
  }
  SecretKey k;
  // Outside FIPS mode the type is not checked: an unknown code builds a key that MarshalPB refuses
  // and that is fatal in Encrypt.
  k.cipher_ = type;
  std::memcpy(k.key_.data(), bytes.data(), kKeySize);
  return k;
}

Result<SecretKey> GenerateSecretKey(SecretKeyType type, const crypto::RandomSource& random) {
  SecretBytes<kKeySize> bytes;
  // The bytes are drawn before NewSecretKey looks at the type, so a type refused in FIPS mode has
  // still used up 32 bytes of the source.
  QUARN_RETURN_IF_ERROR(crypto::ReadRandom(random, bytes.span()));
  return NewSecretKey(type, bytes.span());
}

}  // namespace quarn::key
