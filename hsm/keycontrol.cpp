/*
 * Wraps and unwraps data keys through a remote server's JSON API, while the payload itself is
 * encrypted and decrypted locally. Each operation dials its own client, logs in for a token and
 * sends that token in a header on the requests that follow. Sealing and seed derivation then look
 * up the key's ID by name, whereas unsealing takes the ID from the stored message. The backend's
 * fields are only read here, so no session outlives an operation. A reply's status is checked
 * before its body is read as a result, since other statuses carry an error description instead.
 */
#include "hsm/keycontrol.h"

#include "hsm/logged_error.h"
#include "mtls/private_key.h"
#include "hsm/remote.h"
#include "internal/base/format.h"
#include "internal/protobuf/hsm.pb.h"

namespace quarn::hsm {
namespace {

// Bounds every reply but a successful key list; a refused list request is read under this limit
// too.
constexpr size_t kBodyLimit = 1000000;
// Larger because a key list can carry many entries, where the other replies describe one result.
constexpr size_t kKeyListLimit = 10000000;

HeaderList TokenHeader(const std::string& token) { return {{"X-Token-Auth", token}}; }

// For replies whose status the caller has already found to be 200. The error is fully worded here,
// so callers return it unchanged.
Result<Json> ReadReply(const HttpResponse& resp, size_t limit) {
  Result<Json> j = DecodeJSON(Limited(resp, limit));
  if (!j.ok()) return LoggedErrorf("entrust: failed to read response body: %v", j.error());
  return j;
}

// POSTs to one of the crypto paths ("encrypt" or "decrypt").
Result<HttpResponse> PostCrypto(const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
                                const char* op, const Json& body) {
  std::string text = EncodeJSON(body);
  // The closing "/" element leaves a slash at the end of the path: with a base path of /base and
  // the op "encrypt" it becomes /base/token/1.0/encrypt/. The status is left to the callers, which
  // each word a refusal differently.
  Result<HttpResponse> r = Send(ctx, client, "POST", JoinPath(base, {"token", "1.0", op, "/"}), TokenHeader(token), &text);
  if (!r.ok()) return LoggedErrorf("entrust: failed to send request: %v", r.error());
  return r;
}

// The TLS pointer refers into kc itself and is null when no TLS settings are given.
Result<DialResult> Dial(const Context& ctx, const EntrustKeyControl& kc) {
  return dial(ctx, "entrust", kc.TLS ? &*kc.TLS : nullptr, {kc.Endpoint});
}

// Runs `exchange(client, base, token, key_id)` on a fresh client, signed in
// and with the key's ID looked up; the token is wiped once it returns. The
// errors of the dial, the login and the lookup are returned as they are.
template <typename Exchange>
auto WithKeyID(const Context& ctx, const EntrustKeyControl& kc, const Exchange& exchange)
    -> decltype(exchange(nullptr, URL(), std::string(), std::string())) {
  QUARN_ASSIGN_OR_RETURN(DialResult d, Dial(ctx, kc));
  // Declared after d, so it is destroyed first and the client still exists when its idle
  // connections are closed.
  IdleCloser closer(d.client.get());
  QUARN_ASSIGN_OR_RETURN(std::string token, kc.login(ctx, d.client.get(), d.base));
  // Not done with the returning macro, because the token has to be wiped before a failed lookup
  // returns.
  Result<std::string> key_id = kc.findKeyID(ctx, d.client.get(), d.base, token);
  if (!key_id.ok()) {
    Wipe(&token);
    return key_id.error();
  }
  // The result is held in a variable so that the token can be wiped before returning. The exchange
  // gets the token by reference and must not keep that reference past its own call.
  auto result = exchange(d.client.get(), d.base, token, *key_id);
  Wipe(&token);
  return result;
}

}  // namespace

// Prefers the server's own words. A 401 with {"error": "invalid credentials"} gives just that
// text, a 401 with {} gives "401 Unauthorized", and a 401 with an HTML page gives a read error
// that still names the status in brackets.
Error entrustReadErrorResponse(const HttpResponse& resp) {
  const std::string status = resp.status_text.empty() ? StatusText(resp.status) : resp.status_text;
  Result<Json> j = DecodeJSON(Limited(resp, kBodyLimit));
  std::string text;
  Error err = j.ok() ? GetString(*j, "error", &text) : j.error();
  if (err) return Errorf("failed to read [%s] response body: %v", status, err);
  return Error::New(text.empty() ? status : text);
}

Result<std::string> EntrustKeyControl::login(const Context& ctx, HttpClient* client, const URL& base) const {
  Json body = Json::object();
  body["username"] = Username;
  body["password"] = Password;
  std::string text = EncodeJSON(body);
  // get_ref reaches the string inside the Json value, so the wipe hits the stored password and not
  // a temporary copy. It has to come after EncodeJSON, which still needs the value.
  Wipe(&body["password"].get_ref<std::string&>());
  // The vault is chosen by the path, as in /token/1.0/Login/vault-1/. No token header is sent,
  // since this call is what obtains the token.
  Result<HttpResponse> resp = Send(ctx, client, "POST", JoinPath(base, {"token", "1.0", "Login", VaultID, "/"}), {}, &text);
  if (!resp.ok()) return LoggedErrorf("entrust: failed to send request: %v", resp.error());
  if (resp->status != 200) return LoggedErrorf("entrust: failed to login: %w", entrustReadErrorResponse(*resp));
  QUARN_ASSIGN_OR_RETURN(Json reply, ReadReply(*resp, kBodyLimit));
  std::string token;
  if (Error e = GetString(reply, "access_token", &token)) {
    return LoggedErrorf("entrust: failed to read response body: %v", e);
  }
  return token;
}

// Sends the name as a query filter but still compares names itself, so a server that returns more
// keys than asked for does no harm. "items" is searched before "keys" and the first exact match
// wins.
Result<std::string> EntrustKeyControl::findKeyID(const Context& ctx, HttpClient* client, const URL& base,
                                                 const std::string& token) const {
  URL url = JoinPath(base, {"token", "1.0", "keys/"});
  std::string pair = "name=" + QueryEscape(KeyName);
  // Keeps a query that the endpoint already has: "tenant=t1" becomes "tenant=t1&name=root".
  url.query = url.query.empty() ? pair : url.query + "&" + pair;
  Result<HttpResponse> resp = Send(ctx, client, "GET", url, TokenHeader(token), nullptr);
  if (!resp.ok()) return LoggedErrorf("entrust: failed to send request: %v", resp.error());
  if (resp->status != 200) return LoggedErrorf("entrust: failed to lookup key ID: %w", entrustReadErrorResponse(*resp));
  QUARN_ASSIGN_OR_RETURN(Json reply, ReadReply(*resp, kKeyListLimit));
  // The loop below looks up members by name, so a reply such as an array is refused first.
  if (Error e = CheckObject(reply)) return LoggedErrorf("entrust: failed to read response body: %v", e);
  for (const char* list : {"items", "keys"}) {
    const Json* entries = Field(reply, list);
    // A list that is absent or null counts as empty, and the other one is still searched.
    if (entries == nullptr || entries->is_null()) continue;
    if (!entries->is_array()) {
      return LoggedErrorf("entrust: failed to read response body: %v",
                          Errorf("json: cannot unmarshal %s into field %q", entries->type_name(), list));
    }
    for (const Json& e : *entries) {
      // An entry that is no object has no name; taken as one without, it
      // would match an empty key name and hand out an empty key ID.
      if (!e.is_object() && !e.is_null()) {
        return LoggedErrorf("entrust: failed to read response body: %v",
                            Errorf("json: cannot unmarshal %s into field %q", e.type_name(), list));
      }
      std::string name, guid;
      Error err = GetString(e, "name", &name);
      if (!err) err = GetString(e, "guid", &guid);
      if (err) return LoggedErrorf("entrust: failed to read response body: %v", err);
      // The comparison respects case: an entry "Root" is passed over when the key name is "root".
      if (name == KeyName) return guid;
    }
  }
  return Errorf("entrust: no key ID for key name %s found", KeyName);
}

// Returns the wrapped bytes first and the IV second; Seal relies on that order when it fills the
// message.
Result<std::pair<SecretBuffer, SecretBuffer>> EntrustKeyControl::encrypt(
    const Context& ctx, HttpClient* client, const URL& base, const std::string& token, const std::string& key_id,
    std::span<const uint8_t> plaintext, std::span<const uint8_t> associated_data) const {
  Json body = Json::object();
  body["keyGuid"] = key_id;
  body["aad"] = Base64(associated_data);
  body["data"] = Base64(plaintext);
  body["mode"] = "AES_GCM";
  Result<HttpResponse> resp = PostCrypto(ctx, client, base, token, "encrypt", body);
  // Done before the outcome is looked at, so the encoded plaintext in the body is wiped on the
  // error returns as well.
  Wipe(&body["data"].get_ref<std::string&>());
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return LoggedErrorf("entrust: failed to encrypt plaintext: %w", entrustReadErrorResponse(*resp));
  }
  QUARN_ASSIGN_OR_RETURN(Json reply, ReadReply(*resp, kBodyLimit));
  SecretBuffer data, iv;
  // A missing field is no error to GetBytes and leaves the buffer empty, which the check further
  // down catches.
  Error err = GetBytes(reply, "data", &data);
  if (!err) err = GetBytes(reply, "iv", &iv);
  if (err) return LoggedErrorf("entrust: failed to read response body: %v", err);
  // Without the wrapped key or its IV the entry could never unseal.
  if (data.empty() || iv.empty()) {
    return LoggedErrorf("entrust: server response does not contain the wrapped data key and its IV");
  }
  return std::make_pair(std::move(data), std::move(iv));
}

