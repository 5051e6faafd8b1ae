/*
 * Seals and unseals data with a key held by a Thales CipherTrust Manager, using JSON requests over
 * HTTP. dialClient checks the configuration and opens the connection, login trades the credentials
 * for a token, and do_ sends that token with each encrypt or decrypt request. Seal and Unseal pass
 * the object to shared helpers along with a callback that maps Wrapped to or from the stored
 * message. Text from the server goes through thalesSanitize before it becomes part of an error.
 */
#include "hsm/ciphertrust.h"

#include <ctime>

#include "hsm/client_cert.h"
#include "hsm/logged_error.h"
#include "hsm/wrapped_key.h"
#include "mtls/private_key.h"
#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/log/logger.h"
#include "internal/protobuf/hsm.pb.h"

namespace quarn::hsm {
namespace {

constexpr size_t kBodyLimit = 1000000;
constexpr size_t kSanitizeLimit = 1024;
constexpr const char* kProduct = "Thales CipherTrust Manager";

// The status text comes from the server too, so it is cleaned like the body; the standard text for
// the code stands in when it is empty.
std::string StatusOf(const HttpResponse& resp) {
  return thalesSanitize(resp.status_text.empty() ? StatusText(resp.status) : resp.status_text);
}

// A null token leaves out the Authorization header, as login needs, since it has no token yet.
HeaderList JSONHeaders(const std::string* token) {
  HeaderList h = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (token != nullptr) h.emplace_back("Authorization", "Bearer " + *token);
  return h;
}

// The end of a certificate's validity as seconds since the epoch.
bool NotAfter(X509* x, int64_t* out) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) != 1) return false;
  *out = timegm(&tm);
  return true;
}

// Formats in UTC, which the literal Z promises: 0 gives 1970-01-01T00:00:00Z.
std::string RFC3339(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Makes server text fit for a single log line. An undecodable byte becomes U+FFFD and the scan
// moves on by one byte; control characters, including newline, DEL and the range 0x80 to 0x9f,
// become spaces. The limit counts output bytes, not characters, and the dots come on top of it.
std::string thalesSanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(text, i, &cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      i += 1;
      continue;
    }
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) {
      out += ' ';
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  if (out.size() <= kSanitizeLimit) return out;
  // Backs up while the first dropped byte is a UTF-8 continuation byte, so no character is split.
  // With 1023 ASCII bytes followed by a two-byte character, out[1024] is its second byte, so the
  // cut moves to 1023 and the character goes entirely.
  size_t cut = kSanitizeLimit;
  while (cut > 0 && (static_cast<uint8_t>(out[cut]) & 0xc0) == 0x80) --cut;
  out.resize(cut);
  return out + "...";
}

Error thalesReadErrorResponse(const HttpResponse& resp) {
  const std::string status = StatusOf(resp);
  Result<Json> j = DecodeJSON(Limited(resp, kBodyLimit));
  std::string error, desc, message;
  int64_t code = 0;
  // Each field is read only if the ones before it succeeded, so err keeps the first failure, which
  // is reported together with the HTTP status.
  Error err = j.ok() ? GetString(*j, "error", &error) : j.error();
  if (!err) err = GetInt64(*j, "code", &code);
  if (!err) err = GetString(*j, "codeDesc", &desc);
  if (!err) err = GetString(*j, "message", &message);
  if (err) return Errorf("failed to read [%s] response body: %v", status, err);
  error = thalesSanitize(error);
  desc = thalesSanitize(desc);
  message = thalesSanitize(message);
  // The most specific text wins: error, then codeDesc with its code, then message, then the bare
  // status. A codeDesc of "Denied" with code 7 and message "no access" gives "Denied (7): no
  // access".
  if (!error.empty()) return Error::New(error);
  if (!desc.empty()) {
    return message.empty() ? Errorf("%s (%d)", desc, code) : Errorf("%s (%d): %s", desc, code, message);
  }
  if (!message.empty()) return Error::New(message);
  return Error::New(status);
}

// Enforces that the two ways to log in are not mixed. Without a client ID, a certificate or key is
// refused; a missing username or password is left for login to report.
Error ThalesCipherTrustManager::checkAuth() const {
  if (ClientID.empty()) {
    if (!TLSClientCertificate.empty() || !TLSClientKey.empty()) {
      return LoggedErrorf("thales: client ID required for TLS client certificate");
    }
    return Error();
  }
  if (!Username.empty() || !Password.empty()) {
    return LoggedErrorf("thales: client ID cannot be used with username or password");
  }
  if (TrimSpace(ClientID) != ClientID) {
    return LoggedErrorf("thales: client ID must not contain leading or trailing whitespace");
  }
  for (const std::string& e : Endpoints) {
    Result<URL> u = parseURL(e);
    if (!u.ok()) continue;  // reported by dial
    if (u->scheme != "https") {
      // The redacted form: a password in the URL never reaches an error.
      return LoggedErrorf("thales: client certificate authentication requires https endpoints (got %q)",
                          u->Redacted());
    }
  }
  return Error();
}

