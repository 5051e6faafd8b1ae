#include "hsm/dsm.h"

#include "hsm/logged_error.h"
#include "mtls/private_key.h"
#include "internal/base/format.h"
#include "internal/protobuf/hsm.pb.h"

namespace quarn::hsm {
namespace {

constexpr size_t kBodyLimit = 1000000;
constexpr size_t kTextLimit = 512;

// The fixed block whose encryption seeds the private keys.
std::array<uint8_t, 32> PrivateKeyBlock() {
  std::array<uint8_t, 32> b{};
  b[0] = 1;
  b[15] = 1;
  b[16] = 2;
  b[31] = 2;
  return b;
}

Json KeyRef(const char* field, const std::string& value) {
  Json k = Json::object();
  if (!value.empty()) k[field] = value;
  return k;
}

}  // namespace

Error fortanixReadErrorResponse(const HttpResponse& resp) {
  const std::string status = resp.status_text.empty() ? StatusText(resp.status) : resp.status_text;
  std::string text;
  if (resp.Header("Content-Type").rfind("application/json", 0) == 0) {
    Result<Json> j = DecodeJSON(Limited(resp, kBodyLimit));
    std::string message, error;
    Error err = j.ok() ? GetString(*j, "message", &message) : j.error();
    if (!err) err = GetString(*j, "error", &error);
    if (err) return Errorf("failed to read [%s] response body: %v", status, err);
    text = message.empty() ? error : message;
  } else {
    text = std::string(TrimSpace(Limited(resp, kTextLimit)));
  }
  return Error::New(text.empty() ? status : text);
}

Result<std::string> FortanixDSM::login(const Context& ctx, HttpClient* client, const URL& base) const {
  if (APIKey.empty()) return Errorf("fortanix: missing DSM API key");
  HeaderList headers = {{"Authorization", "Basic " + APIKey}, {"Accept", "application/json"}};
  Result<HttpResponse> resp = Send(ctx, client, "POST", JoinPath(base, {"sys", "v1", "session", "auth"}),
                                   std::move(headers), nullptr);
  if (!resp.ok()) return LoggedErrorf("fortanix: failed to send request: %w", resp.error());
  if (resp->status != 200) return LoggedErrorf("fortanix: failed to login: %w", fortanixReadErrorResponse(*resp));
  Result<Json> j = DecodeJSON(Limited(*resp, kBodyLimit));
  std::string token;
  Error err = j.ok() ? GetString(*j, "access_token", &token) : j.error();
  if (err) return LoggedErrorf("fortanix: failed to read response body: %w", err);
  if (token.empty()) return LoggedErrorf("fortanix: server response does not contain an access token");
  return token;
}

Result<Json> FortanixDSM::do_(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                              const char* op, const Json& body) const {
  HeaderList headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
  std::string text = EncodeJSON(body);
  Result<HttpResponse> resp = Send(ctx, client, "POST", JoinPath(base, {"crypto", "v1", op}), std::move(headers), &text);
  if (!resp.ok()) return Errorf("failed to send request: %w", resp.error());
  if (resp->status != 200) return fortanixReadErrorResponse(*resp);
  Result<Json> j = DecodeJSON(Limited(*resp, kBodyLimit));
  Wipe(&resp->body);
  if (!j.ok()) return Errorf("failed to read response body: %w", j.error());
  if (!j->is_object()) return Errorf("failed to read response body: %w", Errorf("json: cannot unmarshal %s into the reply", j->type_name()));
  return j;
}

Result<FortanixDSM::Wrapped> FortanixDSM::encrypt(const Context& ctx, HttpClient* client, const URL& base,
                                                  const std::string& token, std::span<const uint8_t> plaintext,
                                                  std::span<const uint8_t> associated_data) const {
  if (KeyName.empty()) return Errorf("fortanix: missing DSM key name");
  Json body = Json::object();
  body["key"] = KeyRef("name", KeyName);
  body["alg"] = "AES";
  body["mode"] = "GCM";
  body["tag_len"] = 128;
  if (!associated_data.empty()) body["ad"] = Base64(associated_data);
  body["plain"] = Base64(plaintext);
  Result<Json> reply = do_(ctx, client, base, token, "encrypt", body);
  Wipe(&body["plain"].get_ref<std::string&>());
  if (!reply.ok()) return LoggedErrorf("fortanix: failed to encrypt plaintext: %w", reply.error());
  Wrapped w;
  Error err = GetString(*reply, "kid", &w.kid);
  if (!err) err = GetBytes(*reply, "cipher", &w.cipher);
  if (!err) err = GetBytes(*reply, "iv", &w.iv);
  if (!err) err = GetBytes(*reply, "tag", &w.tag);
  if (err) return LoggedErrorf("fortanix: failed to encrypt plaintext: %w", Errorf("failed to read response body: %w", err));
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
  body["key"] = KeyRef("kid", w.kid);
  body["alg"] = "AES";
  body["mode"] = "GCM";
  body["iv"] = Base64(w.iv.span());
  body["tag"] = Base64(w.tag.span());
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
  const std::array<uint8_t, 4> ad = CipherAssociatedData(kCipherAES256);
  SecretBytes<32> data_key = NewDataKey();
  QUARN_ASSIGN_OR_RETURN(DialResult d, dial(ctx, "fortanix", TLS ? &*TLS : nullptr, Endpoints));
  IdleCloser closer(d.client.get());
  QUARN_ASSIGN_OR_RETURN(std::string token, login(ctx, d.client.get(), d.base));
  Result<Wrapped> w = encrypt(ctx, d.client.get(), d.base, token, data_key.span(), ad);
  Wipe(&token);
  if (!w.ok()) return w.error();
  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> local, SealWithDataKey(data_key.span(), plaintext));
  zorvasrv::kms::FortanixDSMCiphertext msg;
  msg.set_cipher(kCipherAES256);
  msg.set_keyid(w->kid);
  msg.set_iv(w->iv.data(), w->iv.size());
  msg.set_tag(w->tag.data(), w->tag.size());
  msg.set_datakey(w->cipher.data(), w->cipher.size());
  msg.set_ciphertext(local.data(), local.size());
  return EncodeSealed(msg);
}

