/*
 * Checks private keys through their text form, identity and signatures. Keys come either from
 * fixed text, built by Seed32Text, RSAText and small lambdas, or from fresh OpenSSL keys that
 * Keygen and RSAKeygen make and NewPrivateKey wraps. Text turns a key back into its string, so
 * that a test can compare it with the input or feed it to ParsePrivateKey again. The error tables
 * compare whole messages, which makes their wording and the order of the checks behind them part
 * of what is pinned. The tests share no state and can run in any order.
 */
#include "mtls/private_key.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <string>
#include <type_traits>

#include "internal/base/base64.h"
#include "internal/base/format.h"

namespace quarn::mtls {
namespace {

// A private key has no implicit text form: formatting and logging cannot
// pick one up.
static_assert(!std::is_constructible_v<FormatArg, const PrivateKey&>);

// Uses EXPECT and an early return because ASSERT macros need a function that returns void. The
// streamed error() is evaluated only when the expectation fails, so an ok result is never asked
// for its error. After a failure the caller gets an empty string and goes on.
std::string Text(const PrivateKey& key) {
  Result<SecretBuffer> text = key.MarshalText();
  EXPECT_TRUE(text.ok()) << text.error().message();
  if (!text.ok()) return "";
  return std::string(text->span().begin(), text->span().end());
}

// The payload is one parameter byte followed by the seed 00 to 1f. Its 33 bytes encode to exactly
// 44 base64 characters with no spare bits, so the whole text is 47 characters long.
std::string Seed32Text(uint8_t param) {
  std::vector<uint8_t> payload(33);
  payload[0] = param;
  for (int i = 0; i < 32; ++i) payload[1 + i] = static_cast<uint8_t>(i);
  return "k4:" + base64::EncodeRawURL(payload);
}

// EVP_PKEY_Q_keygen is variadic and reads its extra argument according to type: a curve name for
// EC, nothing for types such as ED25519. It would read a size_t for RSA, so RSA keys must go
// through RSAKeygen instead. On failure the holder is null and the expectation has been recorded.
EvpPkeyPtr Keygen(const char* type, const char* param = nullptr) {
  EVP_PKEY* k = param != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, param)
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  EXPECT_NE(k, nullptr) << type;
  return EvpPkeyPtr(k);
}

// Sets the prime count and public exponent, which the one-call generator used by Keygen does not
// take. The settings must come after keygen_init and before generate; the && chain stops at the
// first failure and leaves k null.
EvpPkeyPtr RSAKeygen(unsigned bits, unsigned primes, uint64_t exponent) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* k = nullptr;
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  bool ok = EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), primes) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) == 1 && EVP_PKEY_generate(ctx.get(), &k) == 1;
  // The set1 call gave the context its own copy of the exponent, so this one is freed on success
  // and failure alike.
  BN_free(e);
  EXPECT_TRUE(ok);
  return EvpPkeyPtr(k);
}

