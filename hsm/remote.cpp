/*
 * Gives the backends their common steps around a remote call. Data keys are made, used for local
 * encryption and carried in protobuf messages; requests go out through Send, and replies come back
 * through DecodeJSON and the typed member readers. The readers all clear their output, check that
 * the reply is an object, look the member up with Field and then convert it, so a missing member
 * and a wrong type stay distinct. Helpers for wiping and trimming text handle the credentials and
 * values in between.
 */
#include "hsm/remote.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hsm/base64_text.h"
#include "hsm/logged_error.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/crypto/kdf.h"
#include "internal/crypto/random.h"
#include "key/secret_key.h"

namespace quarn::hsm {

// Least significant byte first, whatever the machine's byte order: 0x01020304 gives 04 03 02 01.
std::array<uint8_t, 4> CipherAssociatedData(uint32_t cipher) {
  return {static_cast<uint8_t>(cipher), static_cast<uint8_t>(cipher >> 8), static_cast<uint8_t>(cipher >> 16),
          static_cast<uint8_t>(cipher >> 24)};
}

SecretBytes<32> NewDataKey() {
  SecretBytes<32> key;
  if (Error e = crypto::RandomBytes(key.span())) {
    std::fprintf(stderr, "hsm: failed to read random bytes: %s\n", e.message().c_str());
    std::abort();
  }
  return key;
}

Result<std::vector<uint8_t>> SealWithDataKey(std::span<const uint8_t> data_key, std::span<const uint8_t> plaintext) {
  Result<key::SecretKey> k = key::NewSecretKey(key::SecretKeyType::kAES256, data_key);
  if (!k.ok()) return LoggedErrorf("hsm: failed to create key: %w", k.error());
  Result<std::vector<uint8_t>> c = k->Encrypt(plaintext);
  if (!c.ok()) return LoggedErrorf("hsm: failed to encrypt plaintext: %w", c.error());
  return c;
}

Result<SecretBuffer> OpenWithDataKey(std::span<const uint8_t> data_key, std::span<const uint8_t> ciphertext) {
  Result<key::SecretKey> k = key::NewSecretKey(key::SecretKeyType::kAES256, data_key);
  if (!k.ok()) return LoggedErrorf("hsm: failed to create key: %w", k.error());
  Result<SecretBuffer> p = k->Decrypt(ciphertext);
  if (!p.ok()) return LoggedErrorf("hsm: failed to decrypt ciphertext: %w", p.error());
  return p;
}

std::vector<uint8_t> DerivationMessage(std::span<const uint8_t> context) {
  static constexpr std::string_view kPrefix = "zorva:v2:api_key:";
  std::vector<uint8_t> msg(kPrefix.size() + context.size());
  std::memcpy(msg.data(), kPrefix.data(), kPrefix.size());
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!context.empty()) std::memcpy(msg.data() + kPrefix.size(), context.data(), context.size());
  return msg;
}

SecretBytes<32> DeriveSeed(std::span<const uint8_t> material, std::string_view label,
                           std::span<const uint8_t> context) {
  std::vector<uint8_t> msg = DerivationMessage(context);
  SecretBuffer out = crypto::DeriveKey(material, 32, label, msg);
  SecretBytes<32> seed;
  // The copy reads exactly 32 bytes, so it relies on the length requested from DeriveKey above.
  std::copy(out.data(), out.data() + 32, seed.data());
  return seed;
}

