/*
 * Seals and unseals data with AES-GCM through a Fortanix DSM's HTTP API, and derives mTLS private
 * keys from a block the DSM encrypts. Seal and Unseal hand this object to shared wrapping helpers
 * and supply only the mapping between Wrapped and the stored protobuf message. login trades the
 * API key for an access token and returns it to its caller; encrypt and decrypt take that token as
 * an argument, so login has to come first. Both send their JSON through do_, and non-200 logins
 * and crypto calls share one error reader.
 */
#include "hsm/dsm.h"

#include "hsm/logged_error.h"
#include "hsm/wrapped_key.h"
#include "mtls/private_key.h"
#include "internal/base/format.h"
#include "internal/protobuf/hsm.pb.h"

namespace quarn::hsm {
namespace {

constexpr size_t kBodyLimit = 1000000;
// Much smaller than the JSON cap because plain-text error bodies become the error message itself.
constexpr size_t kTextLimit = 512;

// The fixed block whose encryption seeds the private keys.
std::array<uint8_t, 32> PrivateKeyBlock() {
  std::array<uint8_t, 32> b{};
  // The two 16-byte AES blocks carry different markers: bytes 0 and 15 are 1, bytes 16 and 31 are
  // 2. Changing any byte changes the ciphertext, and with it the keys derived from it.
  b[0] = 1;
  b[15] = 1;
  b[16] = 2;
  b[31] = 2;
  return b;
}

Json KeyRef(const char* field, const std::string& value) {
  Json k = Json::object();
  // An empty value yields an empty object rather than a field holding an empty string.
  if (!value.empty()) k[field] = value;
  return k;
}

}  // namespace

Error fortanixReadErrorResponse(const HttpResponse& resp) {
  const std::string status = resp.status_text.empty() ? StatusText(resp.status) : resp.status_text;
  std::string text;
  // Matches a prefix, so "application/json; charset=utf-8" also counts as JSON.
  if (resp.Header("Content-Type").rfind("application/json", 0) == 0) {
    Result<Json> j = DecodeJSON(Limited(resp, kBodyLimit));
    std::string message, error;
    Error err = j.ok() ? GetString(*j, "message", &message) : j.error();
    if (!err) err = GetString(*j, "error", &error);
    if (err) return Errorf("failed to read [%s] response body: %v", status, err);
    // "message" wins over "error": {"message":"","error":"denied"} gives "denied". If both are
    // empty, the HTTP status becomes the error text.
    text = message.empty() ? error : message;
  } else {
    text = std::string(TrimSpace(Limited(resp, kTextLimit)));
  }
  return Error::New(text.empty() ? status : text);
}

Result<DialResult> FortanixDSM::dialClient(const Context& ctx) const {
  // Passes a pointer to this object's own TLS settings, not a copy, or null when none are set.
  return dial(ctx, "fortanix", TLS ? &*TLS : nullptr, Endpoints);
}

Result<std::string> FortanixDSM::login(const Context& ctx, HttpClient* client, const URL& base) const {
  if (APIKey.empty()) return Errorf("fortanix: missing DSM API key");
  HeaderList headers = {{"Authorization", "Basic " + APIKey}, {"Accept", "application/json"}};
  Result<HttpResponse> resp = Send(ctx, client, "POST", JoinPath(base, {"sys", "v1", "session", "auth"}),
                                   std::move(headers), nullptr);
  if (!resp.ok()) return LoggedErrorf("fortanix: failed to send request: %w", resp.error());
  // Only 200 counts as success; any other status, even another 2xx, is read as an error.
  if (resp->status != 200) return LoggedErrorf("fortanix: failed to login: %w", fortanixReadErrorResponse(*resp));
  Result<Json> j = DecodeJSON(Limited(*resp, kBodyLimit));
  std::string token;
  Error err = j.ok() ? GetString(*j, "access_token", &token) : j.error();
  // The raw body still holds the access token, so it is wiped once parsed and before the error
  // check, which covers the failure paths too. The extracted token is a separate string and
  // survives.
  Wipe(&resp->body);
  if (err) return LoggedErrorf("fortanix: failed to read response body: %w", err);
  if (token.empty()) return LoggedErrorf("fortanix: server response does not contain an access token");
  return token;
}

Result<Json> FortanixDSM::do_(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                              const char* op, const Json& body) const {
  HeaderList headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
  std::string text = EncodeJSON(body);
  return ReadCryptoReply(Send(ctx, client, "POST", JoinPath(base, {"crypto", "v1", op}), std::move(headers), &text),
                         fortanixReadErrorResponse);
}

Result<FortanixDSM::Wrapped> FortanixDSM::encrypt(const Context& ctx, HttpClient* client, const URL& base,
                                                  const std::string& token, std::span<const uint8_t> plaintext,
                                                  std::span<const uint8_t> associated_data) const {
  if (KeyName.empty()) return Errorf("fortanix: missing DSM key name");
  Json body = Json::object();
  // Encryption picks the key by name, while the reply's "kid" records which key was actually used.
  body["key"] = KeyRef("name", KeyName);
  body["alg"] = "AES";
  body["mode"] = "GCM";
  // In bits, so the tag is 16 bytes.
  body["tag_len"] = 128;
  if (!associated_data.empty()) body["ad"] = Base64(associated_data);
  body["plain"] = Base64(plaintext);
  Result<Json> reply = do_(ctx, client, base, token, "encrypt", body);
  // get_ref reaches the string inside the JSON, so the encoded plaintext itself is cleared and not
  // a copy. It runs before the reply is checked, so a failed request clears it as well.
  Wipe(&body["plain"].get_ref<std::string&>());
  if (!reply.ok()) return LoggedErrorf("fortanix: failed to encrypt plaintext: %w", reply.error());
  Wrapped w;
  Error err = GetString(*reply, "kid", &w.kid);
  if (!err) err = GetBytes(*reply, "cipher", &w.cipher);
  if (!err) err = GetBytes(*reply, "iv", &w.iv);
  if (!err) err = GetBytes(*reply, "tag", &w.tag);
  if (err) return LoggedErrorf("fortanix: failed to encrypt plaintext: %w", Errorf("failed to read response body: %w", err));
  // decrypt finds the key by this ID alone and rejects an empty one.
  if (w.kid.empty()) return LoggedErrorf("fortanix: server response does not contain a key ID");
  // Without these the stored entry could never be unsealed.
  if (w.cipher.empty() || w.iv.empty() || w.tag.empty()) {
    return LoggedErrorf("fortanix: server response does not contain the encrypted data key with its IV and tag");
  }
  return w;
}

Result<SecretBuffer> FortanixDSM::decrypt(const Context& ctx, HttpClient* client, const URL& base,
                                          const std::string& token, const Wrapped& w,
                                          std::span<const uint8_t> associated_data) const {
  if (w.kid.empty()) return Errorf("fortanix: invalid ciphertext: missing DSM key ID");
  Json body = Json::object();
  // Uses the ID stored with the ciphertext, so KeyName plays no part in decryption and may since
  // have changed.
  body["key"] = KeyRef("kid", w.kid);
  body["alg"] = "AES";
  body["mode"] = "GCM";
  body["iv"] = Base64(w.iv.span());
  body["tag"] = Base64(w.tag.span());
  // Left out when empty, exactly as in encrypt. GCM authenticates this data, so both sides must
  // supply the same bytes or decryption fails.
  if (!associated_data.empty()) body["ad"] = Base64(associated_data);
  body["cipher"] = Base64(w.cipher.span());
  Result<Json> reply = do_(ctx, client, base, token, "decrypt", body);
  if (!reply.ok()) return LoggedErrorf("fortanix: failed to decrypt ciphertext: %w", reply.error());
  SecretBuffer plain;
  if (Error e = GetBytes(*reply, "plain", &plain)) {
    return LoggedErrorf("fortanix: failed to decrypt ciphertext: %w", Errorf("failed to read response body: %w", e));
  }
  return plain;
}

Result<std::string> FortanixDSM::Seal(const Context& ctx, std::span<const uint8_t> plaintext) {
  return SealWrapped<zorvasrv::kms::FortanixDSMCiphertext>(
      ctx, *this, plaintext, [](const Wrapped& w, zorvasrv::kms::FortanixDSMCiphertext* msg) {
        // Unseal reads the key ID and data key back from these same two fields, so both mappings
        // must change together.
        msg->set_keyid(w.kid);
        msg->set_datakey(w.cipher.data(), w.cipher.size());
      });
}

Result<SecretBuffer> FortanixDSM::Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) {
  return UnsealWrapped<zorvasrv::kms::FortanixDSMCiphertext>(
      ctx, *this, ciphertext, [](const zorvasrv::kms::FortanixDSMCiphertext& msg) {
        return Wrapped{.kid = msg.keyid(), .cipher = SecretBuffer(AsBytes(msg.datakey()))};
      });
}

