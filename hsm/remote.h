// What the outside-key-manager backends share: the data key that the remote
// service wraps, the local encryption of the sealed plaintext under it, the
// derivation of private-key seeds, and JSON helpers that read replies the
// way the services' clients expect (key names without regard to case, a
// missing field left empty, byte fields in padded standard Base64).
#ifndef QUARN_HSM_REMOTE_H_
#define QUARN_HSM_REMOTE_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <nlohmann/json.hpp>

#include "hsm/http_client.h"
#include "hsm/logged_error.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"

namespace quarn::hsm {

using Json = nlohmann::ordered_json;

// The only cipher id of the sealed messages: AES-256 of the key package.
inline constexpr uint32_t kCipherAES256 = 1;

// The associated data of the remote wrapping: the cipher id as a 32-bit
// little-endian integer (01 00 00 00 for AES-256).
std::array<uint8_t, 4> CipherAssociatedData(uint32_t cipher);

// A fresh 32-byte data key from the system's secure random source; a
// failing source ends the process (nothing can be sealed safely without it).
SecretBytes<32> NewDataKey();

// Encrypts `plaintext` under an AES-256 key made of the data key, without
// associated data. Errors: "hsm: failed to create key: %w", "hsm: failed to
// encrypt plaintext: %w" (both logged).
Result<std::vector<uint8_t>> SealWithDataKey(std::span<const uint8_t> data_key, std::span<const uint8_t> plaintext);

// The reverse: "hsm: failed to create key: %w" (for instance a data key that
// is not 32 bytes), "hsm: failed to decrypt ciphertext: %w" (both logged).
Result<SecretBuffer> OpenWithDataKey(std::span<const uint8_t> data_key, std::span<const uint8_t> ciphertext);

// The stored form of a sealed message: its binary encoding; "hsm: failed
// to encode ciphertext: %v" (logged) when it cannot be encoded.
Result<std::string> EncodeSealed(const google::protobuf::MessageLite& msg);

// Reads a stored sealed message into `msg` and checks its cipher: "hsm:
// failed to decode ciphertext: %w" or "hsm: invalid ciphertext: cipher %d
// not supported" (both logged). Done before any request is sent.
template <typename Sealed>
Error DecodeSealed(std::span<const uint8_t> stored, Sealed* msg);

// "zorva:v2:api_key:" followed by the caller's context.
std::vector<uint8_t> DerivationMessage(std::span<const uint8_t> context);

// The seed of a service without a MAC: DeriveKey with SHA-256 over the
// service's output, length 32, `label` and the derivation message.
SecretBytes<32> DeriveSeed(std::span<const uint8_t> material, std::string_view label,
                           std::span<const uint8_t> context);

// Compact JSON that never throws: invalid UTF-8 becomes U+FFFD.
std::string EncodeJSON(const Json& value);
// Parses a reply body; a body cut at a size limit fails like any bad JSON.
Result<Json> DecodeJSON(std::string_view body);
// The member `name` of an object, matched exactly or else without regard to
// case; null when absent or when `obj` is no object.
const Json* Field(const Json& obj, std::string_view name);
// A reply read into a record must be an object (or null, which leaves the
// record empty); any other JSON value is a decoding error.
Error CheckObject(const Json& reply);
// Readers of one member: absent or null leaves the output empty (zero);
// a value of another type, or an `obj` that CheckObject refuses, is a
// decoding error.
Error GetString(const Json& obj, std::string_view name, std::string* out);
Error GetBytes(const Json& obj, std::string_view name, SecretBuffer* out);
Error GetUint32(const Json& obj, std::string_view name, uint32_t* out);
Error GetInt64(const Json& obj, std::string_view name, int64_t* out);
// A JSON string of the padded standard Base64 of `bytes`.
std::string Base64(std::span<const uint8_t> bytes);

// The bytes of a text, such as a bytes field of a sealed message.
std::span<const uint8_t> AsBytes(std::string_view s);

// The first `limit` bytes of a reply body.
std::string_view Limited(const HttpResponse& resp, size_t limit);

// Sends one request; a body is wiped once sent, as it may hold a data key
// or credentials. No body when `body` is null.
Result<HttpResponse> Send(const Context& ctx, HttpClient* client, const std::string& method, const URL& url,
                          HeaderList headers, std::string* body);

// Overwrites a text that held key material or credentials.
void Wipe(std::string* s);

// `s` without leading and trailing white space: ASCII blanks and the other
// Unicode white-space characters in UTF-8 (no-break space, ideographic
// space, ...), as the services' own clients trim.
std::string_view TrimSpace(std::string_view s);

Error DecodeSealedBytes(std::span<const uint8_t> stored, google::protobuf::MessageLite* msg);

template <typename Sealed>
Error DecodeSealed(std::span<const uint8_t> stored, Sealed* msg) {
  QUARN_RETURN_IF_ERROR(DecodeSealedBytes(stored, msg));
  if (msg->cipher() != kCipherAES256) {
    return LoggedErrorf("hsm: invalid ciphertext: cipher %d not supported", msg->cipher());
  }
  return Error();
}

}  // namespace quarn::hsm

#endif  // QUARN_HSM_REMOTE_H_