// Identities and text forms computed independently with Python's
// cryptography package, from the seed or scalar 00 01 02 ... .
TEST(PrivateKeyTest, KnownIdentities) {
  // Bytes run from 01 up to n, and the length picks the curve: 32, 48 and 66 bytes for P-256,
  // P-384 and P-521. The 66-byte scalar starts 01 02, which is below the P-521 order starting 01
  // ff; a first byte of 02 would be out of range.
  auto scalar_text = [](size_t n) {
    std::vector<uint8_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>(i + 1);
    return "k2:" + base64::EncodeRawURL(s);
  };
  std::vector<uint8_t> seed(32);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  struct Case {
    std::string text;
    std::string identity;
  } cases[] = {
      {Seed32Text(kMLDSA44), "h1:g3gycIxSNtlRWB8f3fK3mZGzQkoEhtFtod2tD9aXAb4"},
      {Seed32Text(kMLDSA65), "h1:uLYhMb--hEM--yJz1_W4f3oihUos_TZvwq6thtg3xS0"},
      {Seed32Text(kMLDSA87), "h1:B-V8TxTbrRJn9iHsN3e04ubE-8TCL7uHUQ_44LPGpkI"},
      {"k1:" + base64::EncodeRawURL(seed), "h1:oFCDfYUHBYLM9zlLCYiEfMMSy4glm4lImfbyOc8XkaU"},
      {scalar_text(32), "h1:8dWUSbcnFl3nMr8oMzgSK5liimFZGP7cZ9h4__z0fac"},
      {scalar_text(48), "h1:bjBG4XEF9zpxLMgNNrPDOpM48hvmG__SzAV_MLGsjyw"},
      {scalar_text(66), "h1:ngQggzLizPzCncVNQA_BxPC-wVwwF59UtzdJWDIIKA4"},
      {"k3:AAQAAQABAED1ZTW4sIScNoHFT0nVX5EpwE4-4FKOiK2rhMjm3XYqAvMlQhLRmM7VHu3-kJvIfL1yb8IgDAgzvI5nfohlVpirAEDK"
       "vP-NJp81TTBNkAPJAV6GQQw37ysOBpZfXCBsORBcHLk_wFNWhsqDlivm9pj8PSOkvIjlvPIMNbeH318t1m2hAIBv5DXa6DzzG3jab"
       "eM4zYydL5Khfp0xVYBR9F5TRTz1joeul_NjlFyQUwt0gHugY_dtTuXYP6porsKrpIMd9FiYdHTAwvU1VMHjC4wluZTPKu1ZPkOzANdo"
       "ENX26yOI4iLIqrl5xljA-JG97plQoBnhmZvQkYz7Vx3jgi29gZ9VQQ",
       "h1:-atvoaON_A5oqXsVdNl1IYAThF3emIlLH57JY_w7zTU"},
  };
  for (const Case& c : cases) {
    Result<PrivateKey> key = ParsePrivateKey(c.text);
    ASSERT_TRUE(key.ok()) << c.text << ": " << key.error().message();
    EXPECT_EQ(key->identity().String(), c.identity) << c.text;
    // The text must come back character for character, so parsing and marshalling are exact
    // inverses for each case here.
    EXPECT_EQ(Text(*key), c.text);
  }
}

// The sealing backends make their keys from derived seeds: every node must
// get the same identity from the same seed.
TEST(PrivateKeyTest, MLDSA44FromSeedIsDeterministic) {
  std::array<uint8_t, 32> seed;
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  Result<PrivateKey> a = NewMLDSA44Key(seed);
  Result<PrivateKey> b = NewMLDSA44Key(seed);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->identity().String(), "h1:g3gycIxSNtlRWB8f3fK3mZGzQkoEhtFtod2tD9aXAb4");
  EXPECT_EQ(b->identity(), a->identity());
  // Ties the two ways in together: a key made from the raw seed has the same text as one written
  // with a parameter byte and that seed.
  EXPECT_EQ(Text(*a), Seed32Text(kMLDSA44));
}

TEST(PrivateKeyTest, GenerateKeyRoundTrip) {
  Result<PrivateKey> key = GenerateKey();
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->kind(), KeyKind::kMLDSA);
  EXPECT_TRUE(EVP_PKEY_is_a(key->evp(), "ML-DSA-44"));
  std::string text = Text(*key);
  // Three prefix characters plus 44 for the 33 payload bytes.
  EXPECT_EQ(text.size(), 47u);
  // The top six bits of 0xE0 are 111000, or 56, which base64 writes as '4'. The next character
  // already mixes in seed bits, so no more than this one is fixed.
  EXPECT_EQ(text.substr(0, 4), "k4:4");  // 0xE0 parameter byte

  Result<PrivateKey> back = ParsePrivateKey(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->identity(), key->identity());
  Result<std::vector<uint8_t>> spki = key->PublicKeyDER();
  ASSERT_TRUE(spki.ok());
  // The identity depends on the public key alone: hashing the exported DER must lead to the same
  // value as the private key reports.
  EXPECT_EQ(Identity::FromSubjectPublicKeyInfo(*spki), key->identity());

  // Would fail if generation returned the same seed twice.
  Result<PrivateKey> other = GenerateKey();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->identity(), key->identity());
}