// The IV, the associated data and the key ID must be those used in encrypt, or GCM authentication
// fails and the server refuses.
Result<SecretBuffer> EntrustKeyControl::decrypt(const Context& ctx, HttpClient* client, const URL& base,
                                                const std::string& token, const std::string& key_id,
                                                std::span<const uint8_t> iv, std::span<const uint8_t> wrapped,
                                                std::span<const uint8_t> associated_data) const {
  Json body = Json::object();
  body["keyGuid"] = key_id;
  body["aad"] = Base64(associated_data);
  body["iv"] = Base64(iv);
  body["data"] = Base64(wrapped);
  body["mode"] = "AES_GCM";
  QUARN_ASSIGN_OR_RETURN(HttpResponse resp, PostCrypto(ctx, client, base, token, "decrypt", body));
  if (resp.status != 200) {
    return LoggedErrorf("entrust: failed to decrypt ciphertext: %w", entrustReadErrorResponse(resp));
  }
  Result<Json> reply = ReadReply(resp, kBodyLimit);
  // The raw body holds the encoded data key. It is wiped after ReadReply has parsed it but before
  // a parse error can return.
  Wipe(&resp.body);
  if (!reply.ok()) return reply.error();
  SecretBuffer plain;
  if (Error e = GetBytes(*reply, "data", &plain)) return LoggedErrorf("entrust: failed to read response body: %v", e);
  return plain;
}