Result<SecretBytes<32>> FortanixDSM::PrivateKeySeed(const Context& ctx, std::span<const uint8_t> context) const {
  if (KeyName.empty()) return Errorf("fortanix: missing DSM key name");
  // A fixed IV keeps the encryption repeatable: the same key and block give the same ciphertext
  // each time, which a stable seed depends on. A random IV would produce a new private key on
  // every call.
  const uint8_t zero_iv[16] = {};
  const std::array<uint8_t, 32> block = PrivateKeyBlock();
  Json body = Json::object();
  body["key"] = KeyRef("name", KeyName);
  body["alg"] = "AES";
  // Without padding, the 32-byte block encrypts to exactly 32 bytes, the length passed below. This
  // works only because the input is a multiple of AES's 16-byte block size.
  body["mode"] = "CBCNOPAD";
  body["iv"] = Base64(zero_iv);
  body["plain"] = Base64(block);
  return SeedFromEncryptedBlock(ctx, *this, "fortanix", body, "cipher", 32, "fortanix:v1:api_key", context);
}

Result<mtls::PrivateKey> FortanixDSM::PrivateKey(const Context& ctx, std::span<const uint8_t> context) {
  // A failure to get the seed returns here, before any key is built.
  QUARN_ASSIGN_OR_RETURN(SecretBytes<32> seed, PrivateKeySeed(ctx, context));
  return newPrivateKey(seed.span());
}

}  // namespace quarn::hsm