TEST(PrivateKeyTest, EveryKindRoundTripsAndSigns) {
  struct Case {
    std::string name;
    EvpPkeyPtr key;
    KeyKind kind;
    // The length counts the three prefix characters: 32 bytes take 43 characters, 48 take 64 and
    // 66 take 88, which gives 46, 67 and 91.
    size_t text_len;  // 0: varies
  };
  std::vector<Case> cases;
  cases.push_back({"Ed25519", Keygen("ED25519"), KeyKind::kEd25519, 46});
  cases.push_back({"P-256", Keygen("EC", "P-256"), KeyKind::kECDSA, 46});
  cases.push_back({"P-384", Keygen("EC", "P-384"), KeyKind::kECDSA, 67});
  cases.push_back({"P-521", Keygen("EC", "P-521"), KeyKind::kECDSA, 91});
  cases.push_back({"RSA", RSAKeygen(2048, 2, 65537), KeyKind::kRSA, 0});
  cases.push_back({"ML-DSA-65", Keygen("ML-DSA-65"), KeyKind::kMLDSA, 47});
  cases.push_back({"ML-DSA-87", Keygen("ML-DSA-87"), KeyKind::kMLDSA, 47});
  const std::string message = "signed by quarn";
  for (const Case& c : cases) {
    Result<PrivateKey> key = NewPrivateKey(c.key.get());
    ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().message();
    EXPECT_EQ(key->kind(), c.kind) << c.name;
    std::string text = Text(*key);
    if (c.text_len != 0) {
      EXPECT_EQ(text.size(), c.text_len) << c.name;
    }
    Result<PrivateKey> back = ParsePrivateKey(text);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_EQ(back->identity(), key->identity()) << c.name;
    EXPECT_EQ(Text(*back), text) << c.name;

    std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    // The key parsed back from text signs, and the original OpenSSL key verifies. A text form that
    // lost or changed private material would fail here even if the identities matched.
    Result<std::vector<uint8_t>> sig = back->Sign(msg);
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error().message();
    EvpMdCtxPtr verify(EVP_MD_CTX_new());
    // Ed25519 and ML-DSA take the message itself, so OpenSSL needs a null digest for them. The
    // ECDSA digest follows the curve. No padding is set for RSA, so verification expects OpenSSL's
    // default, PKCS #1 v1.5.
    const char* digest = c.kind == KeyKind::kRSA ? "SHA256"
                         : c.name == "P-256"     ? "SHA256"
                         : c.name == "P-384"     ? "SHA384"
                         : c.name == "P-521"     ? "SHA512"
                                                 : nullptr;
    ASSERT_EQ(EVP_DigestVerifyInit_ex(verify.get(), nullptr, digest, nullptr, nullptr, c.key.get(), nullptr), 1);
    EXPECT_EQ(EVP_DigestVerify(verify.get(), sig->data(), sig->size(), msg.data(), msg.size()), 1) << c.name;
  }
}

TEST(PrivateKeyTest, NewPrivateKeyRefusesOtherKeys) {
  EXPECT_EQ(NewPrivateKey(nullptr).error().message(), "mtls: unsupported private key type: <nil>");
  EvpPkeyPtr x25519 = Keygen("X25519");
  EXPECT_EQ(NewPrivateKey(x25519.get()).error().message(), "mtls: unsupported private key type: X25519");
  // An EC key like the accepted ones, so the key type alone does not decide; the curve is checked
  // too.
  EvpPkeyPtr k256 = Keygen("EC", "secp256k1");
  EXPECT_EQ(NewPrivateKey(k256.get()).error().message(), "mtls: curve secp256k1 is not supported");
  EvpPkeyPtr three_primes = RSAKeygen(2048, 3, 65537);
  EXPECT_EQ(NewPrivateKey(three_primes.get()).error().message(),
            "mtls: RSA private keys with more than two primes are not supported");
  // The exponent is 2^32 + 1: odd, as RSA needs, but one bit too wide for 32 bits. Cut to 32 bits
  // it would become 1.
  EvpPkeyPtr big_e = RSAKeygen(1024, 2, 0x100000001ull);
  EXPECT_EQ(NewPrivateKey(big_e.get()).error().message(), "mtls: public RSA exponent 4294967297 is too large");

  // A public key alone is no signer.
  EvpPkeyPtr ec = Keygen("EC", "P-256");
  // Encoding only the public half and parsing it back yields an EC key without its scalar. A null
  // der makes OpenSSL allocate the buffer. d2i_PUBKEY advances the pointer it is given, so p is a
  // separate cursor and der keeps the address to free.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(ec.get(), &der);
  const unsigned char* p = der;
  EvpPkeyPtr pub(d2i_PUBKEY(nullptr, &p, n));
  OPENSSL_free(der);
  ASSERT_NE(pub, nullptr);
  EXPECT_FALSE(NewPrivateKey(pub.get()).ok());
}