Result<std::string> EntrustKeyControl::Seal(const Context& ctx, std::span<const uint8_t> plaintext) {
  // Binds the cipher ID to the wrapped key. Unseal rebuilds these bytes from the stored cipher
  // field, so both sides must derive them in the same way.
  const std::array<uint8_t, 4> ad = CipherAssociatedData(kCipherAES256);
  SecretBytes<32> data_key = NewDataKey();
  std::string key_id;
  auto wrapped = WithKeyID(ctx, *this,
                           [&](HttpClient* client, const URL& base, const std::string& token, const std::string& id) {
                             // WithKeyID hands back only the exchange's result, so the ID is saved
                             // here for the message.
                             key_id = id;
                             return encrypt(ctx, client, base, token, id, data_key.span(), ad);
                           });
  if (!wrapped.ok()) return wrapped.error();
  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> local, SealWithDataKey(data_key.span(), plaintext));
  zorvasrv::kms::EntrustKeyControlCiphertext msg;
  msg.set_cipher(kCipherAES256);
  msg.set_id(key_id);
  msg.set_nonce(wrapped->second.data(), wrapped->second.size());
  msg.set_datakey(wrapped->first.data(), wrapped->first.size());
  msg.set_ciphertext(local.data(), local.size());
  return EncodeSealed(msg);
}

