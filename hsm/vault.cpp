/*
 * Seals with envelope encryption over the HTTP API of a Vault-style server. Each operation builds
 * a client from the settings, dials the endpoint, logs in for a fresh token and makes one transit
 * request with it. For Seal and Unseal the server handles just a 32-byte data key, while the
 * plaintext is encrypted and decrypted locally. PrivateKey instead asks the server for an HMAC and
 * uses it as the seed, so the same context gives the same identity as long as the server's key
 * stays the same.
 */
#include "hsm/vault.h"

#include <fstream>
#include <sstream>

#include "hsm/base64_text.h"
#include "hsm/client_cert.h"
#include "hsm/logged_error.h"
#include "mtls/private_key.h"
#include "hsm/remote.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/protobuf/hsm.pb.h"

namespace quarn::hsm {
namespace {

// Limits how much of an error reply is parsed. A longer body is cut, no longer parses as JSON, and
// is reported as a body that could not be read.
constexpr size_t kErrorBodyLimit = 1000000;
constexpr std::string_view kDefaultJWTFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";

std::string OrDefault(const std::string& v, const char* def) { return v.empty() ? def : v; }

// POSTs a JSON body; the body is wiped once sent, as it may hold the data
// key or credentials.
Result<HttpResponse> Post(const Context& ctx, HttpClient* client, const URL& url, HeaderList headers,
                          std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.has_body = true;
  req.body = std::move(body);
  Result<HttpResponse> r = client->Do(ctx, req);
  // The result waits in r, so the wipe happens whether or not the request succeeded.
  Wipe(&req.body);
  return r;
}

void AddNamespace(HeaderList* h, const std::string& ns) {
  if (!ns.empty()) h->emplace_back("X-Vault-Namespace", ns);
}

// The client token of a login reply: {"auth": {"client_token"}}.
Result<std::string> ReadToken(const HttpResponse& resp) {
  QUARN_ASSIGN_OR_RETURN(Json j, DecodeJSON(resp.body));
  QUARN_RETURN_IF_ERROR(CheckObject(j));
  // Stays empty, with no error, when "auth" is missing or null; an "auth" of another type than
  // object is an error.
  std::string token;
  if (const Json* auth = Field(j, "auth"); auth != nullptr && !auth->is_null()) {
    if (!auth->is_object()) return Errorf("json: cannot unmarshal %s into field \"auth\"", auth->type_name());
    QUARN_RETURN_IF_ERROR(GetString(*auth, "client_token", &token));
  }
  return token;
}

// The member `name` of the reply's "data" object.
Result<Json> ReadData(const HttpResponse& resp) {
  // Returns the whole "data" object, from which the caller picks its member. Missing or null data
  // counts as an empty object, so the lookup that follows finds no member rather than failing
  // here.
  QUARN_ASSIGN_OR_RETURN(Json j, DecodeJSON(resp.body));
  QUARN_RETURN_IF_ERROR(CheckObject(j));
  const Json* data = Field(j, "data");
  if (data == nullptr || data->is_null()) return Json::object();
  if (!data->is_object()) return Errorf("json: cannot unmarshal %s into field \"data\"", data->type_name());
  // data points into j, which ends with this function, so the object is copied out.
  return *data;
}

}  // namespace

// Makes an error from a reply other than 200. A body {"errors":["a","b"]} becomes the message "a
// b", without the status; the status text appears where the body can't be read or lists no errors.
// One entry that isn't a string makes the whole body count as unreadable, even if earlier entries
// were fine.
Error vaultReadErrorResponse(const HttpResponse& resp) {
  const std::string status = resp.status_text.empty() ? StatusText(resp.status) : resp.status_text;
  Result<Json> j = DecodeJSON(Limited(resp, kErrorBodyLimit));
  if (!j.ok()) return Errorf("failed to read [%s] response body: %v", status, j.error());
  if (Error e = CheckObject(*j)) return Errorf("failed to read [%s] response body: %v", status, e);
  std::string text;
  if (const Json* errors = Field(*j, "errors"); errors != nullptr && !errors->is_null()) {
    if (!errors->is_array()) {
      return Errorf("failed to read [%s] response body: json: cannot unmarshal %s into field \"errors\"", status,
                    errors->type_name());
    }
    for (const Json& e : *errors) {
      if (!e.is_string()) {
        return Errorf("failed to read [%s] response body: json: cannot unmarshal %s into field \"errors\"", status,
                      e.type_name());
      }
      if (!text.empty()) text += ' ';
      text += e.get<std::string>();
    }
    if (!errors->empty()) return Error::New(text);
  }
  return Errorf("[%s] response body contained no error information", status);
}

// Chooses the login method from the settings that are filled in. AppRole counts as configured only
// with both its ID and its secret: an ID alone is passed over, and the Kubernetes role decides, or
// the call ends with "no auth configuration provided". Two complete methods are refused instead of
// ranked, before any request is sent.
Result<std::string> vaultClient::login(const Context& ctx, HttpClient* client, const URL& base) const {
  const VaultSettings& s = settings;
  if (!s.AppRoleID.empty() && !s.AppRoleSecret.empty()) {
    if (!s.KubernetesRole.empty()) {
      return Errorf("%s: invalid auth configuration: AppRole and Kubernetes configuration are present", Product);
    }
    return loginWithAppRole(ctx, client, base);
  }
  if (!s.KubernetesRole.empty()) return loginWithKubernetes(ctx, client, base);
  return Errorf("%s: no auth configuration provided", Product);
}

Result<std::string> vaultClient::loginWithAppRole(const Context& ctx, HttpClient* client, const URL& base) const {
  const VaultSettings& s = settings;
  HeaderList headers;
  AddNamespace(&headers, s.AppRoleNamespace);
  Json body = Json::object();
  body["role_id"] = s.AppRoleID;
  body["secret_id"] = s.AppRoleSecret;
  // With no path set this is v1/auth/approle/login below the base URL; AppRolePath replaces just
  // the "approle" element, for an auth method mounted elsewhere.
  Result<HttpResponse> resp = Post(ctx, client, JoinPath(base, {"v1", "auth", OrDefault(s.AppRolePath, "approle"), "login"}),
                                   std::move(headers), EncodeJSON(body));
  body.clear();
  if (!resp.ok()) return LoggedErrorf("%s: failed to login with approle: %w", Product, resp.error());
  // Any status but 200 is a failure, other 2xx codes included.
  if (resp->status != 200) {
    return LoggedErrorf("%s: failed to login with approle: %w", Product, vaultReadErrorResponse(*resp));
  }
  Result<std::string> token = ReadToken(*resp);
  if (!token.ok()) return LoggedErrorf("%s: failed to read approle response: %w", Product, token.error());
  return token;
}

Result<std::string> vaultClient::loginWithKubernetes(const Context& ctx, HttpClient* client,
                                                     const URL& base) const {
  const VaultSettings& s = settings;
  std::string source = s.KubernetesJWT.empty() ? std::string(kDefaultJWTFile) : s.KubernetesJWT;
  std::string jwt;
  // The setting is either a path or the token itself, told apart by its start. "/run/token" and
  // "./token" are read as files, while "token.jwt" would be sent as the token. A JWT starts with a
  // Base64url character, so it can't look like one of these paths.
  if (source.rfind("./", 0) == 0 || source.rfind("../", 0) == 0 || source.rfind("/", 0) == 0) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
      return LoggedErrorf("%s: failed to read kubernetes JWT: %v", Product,
                          Error::FromErrno("open", source, errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      return LoggedErrorf("%s: failed to read kubernetes JWT: %v", Product, Error::FromErrno("read", source, errno));
    }
    jwt = text.str();
  } else {
    jwt = source;
  }
  HeaderList headers;
  AddNamespace(&headers, s.KubernetesNamespace);
  Json body = Json::object();
  body["role"] = s.KubernetesRole;
  body["jwt"] = jwt;
  // The body holds its own copy by now, so the local one can go before the request is made.
  Wipe(&jwt);
  Result<HttpResponse> resp =
      Post(ctx, client, JoinPath(base, {"v1", "auth", OrDefault(s.KubernetesPath, "kubernetes"), "login"}),
           std::move(headers), EncodeJSON(body));
  body.clear();
  if (!resp.ok()) return LoggedErrorf("%s: failed to login with kubernetes: %w", Product, resp.error());
  if (resp->status != 200) {
    return LoggedErrorf("%s: failed to login with kubernetes: %w", Product, vaultReadErrorResponse(*resp));
  }
  Result<std::string> token = ReadToken(*resp);
  if (!token.ok()) return LoggedErrorf("%s: failed to read kubernetes response: %v", Product, token.error());
  return token;
}

namespace {

// The namespace comes from the transit settings and is independent of the one used at login, so
// the two requests may address different namespaces.
HeaderList TransitHeaders(const std::string& token, const std::string& ns) {
  HeaderList h;
  h.emplace_back("X-Vault-Token", token);
  AddNamespace(&h, ns);
  return h;
}

}  // namespace

Result<std::string> vaultClient::encrypt(const Context& ctx, HttpClient* client, const URL& base,
                                         const std::string& token, std::span<const uint8_t> plaintext,
                                         std::span<const uint8_t> associated_data) const {
  const VaultSettings& s = settings;
  // The key name is the last element of the request path, so an empty one is refused before
  // anything is sent.
  if (s.TransitKey.empty()) return Errorf("%s: transit key is empty", Product);
  Json body = Json::object();
  body["plaintext"] = Base64(plaintext);
  // Left out when empty. decrypt follows the same rule, and the server unwraps only if it gets the
  // same bytes as here.
  if (!associated_data.empty()) body["associated_data"] = Base64(associated_data);
  std::string text = EncodeJSON(body);
  // The order matters: the body is encoded first, then the plaintext inside the tree is wiped.
  // get_ref reaches the stored string itself, where get would wipe a copy. The encoded text moves
  // into Post, which wipes it after sending.
  Wipe(&body["plaintext"].get_ref<std::string&>());
  Result<HttpResponse> resp =
      Post(ctx, client, JoinPath(base, {"v1", OrDefault(s.TransitPath, "transit"), "encrypt", s.TransitKey}),
           TransitHeaders(token, s.TransitNamespace), std::move(text));
  if (!resp.ok()) return LoggedErrorf("%s: failed to send request: %v", Product, resp.error());
  if (resp->status != 200) return LoggedErrorf("%s: failed to encrypt: %w", Product, vaultReadErrorResponse(*resp));
  std::string ciphertext;
  Result<Json> data = ReadData(*resp);
  Error err = data.ok() ? GetString(*data, "ciphertext", &ciphertext) : data.error();
  if (err) return LoggedErrorf("%s: failed to read response body: %v", Product, err);
  // A reply without the wrapped key would store an entry that can never
  // unseal; it is a failed seal.
  if (ciphertext.empty()) return LoggedErrorf("%s: server response does not contain a ciphertext", Product);
  return ciphertext;
}

Result<SecretBuffer> vaultClient::decrypt(const Context& ctx, HttpClient* client, const URL& base,
                                          const std::string& token, std::string_view ciphertext,
                                          std::span<const uint8_t> associated_data) const {
  const VaultSettings& s = settings;
  if (s.TransitKey.empty()) return Errorf("%s: transit key is empty", Product);
  Json body = Json::object();
  // Goes back exactly as encrypt received it from the server; this code never interprets the
  // wrapped key.
  body["ciphertext"] = std::string(ciphertext);
  if (!associated_data.empty()) body["associated_data"] = Base64(associated_data);
  Result<HttpResponse> resp =
      Post(ctx, client, JoinPath(base, {"v1", OrDefault(s.TransitPath, "transit"), "decrypt", s.TransitKey}),
           TransitHeaders(token, s.TransitNamespace), EncodeJSON(body));
  if (!resp.ok()) return LoggedErrorf("%s: failed to send request: %v", Product, resp.error());
  if (resp->status != 200) return LoggedErrorf("%s: failed to decrypt: %w", Product, vaultReadErrorResponse(*resp));
  SecretBuffer plaintext;
  Result<Json> data = ReadData(*resp);
  Error err = data.ok() ? GetBytes(*data, "plaintext", &plaintext) : data.error();
  HttpResponse& r = *resp;
  // Done before err is looked at, so a reply that could not be read has its body wiped too.
  Wipe(&r.body);
  if (err) return LoggedErrorf("%s: failed to read response body: %v", Product, err);
  return plaintext;
}

// Asks the server for the HMAC-SHA-256 of the message and returns its 32 bytes. The result becomes
// the seed of a private key, so the reply and its decoded forms are treated as secrets and wiped
// on the failing paths as well.
Result<SecretBytes<32>> vaultClient::computeHMAC(const Context& ctx, HttpClient* client, const URL& base,
                                                 const std::string& token,
                                                 std::span<const uint8_t> message) const {
  const VaultSettings& s = settings;
  Json body = Json::object();
  body["input"] = Base64(message);
  body["algorithm"] = "sha2-256";
  Result<HttpResponse> resp =
      Post(ctx, client, JoinPath(base, {"v1", OrDefault(s.TransitPath, "transit"), "hmac", s.TransitKey}),
           TransitHeaders(token, s.TransitNamespace), EncodeJSON(body));
  if (!resp.ok()) return LoggedErrorf("%s: failed to send request: %v", Product, resp.error());
  if (resp->status != 200) {
    return LoggedErrorf("%s: failed to generate private key: %w", Product, vaultReadErrorResponse(*resp));
  }
  std::string hmac;
  Result<Json> data = ReadData(*resp);
  Error err = data.ok() ? GetString(*data, "hmac", &hmac) : data.error();
  Wipe(&resp->body);
  if (err) return LoggedErrorf("%s: failed to read response body: %v", Product, err);
  // The checksum follows the second colon. In "vault:v1:" plus Base64, c1 is 5 and c2 is 8, so
  // decoding starts at 9. Only the colons are checked; the words before them, the key version
  // included, are ignored.
  size_t c1 = hmac.find(':');
  if (c1 == std::string::npos) {
    Wipe(&hmac);
    return LoggedErrorf("%s: HMAC checksum does not contain 'vault:' prefix", Product);
  }
  size_t c2 = hmac.find(':', c1 + 1);
  if (c2 == std::string::npos) {
    Wipe(&hmac);
    return LoggedErrorf("%s: HMAC checksum does not contain a key version", Product);
  }
  Result<std::vector<uint8_t>> sum = DecodeBase64Text(std::string_view(hmac).substr(c2 + 1));
  Wipe(&hmac);
  if (!sum.ok()) return LoggedErrorf("%s: failed to parse HMAC checksum: %w", Product, sum.error());
  // SHA-256 gives 32 bytes, and the fixed-size span below is valid for no other length.
  if (sum->size() != 32) {
    size_t n = sum->size();
    SecureWipe(sum->data(), n);
    return LoggedErrorf("%s: invalid HMAC checksum length %d", Product, n);
  }
  SecretBytes<32> seed(std::span<const uint8_t, 32>(sum->data(), 32));
  SecureWipe(sum->data(), sum->size());
  return seed;
}

Result<vaultClient> vaultBackend::newClient() const {
  vaultClient c;
  c.Product = product_;
  // The client gets its own copy of the settings, so the TLS changes below leave the backend as it
  // was.
  c.settings = *this;
  if (!c.settings.TLS) {
    c.settings.TLS = TLSConfig();
    c.settings.TLS->min_version = TLS1_2_VERSION;
  }
  // One of the two settings is enough to get here, so half a pair goes to loadClientCert instead
  // of being ignored. The loaded certificate replaces one already present in the TLS settings.
  if (!TLSClientCertificate.empty() || !TLSClientKey.empty()) {
    QUARN_ASSIGN_OR_RETURN(c.settings.TLS->certificate, loadClientCert(TLSClientCertificate, TLSClientKey, label_));
  }
  return c;
}

Result<std::string> vaultBackend::Seal(const Context& ctx, std::span<const uint8_t> plaintext) {
  QUARN_ASSIGN_OR_RETURN(vaultClient c, newClient());
  // The cipher code is bound to the wrapped key as four little-endian bytes; code 1 gives 1, 0, 0,
  // 0.
  const std::array<uint8_t, 4> ad = CipherAssociatedData(kCipherAES256);
  SecretBytes<32> data_key = NewDataKey();
  QUARN_ASSIGN_OR_RETURN(DialResult d, dial(ctx, product_, &*c.settings.TLS, {Endpoint}));
  // Declared after d, so it is destroyed first, on every return below, while the client it points
  // to still exists.
  IdleCloser closer(d.client.get());
  Result<std::string> token = c.login(ctx, d.client.get(), d.base);
  if (!token.ok()) return Errorf("hsm: failed to authenticate: %w", token.error());
  Result<std::string> wrapped = c.encrypt(ctx, d.client.get(), d.base, *token, data_key.span(), ad);
  // Wiped before the result is examined, so the failing path is covered as well.
  Wipe(&*token);
  if (!wrapped.ok()) return Errorf("hsm: failed to encrypt plaintext: %w", wrapped.error());
  QUARN_ASSIGN_OR_RETURN(std::vector<uint8_t> local, SealWithDataKey(data_key.span(), plaintext));
  zorvasrv::kms::HashicorpVaultCiphertext msg;
  // Must be the code that went into ad above, since Unseal rebuilds the associated data from this
  // field.
  msg.set_cipher(kCipherAES256);
  msg.set_datakey(*wrapped);
  msg.set_ciphertext(local.data(), local.size());
  return EncodeSealed(msg);
}

Result<SecretBuffer> vaultBackend::Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) {
  QUARN_ASSIGN_OR_RETURN(vaultClient c, newClient());
  zorvasrv::kms::HashicorpVaultCiphertext msg;
  // Decoding comes before dialing, so malformed input fails without any network traffic.
  QUARN_RETURN_IF_ERROR(DecodeSealed(ciphertext, &msg));
  // Taken from the message and not from a constant: if the stored cipher code was changed, the
  // associated data no longer matches and the server refuses to unwrap the data key.
  const std::array<uint8_t, 4> ad = CipherAssociatedData(msg.cipher());
  Result<DialResult> d = dial(ctx, product_, &*c.settings.TLS, {Endpoint});
  if (!d.ok()) return Errorf("hsm: failed to unseal: %w", d.error());
  IdleCloser closer(d->client.get());
  Result<std::string> token = c.login(ctx, d->client.get(), d->base);
  if (!token.ok()) return Errorf("hsm: failed to unseal: %w", token.error());
  Result<SecretBuffer> data_key = c.decrypt(ctx, d->client.get(), d->base, *token, msg.datakey(), ad);
  Wipe(&*token);
  if (!data_key.ok()) return Errorf("hsm: failed to unseal: %w", data_key.error());
  const std::string& local = msg.ciphertext();
  // Unwrapping the data key doesn't vouch for the local ciphertext; this step checks it and fails
  // if it was sealed under another data key.
  return OpenWithDataKey(data_key->span(),
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(local.data()), local.size()));
}

Result<SecretBytes<32>> vaultBackend::PrivateKeySeed(const Context& ctx, std::span<const uint8_t> context) const {
  QUARN_ASSIGN_OR_RETURN(vaultClient c, newClient());
  QUARN_ASSIGN_OR_RETURN(DialResult d, dial(ctx, product_, &*c.settings.TLS, {Endpoint}));
  IdleCloser closer(d.client.get());
  QUARN_ASSIGN_OR_RETURN(std::string token, c.login(ctx, d.client.get(), d.base));
  // The message is a fixed label followed by the context, such as "zorva:v2:api_key:x" for "x", so
  // different contexts give different seeds.
  Result<SecretBytes<32>> seed = c.computeHMAC(ctx, d.client.get(), d.base, token, DerivationMessage(context));
  Wipe(&token);
  return seed;
}

Result<mtls::PrivateKey> vaultBackend::PrivateKey(const Context& ctx, std::span<const uint8_t> context) {
  QUARN_ASSIGN_OR_RETURN(SecretBytes<32> seed, PrivateKeySeed(ctx, context));
  return newPrivateKey(seed.span());
}

}  // namespace quarn::hsm