std::string EncodeJSON(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Json> DecodeJSON(std::string_view body) {
  // A byte that is not UTF-8 reads as U+FFFD, as the services' own clients
  // read it: a stray Latin-1 text in some field the reply carries besides
  // the ones used must not fail the operation. Outside a string such a
  // byte stays a syntax error.
  std::string repaired;
  struct WipeOnExit {
    std::string* text;
    // The guard is declared after `repaired`, so it is destroyed first and wipes a string that
    // still exists.
    ~WipeOnExit() { Wipe(text); }  // the copy may hold key material
  } guard{&repaired};
  bool repairing = false;
  for (size_t i = 0; i < body.size();) {
    uint32_t cp;
    size_t n = DecodeRune(body, i, &cp);
    // Valid bodies are never copied. The first bad byte starts the copy with everything before it:
    // for 61 ff 62 that is "a", then U+FFFD, then "b".
    if (n == 0 && !repairing) {
      repairing = true;
      repaired.assign(body.substr(0, i));
    }
    if (n == 0) {
      repaired += "\xef\xbf\xbd";
      // Moves on by a single byte, so two bad bytes in a row become two replacement characters.
      i += 1;
      continue;
    }
    if (repairing) repaired.append(body.substr(i, n));
    i += n;
  }
  // From here `body` views the local copy, which lives until the function returns.
  if (repairing) body = repaired;
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    if (body.empty()) return Error::New("unexpected end of JSON input");
    // Say where parsing failed without echoing the body, which may hold
    // whatever the service put there.
    try {
      // Parses a second time with exceptions on, only to learn the position; the first pass gives
      // none.
      Json strict = Json::parse(body);
      (void)strict;
    } catch (const Json::parse_error& e) {
      // The position counts in the repaired text, where each bad byte has grown from one byte to
      // three, so it can lie beyond the matching place in the original reply.
      return Errorf("invalid JSON at byte %d", static_cast<int64_t>(e.byte));
    } catch (...) {
    }
    return Error::New("invalid JSON");
  }
  return j;
}

const Json* Field(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // The exact name wins wherever it stands; otherwise the first variant in document order does, as
  // the JSON type keeps insertion order. The returned pointer refers into `obj` and lasts no
  // longer than it.
  auto exact = obj.find(std::string(name));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &it.value();
  }
  return nullptr;
}

namespace {
Error TypeError(std::string_view name, std::string_view want, const Json& got) {
  return Errorf("json: cannot unmarshal %s into field %q of type %s", got.type_name(), name, want);
}
}  // namespace

Error CheckObject(const Json& reply) {
  // A null reply passes, and Field then finds nothing in it, so the readers report empty values
  // without an error.
  if (reply.is_object() || reply.is_null()) return Error();
  return Errorf("json: cannot unmarshal %s into the reply", reply.type_name());
}

Error GetString(const Json& obj, std::string_view name, std::string* out) {
  // Cleared before any check, so the output holds no earlier value when an error is returned.
  out->clear();
  QUARN_RETURN_IF_ERROR(CheckObject(obj));
  const Json* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_string()) return TypeError(name, "string", *v);
  *out = v->get<std::string>();
  return Error();
}

Error GetBytes(const Json& obj, std::string_view name, SecretBuffer* out) {
  out->Clear();
  QUARN_RETURN_IF_ERROR(CheckObject(obj));
  const Json* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_string()) return TypeError(name, "[]byte", *v);
  const std::string& text = v->get_ref<const std::string&>();
  Result<std::vector<uint8_t>> d = DecodeBase64Text(text);
  if (!d.ok()) return d.error();
  *out = SecretBuffer(*d);
  // Decoding goes through an ordinary vector, which is wiped once the secret buffer has been made.
  SecureWipe(d->data(), d->size());
  return Error();
}

Error GetUint32(const Json& obj, std::string_view name, uint32_t* out) {
  *out = 0;
  QUARN_RETURN_IF_ERROR(CheckObject(obj));
  const Json* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return Error();
  // The library keeps signed and unsigned integers apart, so both kinds are accepted if not
  // negative. A value of -1 or 3.0 is a type error.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0)) {
    return TypeError(name, "uint32", *v);
  }
  uint64_t n = v->get<uint64_t>();
  // Refused rather than cut down: 4294967296 would otherwise become 0.
  if (n > UINT32_MAX) return Errorf("json: cannot unmarshal number %d into field %q of type uint32", n, name);
  *out = static_cast<uint32_t>(n);
  return Error();
}