// Does without WithKeyID because the message carries the key's ID, so a key renamed on the server
// still unseals. The message is decoded before dialing: malformed input or an unsupported cipher
// costs no request.
Result<SecretBuffer> EntrustKeyControl::Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) {
  zorvasrv::kms::EntrustKeyControlCiphertext msg;
  QUARN_RETURN_IF_ERROR(DecodeSealed(ciphertext, &msg));
  const std::array<uint8_t, 4> ad = CipherAssociatedData(msg.cipher());
  Result<DialResult> d = Dial(ctx, *this);
  if (!d.ok()) return Errorf("hsm: failed to unseal: %w", d.error());
  IdleCloser closer(d->client.get());
  Result<std::string> token = login(ctx, d->client.get(), d->base);
  if (!token.ok()) return Errorf("hsm: failed to unseal: %w", token.error());
  Result<SecretBuffer> data_key =
      decrypt(ctx, d->client.get(), d->base, *token, msg.id(), AsBytes(msg.nonce()), AsBytes(msg.datakey()), ad);
  // Wiped before the result is checked, so a refused unwrap clears the token too.
  Wipe(&*token);
  if (!data_key.ok()) return Errorf("hsm: failed to unseal: %w", data_key.error());
  return OpenWithDataKey(data_key->span(), AsBytes(msg.ciphertext()));
}

// Encrypting a fixed block in ECB mode, which has no IV, gives the same bytes each time under the
// same key, and the context then separates the seeds derived from them. Changing the block, the
// mode or the label would change every derived key. The server key is found by name here, unlike
// in Unseal.
Result<SecretBytes<32>> EntrustKeyControl::PrivateKeySeed(const Context& ctx, std::span<const uint8_t> context) const {
  Result<HttpResponse> resp = WithKeyID(
      ctx, *this, [&](HttpClient* client, const URL& base, const std::string& token, const std::string& key_id) {
        const uint8_t zero[16] = {};
        Json body = Json::object();
        body["keyGuid"] = key_id;
        body["data"] = Base64(zero);
        body["mode"] = "AES_ECB";
        return PostCrypto(ctx, client, base, token, "encrypt", body);
      });
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    return LoggedErrorf("entrust: failed to generate private key: %w", entrustReadErrorResponse(*resp));
  }
  Result<Json> reply = ReadReply(*resp, kBodyLimit);
  // The body holds the block that the seed is derived from, so it is wiped before any return
  // below.
  Wipe(&resp->body);
  if (!reply.ok()) return reply.error();
  SecretBuffer block;
  if (Error e = GetBytes(*reply, "data", &block)) return LoggedErrorf("entrust: failed to read response body: %v", e);
  // One 16-byte block in must give one block out; a 32-byte answer is refused.
  if (block.size() != 16) return LoggedErrorf("entrust: invalid ciphertext length %d", block.size());
  return DeriveSeed(block.span(), "entrust:v1:api_key", context);
}

// Nothing is stored: the same server key and context lead to the same seed on each call.
Result<mtls::PrivateKey> EntrustKeyControl::PrivateKey(const Context& ctx, std::span<const uint8_t> context) {
  QUARN_ASSIGN_OR_RETURN(SecretBytes<32> seed, PrivateKeySeed(ctx, context));
  return newPrivateKey(seed.span());
}

}  // namespace quarn::hsm