TEST(PrivateKeyTest, UnmarshalTextErrors) {
  const std::string valid_k4 = Seed32Text(kMLDSA44);
  const std::string b64_32 = base64::EncodeRawURL(std::vector<uint8_t>(32, 1));
  // The k1 and k2 rows decode first and count bytes: 42 characters give 31 bytes, 44 give 33. The
  // k4 rows count characters first: 43 plus '!' makes the wanted 44, passes the length check and
  // then fails at input byte 43. Scalars of all 00 and all ff have the right length and fail on
  // range instead.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "mtls: invalid private key"},
      {"k4", "mtls: invalid private key"},
      {"k5:" + b64_32, "mtls: invalid private key"},
      {"h1:" + b64_32, "mtls: invalid private key"},
      {"k1:" + b64_32.substr(0, 42), "mtls: invalid EdDSA private key length 31"},
      {"k1:" + b64_32.substr(0, 42) + "=", "illegal base64 data at input byte 42"},
      {"k2:" + b64_32 + "A", "mtls: invalid ECDSA private key length 33"},
      {"k2:" + base64::EncodeRawURL(std::vector<uint8_t>(32, 0)),
       "mtls: invalid ECDSA private key: private scalar out of range for P-256"},
      {"k2:" + base64::EncodeRawURL(std::vector<uint8_t>(32, 0xff)),
       "mtls: invalid ECDSA private key: private scalar out of range for P-256"},
      {"k2:" + b64_32.substr(0, 42) + "*", "mtls: invalid ECDSA private key: illegal base64 data at input byte 42"},
      {"k4:" + valid_k4.substr(3, 43), "mtls: invalid ML-DSA private key length 43 characters, want 44"},
      {"k4:" + valid_k4.substr(3) + "A", "mtls: invalid ML-DSA private key length 45 characters, want 44"},
      {"k4:" + valid_k4.substr(3, 43) + "!", "mtls: invalid ML-DSA private key: illegal base64 data at input byte 43"},
      {Seed32Text(0xE1), "mtls: invalid ML-DSA parameter set 0xe1"},
  };
  for (const Case& c : cases) {
    Result<PrivateKey> key = ParsePrivateKey(c.text);
    ASSERT_FALSE(key.ok()) << c.text;
    EXPECT_EQ(key.error().message(), c.want) << c.text;
  }

  // A failed UnmarshalText leaves the key as it was.
  Result<PrivateKey> key = ParsePrivateKey(valid_k4);
  ASSERT_TRUE(key.ok());
  Identity before = key->identity();
  // The text has a known prefix of another key kind but an empty payload, so it is refused only
  // after the prefix has been recognised.
  EXPECT_TRUE(key->UnmarshalText("k1:"));
  EXPECT_EQ(key->identity(), before);
}