Result<DialResult> ThalesCipherTrustManager::dialClient(const Context& ctx) const {
  QUARN_RETURN_IF_ERROR(checkAuth());
  // Works on a copy, so the certificate added below does not end up in the configured TLS
  // settings.
  std::optional<TLSConfig> tls = TLS;
  if (!ClientID.empty()) {
    Result<std::shared_ptr<const ClientCertificate>> cert =
        loadClientCert(TLSClientCertificate, TLSClientKey, kProduct);
    if (!cert.ok()) {
      log::Error(cert.error().message());
      return cert.error();
    }
    int64_t end = 0;
    // The dates only drive warnings: an expired certificate is still used for dialing, and one
    // whose end cannot be read is passed over silently. The threshold of 2592000 seconds is 30
    // days, so a certificate with 29 days left warns and one with 31 does not.
    if (NotAfter((*cert)->leaf(), &end)) {
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      if (now > end) {
        log::Warn("thales: CipherTrust Manager client certificate expired at " + RFC3339(end) + ", renew it");
      } else if (end - now <= 2592000) {
        log::Warn("thales: CipherTrust Manager client certificate expires at " + RFC3339(end) +
                  ", renew it before then");
      }
    }
    // Without configured TLS settings a fresh set is needed to carry the certificate, with TLS 1.2
    // as its minimum; a configured minimum is left as it is.
    if (!tls) {
      tls = TLSConfig();
      tls->min_version = TLS1_2_VERSION;
    }
    tls->certificate = std::move(cert).value();
  }
  return dial(ctx, "thales", tls ? &*tls : nullptr, Endpoints);
}

Result<std::string> ThalesCipherTrustManager::login(const Context& ctx, HttpClient* client, const URL& base) const {
  Json body = Json::object();
  if (!ClientID.empty()) {
    // No secret goes into this body; the client proves itself with the certificate that dialClient
    // put into the TLS settings.
    body["grant_type"] = "client_credential";
    body["client_id"] = ClientID;
  } else {
    if (Username.empty()) return Error::New("thales: missing CipherTrust Manager username");
    if (Password.empty()) return Error::New("thales: missing CipherTrust Manager password");
    body["grant_type"] = "password";
    body["username"] = Username;
    body["password"] = Password;
  }
  if (!Domain.empty()) body["domain"] = Domain;
  std::string text = EncodeJSON(body);
  // Clears the JSON copy of the password once the request text has been encoded from it. The check
  // matters because operator[] would otherwise add the field in the client ID case.
  if (body.contains("password")) Wipe(&body["password"].get_ref<std::string&>());
  Result<HttpResponse> resp =
      Send(ctx, client, "POST", JoinPath(base, {"api", "v1", "auth", "tokens", "/"}), JSONHeaders(nullptr), &text);
  if (!resp.ok()) return LoggedErrorf("thales: failed to send request: %w", resp.error());
  if (resp->status != 200) return LoggedErrorf("thales: failed to login: %w", thalesReadErrorResponse(*resp));
  Result<Json> j = DecodeJSON(Limited(*resp, kBodyLimit));
  std::string jwt;
  Error err = j.ok() ? GetString(*j, "jwt", &jwt) : j.error();
  // The body contains the token, so it is wiped after jwt has been copied out and before err is
  // checked, which covers a reply that failed to parse.
  Wipe(&resp->body);
  if (err) return LoggedErrorf("thales: failed to read response body: %w", err);
  if (jwt.empty()) return LoggedErrorf("thales: server response does not contain an auth token");
  return jwt;
}

Result<Json> ThalesCipherTrustManager::do_(const Context& ctx, HttpClient* client, const URL& base,
                                           const std::string& token, const char* op, const Json& body) const {
  std::string text = EncodeJSON(body);
  return ReadCryptoReply(
      Send(ctx, client, "POST", JoinPath(base, {"api", "v1", "crypto", op}), JSONHeaders(&token), &text),
      thalesReadErrorResponse);
}