Error GetInt64(const Json& obj, std::string_view name, int64_t* out) {
  *out = 0;
  QUARN_RETURN_IF_ERROR(CheckObject(obj));
  const Json* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return Error();
  if (!v->is_number_integer()) return TypeError(name, "int", *v);
  *out = v->get<int64_t>();
  return Error();
}

std::string Base64(std::span<const uint8_t> bytes) { return base64::EncodeStd(bytes); }

std::span<const uint8_t> AsBytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string_view Limited(const HttpResponse& resp, size_t limit) {
  // A shorter body is returned whole. The view points into `resp`, which must outlive it.
  return std::string_view(resp.body).substr(0, limit);
}

Result<HttpResponse> Send(const Context& ctx, HttpClient* client, const std::string& method, const URL& url,
                          HeaderList headers, std::string* body) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  if (body != nullptr) {
    req.has_body = true;
    // The text is taken from the caller, whose string is empty afterwards; sending again needs a
    // new body.
    req.body = std::move(*body);
    Wipe(body);
  }
  Result<HttpResponse> r = client->Do(ctx, req);
  // Comes before anyone looks at the result, so the request's copy is wiped after a failed send as
  // well.
  Wipe(&req.body);
  return r;
}

void Wipe(std::string* s) {
  // Must come before clear(), which sets the size to 0 and would leave nothing to overwrite.
  SecureWipe(s->data(), s->size());
  s->clear();
}

namespace {

bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so a zero-width space, U+200B, is not trimmed.
      return r >= 0x2000 && r <= 0x200a;
  }
}

// The white-space character that starts at `s[i]`, as its length; 0 when
// none starts there. Only the encodings of white space are recognised.
size_t SpaceAt(std::string_view s, size_t i) {
  // Does no bounds check of its own: `i` must be inside `s`, and the later bytes are read only
  // after `left` has been compared.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  if (b(0) < 0x80) return IsSpaceRune(b(0)) ? 1 : 0;
  if (b(0) == 0xc2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;
  if ((b(0) == 0xe1 || b(0) == 0xe2 || b(0) == 0xe3) && left >= 3 && (b(1) & 0xc0) == 0x80 &&
      (b(2) & 0xc0) == 0x80) {
    // Joins the 4, 6 and 6 payload bits of a three-byte sequence: e3 80 80 gives 0x3000, the
    // ideographic space.
    uint32_t r = (uint32_t{b(0)} & 0x0f) << 12 | (uint32_t{b(1)} & 0x3f) << 6 | (uint32_t{b(2)} & 0x3f);
    return IsSpaceRune(r) ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // The result is a view into the caller's text, and a text of nothing but white space ends up
  // empty.
  for (size_t n; !s.empty() && (n = SpaceAt(s, 0)) != 0;) s.remove_prefix(n);
  for (;;) {
    size_t n = 0;
    // A white-space character is at most 3 bytes long.
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      // The character must end exactly at the end of the text. For "x" followed by c2 a0, length 1
      // sees only a0 and fails, and length 2 matches and removes both bytes.
      if (SpaceAt(s, s.size() - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) return s;
    s.remove_suffix(n);
  }
}

Result<std::string> EncodeSealed(const google::protobuf::MessageLite& msg) {
  std::string out;
  if (!msg.SerializeToString(&out)) {
    return LoggedErrorf("hsm: failed to encode ciphertext: %v", Error::New("proto: message too large"));
  }
  return out;
}

Error DecodeSealedBytes(std::span<const uint8_t> stored, google::protobuf::MessageLite* msg) {
  // ParseFromArray takes an int, so the size is checked before the cast can narrow it.
  if (stored.size() > static_cast<size_t>(INT32_MAX) ||
      !msg->ParseFromArray(stored.data(), static_cast<int>(stored.size()))) {
    return LoggedErrorf("hsm: failed to decode ciphertext: %w",
                        Error::New("proto: cannot parse invalid wire-format data"));
  }
  return Error();
}

}  // namespace quarn::hsm