// API keys come from the environment and the command line: arbitrary text
// must only ever fail.
TEST(PrivateKeyTest, ArbitraryTextFailsCleanly) {
  // A fixed start value makes each run try the same texts. Bits 16 to 23 are used because the low
  // bits of such a generator repeat after short periods.
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return static_cast<uint8_t>(state >> 16);
  };
  // All 64 characters are valid base64url, so no text fails on an illegal character. 64 divides
  // 256, so the modulo favours none of them.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (const char* prefix : {"k1:", "k2:", "k3:", "k4:"}) {
    // 43 and 44 are the encoded lengths of 32 and 33 bytes. With 43 characters the last one has
    // two spare bits; a decoder that ignored them would accept text that marshals differently, and
    // the round trip below would catch it.
    for (size_t len : {0, 1, 2, 5, 6, 43, 44, 45, 64, 91, 200}) {
      std::string text = prefix;
      for (size_t i = 0; i < len; ++i) text += alphabet[next() % alphabet.size()];
      Result<PrivateKey> key = ParsePrivateKey(text);
      if (key.ok()) {
        // Only seeds of the right length make keys; they must round-trip.
        EXPECT_EQ(Text(*key), text);
      }
    }
  }
}

std::string RSAText(std::vector<uint8_t> payload) { return "k3:" + base64::EncodeRawURL(payload); }

TEST(PrivateKeyTest, RSAPayloadErrors) {
  // Numbers carry a two-byte big-endian length: 00 04, then 00 01 00 01 for E = 65537. E must be
  // four bytes long, while the numbers after it vary.
  std::vector<uint8_t> e = {0x00, 0x04, 0x00, 0x01, 0x00, 0x01};
  auto with = [&](std::initializer_list<uint8_t> rest) {
    std::vector<uint8_t> p = e;
    p.insert(p.end(), rest);
    return RSAText(p);
  };
  // After a valid E come P, Q and D in that order. For example, 00 01 05 is a complete P of one
  // byte, so the error moves on to Q, which has no length. 00 02 05 announces two bytes but has
  // one.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {RSAText({0x00, 0x04, 0x00}), "mtls: invalid RSA private key parameter E"},
      {RSAText({0x00, 0x03, 0x01, 0x00, 0x01, 0x00}),
       "mtls: invalid RSA private key parameter E: invalid encoding length 3"},
      {with({}), "mtls: invalid RSA private key parameter P: invalid length encoding"},
      {with({0x00}), "mtls: invalid RSA private key parameter P: invalid length encoding"},
      {with({0x00, 0x00}), "mtls: invalid RSA private key parameter P: parameter length is zero"},
      {with({0x00, 0x02, 0x05}), "mtls: invalid RSA private key parameter P: parameter length 2 exceeds data"},
      {with({0x00, 0x01, 0x05}), "mtls: invalid RSA private key parameter Q: invalid length encoding"},
      {with({0x00, 0x01, 0x05, 0x00, 0x01, 0x07, 0x00, 0x00}),
       "mtls: invalid RSA private key parameter D: parameter length is zero"},
      {RSAText({0x00, 0x04}) + "*", "illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    Result<PrivateKey> key = ParsePrivateKey(c.text);
    ASSERT_FALSE(key.ok()) << c.text;
    EXPECT_EQ(key.error().message(), c.want) << c.text;
  }

  // A real key with one byte after D.
  EvpPkeyPtr rsa = RSAKeygen(1024, 2, 65537);
  Result<PrivateKey> key = NewPrivateKey(rsa.get());
  ASSERT_TRUE(key.ok());
  Result<std::vector<uint8_t>> payload = base64::DecodeRawURL(Text(*key).substr(3));
  ASSERT_TRUE(payload.ok());
  std::vector<uint8_t> extra = *payload;
  extra.push_back(0);
  EXPECT_EQ(ParsePrivateKey(RSAText(extra)).error().message(),
            "mtls: invalid RSA private key: private key contains additional data");
  // A wrong private exponent fails the key check.
  std::vector<uint8_t> wrong_d = *payload;
  // D comes last, so this changes its lowest byte. D is odd, and flipping bit 1 keeps it odd and
  // the same length, so only arithmetic on the key can tell that it is wrong.
  wrong_d.back() ^= 0x02;
  Result<PrivateKey> bad = ParsePrivateKey(RSAText(wrong_d));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("mtls: invalid RSA private key: ", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace quarn::mtls