Result<ThalesCipherTrustManager::Wrapped> ThalesCipherTrustManager::encrypt(
    const Context& ctx, HttpClient* client, const URL& base, const std::string& token,
    std::span<const uint8_t> plaintext, std::span<const uint8_t> associated_data) const {
  if (KeyName.empty()) return Error::New("thales: missing CipherTrust Manager key name");
  Json body = Json::object();
  body["id"] = KeyName;
  // Empty associated data is left out altogether. decrypt follows the same rule, and both must
  // agree, since GCM authenticates this data and the tag would not match otherwise.
  if (!associated_data.empty()) body["aad"] = Base64(associated_data);
  body["plaintext"] = Base64(plaintext);
  body["mode"] = "GCM";
  body["tag_len"] = 16;
  Result<Json> reply = do_(ctx, client, base, token, "encrypt", body);
  // Comes before the reply is checked, so the encoded plaintext is cleared after a failed request
  // as well.
  Wipe(&body["plaintext"].get_ref<std::string&>());
  if (!reply.ok()) return LoggedErrorf("thales: failed to encrypt plaintext: %w", reply.error());
  Wrapped w;
  Error err = GetBytes(*reply, "ciphertext", &w.ciphertext);
  if (!err) err = GetBytes(*reply, "iv", &w.iv);
  if (!err) err = GetBytes(*reply, "tag", &w.tag);
  if (!err) err = GetUint32(*reply, "version", &w.version);
  if (err) return LoggedErrorf("thales: failed to encrypt plaintext: %w", Errorf("failed to read response body: %w", err));
  // Without these the stored entry could never be unsealed.
  if (w.ciphertext.empty() || w.iv.empty() || w.tag.empty()) {
    return LoggedErrorf("thales: server response does not contain the encrypted data key with its IV and tag");
  }
  return w;
}

Result<SecretBuffer> ThalesCipherTrustManager::decrypt(const Context& ctx, HttpClient* client, const URL& base,
                                                       const std::string& token, const Wrapped& w,
                                                       std::span<const uint8_t> associated_data) const {
  if (KeyName.empty()) return Error::New("thales: missing CipherTrust Manager key name");
  Json body = Json::object();
  body["id"] = KeyName;
  // Names the key version that encrypt reported, so entries sealed under an earlier version are
  // not tried with a newer one.
  body["version"] = w.version;
  if (!associated_data.empty()) body["aad"] = Base64(associated_data);
  body["iv"] = Base64(w.iv.span());
  body["tag"] = Base64(w.tag.span());
  body["ciphertext"] = Base64(w.ciphertext.span());
  body["mode"] = "GCM";
  Result<Json> reply = do_(ctx, client, base, token, "decrypt", body);
  if (!reply.ok()) return LoggedErrorf("thales: failed to decrypt ciphertext: %w", reply.error());
  SecretBuffer plain;
  if (Error e = GetBytes(*reply, "plaintext", &plain)) {
    return LoggedErrorf("thales: failed to decrypt ciphertext: %w", Errorf("failed to read response body: %w", e));
  }
  return plain;
}

Result<std::string> ThalesCipherTrustManager::Seal(const Context& ctx, std::span<const uint8_t> plaintext) {
  return SealWrapped<zorvasrv::kms::ThalesCipherTrustCiphertext>(
      ctx, *this, plaintext, [](const Wrapped& w, zorvasrv::kms::ThalesCipherTrustCiphertext* msg) {
        // Only the version and the encrypted data key are copied here; decrypt needs the IV and
        // tag of the same Wrapped as well.
        msg->set_version(w.version);
        msg->set_datakey(w.ciphertext.data(), w.ciphertext.size());
      });
}

Result<SecretBuffer> ThalesCipherTrustManager::Unseal(const Context& ctx, std::span<const uint8_t> ciphertext) {
  return UnsealWrapped<zorvasrv::kms::ThalesCipherTrustCiphertext>(
      ctx, *this, ciphertext, [](const zorvasrv::kms::ThalesCipherTrustCiphertext& msg) {
        return Wrapped{.version = msg.version(), .ciphertext = SecretBuffer(AsBytes(msg.datakey()))};
      });
}

// Derives a repeatable seed by having the server encrypt one fixed block. ECB takes no IV, so the
// same key gives the same ciphertext each time, and GCM with a fresh IV would not. Changing the
// block or the mode would change the seed, and with it the private key.
Result<SecretBytes<32>> ThalesCipherTrustManager::PrivateKeySeed(const Context& ctx,
                                                                 std::span<const uint8_t> context) const {
  if (KeyName.empty()) return Error::New("thales: missing CipherTrust Manager key name");
  std::array<uint8_t, 16> block{};
  block[0] = 1;
  block[15] = 1;
  Json body = Json::object();
  body["id"] = KeyName;
  body["plaintext"] = Base64(block);
  body["mode"] = "ECB";
  // The block is exactly one AES block of 16 bytes, so it needs no padding, and the ciphertext is
  // expected to be 16 bytes too.
  body["pad"] = "none";
  return SeedFromEncryptedBlock(ctx, *this, "thales", body, "ciphertext", 16, "thales:v1:api_key", context);
}

Result<mtls::PrivateKey> ThalesCipherTrustManager::PrivateKey(const Context& ctx, std::span<const uint8_t> context) {
  QUARN_ASSIGN_OR_RETURN(SecretBytes<32> seed, PrivateKeySeed(ctx, context));
  return newPrivateKey(seed.span());
}

}  // namespace quarn::hsm