Result<SecretBuffer> FortanixDSM::Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) {
  zorvasrv::kms::FortanixDSMCiphertext msg;
  QUARN_RETURN_IF_ERROR(DecodeSealed(ciphertext, &msg));
  const std::array<uint8_t, 4> ad = CipherAssociatedData(msg.cipher());
  Result<DialResult> d = dial(ctx, "fortanix", TLS ? &*TLS : nullptr, Endpoints);
  if (!d.ok()) return Errorf("hsm: failed to unseal: %w", d.error());
  IdleCloser closer(d->client.get());
  Result<std::string> token = login(ctx, d->client.get(), d->base);
  if (!token.ok()) return Errorf("hsm: failed to unseal: %w", token.error());
  Wrapped w;
  w.kid = msg.keyid();
  w.iv = SecretBuffer(AsBytes(msg.iv()));
  w.tag = SecretBuffer(AsBytes(msg.tag()));
  w.cipher = SecretBuffer(AsBytes(msg.datakey()));
  Result<SecretBuffer> data_key = decrypt(ctx, d->client.get(), d->base, *token, w, ad);
  Wipe(&*token);
  if (!data_key.ok()) return Errorf("hsm: failed to unseal: %w", data_key.error());
  return OpenWithDataKey(data_key->span(), AsBytes(msg.ciphertext()));
}

Result<SecretBytes<32>> FortanixDSM::PrivateKeySeed(const Context& ctx, std::span<const uint8_t> context) const {
  if (KeyName.empty()) return Errorf("fortanix: missing DSM key name");
  const uint8_t zero_iv[16] = {};
  const std::array<uint8_t, 32> block = PrivateKeyBlock();
  Json body = Json::object();
  body["key"] = KeyRef("name", KeyName);
  body["alg"] = "AES";
  body["mode"] = "CBCNOPAD";
  body["iv"] = Base64(zero_iv);
  body["plain"] = Base64(block);
  Result<DialResult> d = dial(ctx, "fortanix", TLS ? &*TLS : nullptr, Endpoints);
  if (!d.ok()) return Errorf("fortanix: failed to generate private key: %w", d.error());
  IdleCloser closer(d->client.get());
  Result<std::string> token = login(ctx, d->client.get(), d->base);
  if (!token.ok()) return LoggedErrorf("fortanix: failed to generate private key: %w", token.error());
  Result<Json> reply = do_(ctx, d->client.get(), d->base, *token, "encrypt", body);
  Wipe(&*token);
  if (!reply.ok()) return LoggedErrorf("fortanix: failed to generate private key: %w", reply.error());
  SecretBuffer cipher;
  if (Error e = GetBytes(*reply, "cipher", &cipher)) {
    return LoggedErrorf("fortanix: failed to generate private key: %w", Errorf("failed to read response body: %w", e));
  }
  if (cipher.size() != 32) return LoggedErrorf("fortanix: invalid ciphertext length %d", cipher.size());
  return DeriveSeed(cipher.span(), "fortanix:v1:api_key", context);
}

Result<mtls::PrivateKey> FortanixDSM::PrivateKey(const Context& ctx, std::span<const uint8_t> context) {
  QUARN_ASSIGN_OR_RETURN(SecretBytes<32> seed, PrivateKeySeed(ctx, context));
  return newPrivateKey(seed.span());
}

}  // namespace quarn::hsm
