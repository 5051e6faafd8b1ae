#include "mtls/private_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "internal/base/base64.h"
#include "internal/base/format.h"

namespace quarn::mtls {

namespace {

struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;
struct BnCtxDeleter {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
// Parameter arrays may hold private key values: wipe them before freeing.
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const {
    if (p == nullptr) return;
    for (OSSL_PARAM* q = p; q->key != nullptr; ++q) {
      if (q->data != nullptr) OPENSSL_cleanse(q->data, q->data_size);
    }
    OSSL_PARAM_free(p);
  }
};
struct EcGroupDeleter {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct EcPointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};

std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }

Error SSLError(const std::string& prefix, const char* fallback) {
  return Error::New(prefix + OpenSSLErrorText(fallback));
}

struct MLDSAParams {
  uint8_t id;
  const char* name;
  size_t public_key_size;
  size_t signature_size;
};

constexpr MLDSAParams kMLDSAParams[] = {
    {kMLDSA44, "ML-DSA-44", 1312, 2420},
    {kMLDSA65, "ML-DSA-65", 1952, 3309},
    {kMLDSA87, "ML-DSA-87", 2592, 4627},
};

const MLDSAParams* MLDSAByID(uint8_t id) {
  for (const MLDSAParams& p : kMLDSAParams) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const MLDSAParams* MLDSAOf(const EVP_PKEY* key) {
  for (const MLDSAParams& p : kMLDSAParams) {
    if (EVP_PKEY_is_a(key, p.name)) return &p;
  }
  return nullptr;
}

struct Curve {
  int nid;
  const char* name;  // NIST name
  size_t bytes;      // (bits + 7) / 8
  const char* digest;
};

constexpr Curve kCurves[] = {
    {NID_X9_62_prime256v1, "P-256", 32, "SHA256"},
    {NID_secp384r1, "P-384", 48, "SHA384"},
    {NID_secp521r1, "P-521", 66, "SHA512"},
};

// The curve of an EC key, or null with the curve's name in *name.
const Curve* CurveOf(const EVP_PKEY* key, std::string* name) {
  char group[80] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) {
    *name = "unknown";
    return nullptr;
  }
  int nid = OBJ_txt2nid(group);
  for (const Curve& c : kCurves) {
    if (c.nid == nid) return &c;
  }
  const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
  *name = nist != nullptr ? nist : group;
  return nullptr;
}

std::string TypeName(const EVP_PKEY* key) {
  if (key == nullptr) return "<nil>";
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

Error Unsupported(const EVP_PKEY* key) {
  return Error::New("mtls: unsupported private key type: " + TypeName(key));
}

bool HasBN(const EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  bool ok = EVP_PKEY_get_bn_param(key, param, &bn) == 1 && bn != nullptr;
  BN_clear_free(bn);
  return ok;
}

Result<BnPtr> GetBN(const EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1 || bn == nullptr) {
    return SSLError("mtls: cannot read key parameter: ", param);
  }
  return BnPtr(bn);
}

Result<std::vector<uint8_t>> SubjectPublicKeyInfo(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return SSLError("", "cannot encode public key");
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Appends the Base64 of payload to prefix, as wiped bytes.
SecretBuffer TextOf(std::string_view prefix, std::span<const uint8_t> payload) {
  std::string b64 = base64::EncodeRawURL(payload);
  SecretBuffer out(prefix.size() + b64.size());
  std::memcpy(out.data(), prefix.data(), prefix.size());
  std::memcpy(out.data() + prefix.size(), b64.data(), b64.size());
  SecureWipe(b64.data(), b64.size());
  return out;
}

// Decodes unpadded Base64 into wiped bytes.
Result<SecretBuffer> Decode(std::string_view text) {
  SecretBuffer out(base64::DecodedLenRawURL(text.size()));
  QUARN_RETURN_IF_ERROR(base64::DecodeRawURLInto(text, out.span()));
  return out;
}

// --- Key construction from the text payloads ---------------------------------

// The key pair of type `type` that the parameters in `bld` describe;
// errors begin with `prefix`.
Result<EVP_PKEY*> KeyPairFromParams(OSSL_PARAM_BLD* bld, const char* type, const char* prefix) {
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return SSLError(prefix, "rejected");
  }
  return key;
}

Result<EVP_PKEY*> Ed25519FromSeed(std::span<const uint8_t> seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size());
  if (key == nullptr) return SSLError("mtls: invalid EdDSA private key: ", "rejected");
  return key;
}

Result<EVP_PKEY*> ECDSAFromScalar(const Curve& curve, std::span<const uint8_t> scalar) {
  std::unique_ptr<EC_GROUP, EcGroupDeleter> group(EC_GROUP_new_by_curve_name(curve.nid));
  BnCtxPtr bn_ctx(BN_CTX_secure_new());
  BnPtr priv(BN_secure_new());
  if (group == nullptr || bn_ctx == nullptr || priv == nullptr ||
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), priv.get()) == nullptr) {
    return SSLError("mtls: invalid ECDSA private key: ", "out of memory");
  }
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), order) >= 0) {
    return Error::New("mtls: invalid ECDSA private key: private scalar out of range for " +
                      std::string(curve.name));
  }
  std::unique_ptr<EC_POINT, EcPointDeleter> pub(EC_POINT_new(group.get()));
  std::vector<uint8_t> pub_oct(1 + 2 * curve.bytes);
  if (pub == nullptr || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pub_oct.data(), pub_oct.size(),
                         bn_ctx.get()) != pub_oct.size()) {
    return SSLError("mtls: invalid ECDSA private key: ", "cannot compute public key");
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  const char* group_name = OBJ_nid2sn(curve.nid);
  if (bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub_oct.data(), pub_oct.size()) != 1) {
    return SSLError("mtls: invalid ECDSA private key: ", "out of memory");
  }
  return KeyPairFromParams(bld.get(), "EC", "mtls: invalid ECDSA private key: ");
}

// Reads a 2-byte big-endian length and that many bytes.
Result<std::span<const uint8_t>> ReadParameter(std::span<const uint8_t>* data) {
  if (data->size() < 2) return Error::New("invalid length encoding");
  size_t n = static_cast<size_t>((*data)[0]) << 8 | (*data)[1];
  if (n == 0) return Error::New("parameter length is zero");
  if (n > data->size() - 2) return Error::New("parameter length " + std::to_string(n) + " exceeds data");
  std::span<const uint8_t> out = data->subspan(2, n);
  *data = data->subspan(2 + n);
  return out;
}

Result<EVP_PKEY*> RSAFromPayload(std::span<const uint8_t> data) {
  if (data.size() < 6) return Error::New("mtls: invalid RSA private key parameter E");
  uint32_t e_len = static_cast<uint32_t>(data[0]) << 8 | data[1];
  if (e_len != 4) {
    return Error::New("mtls: invalid RSA private key parameter E: invalid encoding length " +
                      std::to_string(e_len));
  }
  std::span<const uint8_t> e_bytes = data.subspan(2, 4);
  std::span<const uint8_t> rest = data.subspan(6);
  std::span<const uint8_t> parts[3];
  const char* names[3] = {"P", "Q", "D"};
  for (int i = 0; i < 3; ++i) {
    Result<std::span<const uint8_t>> part = ReadParameter(&rest);
    if (!part.ok()) {
      return Errorf("mtls: invalid RSA private key parameter %s: %w", names[i], part.error());
    }
    parts[i] = *part;
  }
  if (!rest.empty()) return Error::New("mtls: invalid RSA private key: private key contains additional data");

  BnCtxPtr bn_ctx(BN_CTX_secure_new());
  BnPtr e(BN_bin2bn(e_bytes.data(), 4, nullptr));
  BnPtr p(BN_secure_new()), q(BN_secure_new()), d(BN_secure_new());
  BnPtr n(BN_new()), dp(BN_secure_new()), dq(BN_secure_new()), qinv(BN_secure_new());
  BnPtr p1(BN_secure_new()), q1(BN_secure_new());
  if (bn_ctx == nullptr || e == nullptr || p == nullptr || q == nullptr || d == nullptr || n == nullptr ||
      dp == nullptr || dq == nullptr || qinv == nullptr || p1 == nullptr || q1 == nullptr ||
      BN_bin2bn(parts[0].data(), static_cast<int>(parts[0].size()), p.get()) == nullptr ||
      BN_bin2bn(parts[1].data(), static_cast<int>(parts[1].size()), q.get()) == nullptr ||
      BN_bin2bn(parts[2].data(), static_cast<int>(parts[2].size()), d.get()) == nullptr) {
    return SSLError("mtls: invalid RSA private key: ", "out of memory");
  }
  // The modulus and the CRT values are not stored: fill them in.
  if (BN_is_zero(p.get()) || BN_is_one(p.get()) || BN_is_zero(q.get()) || BN_is_one(q.get())) {
    return Error::New("mtls: invalid RSA private key: invalid prime");
  }
  BN_set_flags(p.get(), BN_FLG_CONSTTIME);
  BN_set_flags(q.get(), BN_FLG_CONSTTIME);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_mul(n.get(), p.get(), q.get(), bn_ctx.get()) != 1 || BN_sub(p1.get(), p.get(), BN_value_one()) != 1 ||
      BN_sub(q1.get(), q.get(), BN_value_one()) != 1 || BN_mod(dp.get(), d.get(), p1.get(), bn_ctx.get()) != 1 ||
      BN_mod(dq.get(), d.get(), q1.get(), bn_ctx.get()) != 1 ||
      BN_mod_inverse(qinv.get(), q.get(), p.get(), bn_ctx.get()) == nullptr) {
    return SSLError("mtls: invalid RSA private key: ", "inconsistent parameters");
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1) {
    return SSLError("mtls: invalid RSA private key: ", "out of memory");
  }
  QUARN_ASSIGN_OR_RETURN(EVP_PKEY * raw, KeyPairFromParams(bld.get(), "RSA", "mtls: invalid RSA private key: "));
  EvpPkeyPtr key(raw);
  EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (check == nullptr || EVP_PKEY_check(check.get()) != 1) {
    return SSLError("mtls: invalid RSA private key: ", "key check failed");
  }
  return key.release();
}

Result<EVP_PKEY*> MLDSAFromSeed(const MLDSAParams& set, std::span<const uint8_t> seed) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, set.name, nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_DSA_SEED, const_cast<uint8_t*>(seed.data()),
                                        seed.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    return SSLError("mtls: invalid ML-DSA private key: ", "key generation from seed failed");
  }
  return key;
}

// Wraps a key that this file made; the identity is computed as for any key.
Result<PrivateKey> Adopt(Result<EVP_PKEY*> made) {
  if (!made.ok()) return made.error();
  EvpPkeyPtr key(*made);
  return NewPrivateKey(key.get());
}

// --- Text payloads of a key ---------------------------------------------------

Result<SecretBuffer> RSAPayload(const EVP_PKEY* key) {
  QUARN_ASSIGN_OR_RETURN(BnPtr e, GetBN(key, OSSL_PKEY_PARAM_RSA_E));
  QUARN_ASSIGN_OR_RETURN(BnPtr p, GetBN(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
  QUARN_ASSIGN_OR_RETURN(BnPtr q, GetBN(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
  QUARN_ASSIGN_OR_RETURN(BnPtr d, GetBN(key, OSSL_PKEY_PARAM_RSA_D));
  const BIGNUM* parts[3] = {p.get(), q.get(), d.get()};
  size_t total = 6;
  for (const BIGNUM* b : parts) {
    size_t n = static_cast<size_t>(BN_num_bytes(b));
    if (n == 0 || n > 0xffff) return Error::New("mtls: RSA private key parameter is too large");
    total += 2 + n;
  }
  SecretBuffer out(total);
  out[0] = 0x00;
  out[1] = 0x04;
  if (BN_bn2binpad(e.get(), out.data() + 2, 4) != 4) {
    return Error::New("mtls: public RSA exponent is too large");
  }
  size_t off = 6;
  for (const BIGNUM* b : parts) {
    int n = BN_num_bytes(b);
    out[off] = static_cast<uint8_t>(n >> 8);
    out[off + 1] = static_cast<uint8_t>(n);
    BN_bn2bin(b, out.data() + off + 2);
    off += 2 + static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

// --- PrivateKey ----------------------------------------------------------------

Result<std::vector<uint8_t>> PrivateKey::PublicKeyDER() const {
  if (pkey_ == nullptr) return Error::New("mtls: empty private key");
  return SubjectPublicKeyInfo(pkey_.get());
}

Result<std::vector<uint8_t>> PrivateKey::Sign(std::span<const uint8_t> message, const char* digest) const {
  if (pkey_ == nullptr) return Error::New("mtls: empty private key");
  if (digest == nullptr) {
    if (kind_ == KeyKind::kRSA) {
      digest = "SHA256";
    } else if (kind_ == KeyKind::kECDSA) {
      std::string name;
      const Curve* c = CurveOf(pkey_.get(), &name);
      digest = c != nullptr ? c->digest : "SHA256";
    }
  }
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (ctx == nullptr || EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, pkey_.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return SSLError("mtls: signing failed: ", "cannot start");
  }
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    return SSLError("mtls: signing failed: ", "cannot sign");
  }
  sig.resize(len);
  return sig;
}

Result<SecretBuffer> PrivateKey::MarshalText() const {
  EVP_PKEY* key = pkey_.get();
  switch (kind_) {
    case KeyKind::kEd25519: {
      SecretBytes<32> seed;
      size_t len = seed.size();
      if (EVP_PKEY_get_raw_private_key(key, seed.data(), &len) != 1 || len != seed.size()) {
        return SSLError("mtls: invalid EdDSA private key: ", "no seed");
      }
      return TextOf("k1:", seed.span());
    }
    case KeyKind::kECDSA: {
      std::string name;
      const Curve* curve = CurveOf(key, &name);
      if (curve == nullptr) return Error::New("mtls: curve " + name + " is not supported");
      QUARN_ASSIGN_OR_RETURN(BnPtr priv, GetBN(key, OSSL_PKEY_PARAM_PRIV_KEY));
      SecretBuffer scalar(curve->bytes);
      if (BN_bn2binpad(priv.get(), scalar.data(), static_cast<int>(scalar.size())) < 0) {
        return Error::New("mtls: invalid ECDSA private key");
      }
      return TextOf("k2:", scalar.span());
    }
    case KeyKind::kRSA: {
      QUARN_ASSIGN_OR_RETURN(SecretBuffer payload, RSAPayload(key));
      return TextOf("k3:", payload.span());
    }
    case KeyKind::kMLDSA: {
      const MLDSAParams* set = MLDSAOf(key);
      size_t pub_len = 0;
      if (set == nullptr || EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &pub_len) != 1 ||
          pub_len != set->public_key_size || static_cast<size_t>(EVP_PKEY_get_size(key)) != set->signature_size) {
        ERR_clear_error();
        return Error::New("mtls: unsupported ML-DSA parameter set");
      }
      SecretBytes<33> payload;
      payload[0] = set->id;
      size_t seed_len = 0;
      if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ML_DSA_SEED, payload.data() + 1, 32, &seed_len) != 1 ||
          seed_len != 32) {
        // Keys read from a file without their seed cannot be written as text.
        ERR_clear_error();
        return Error::New("mtls: ML-DSA private key has no seed");
      }
      return TextOf("k4:", payload.span());
    }
    case KeyKind::kNone:
      break;
  }
  return Unsupported(key);
}

Error PrivateKey::UnmarshalText(std::string_view text) {
  QUARN_ASSIGN_OR_RETURN(PrivateKey parsed, ParsePrivateKey(text));
  *this = std::move(parsed);
  return Error();
}

// --- Construction --------------------------------------------------------------

Result<PrivateKey> GenerateKey() {
  InitOpenSSL();
  SecretBytes<32> seed;
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return SSLError("mtls: random source failed: ", "RAND_priv_bytes");
  }
  return NewMLDSA44Key(seed.span());
}

Result<PrivateKey> NewMLDSA44Key(std::span<const uint8_t, 32> seed) {
  InitOpenSSL();
  return Adopt(MLDSAFromSeed(kMLDSAParams[0], seed));
}

Result<PrivateKey> NewPrivateKey(EVP_PKEY* in) {
  InitOpenSSL();
  if (in == nullptr) return Unsupported(nullptr);
  // A copy of our own: the caller may change or free theirs.
  EVP_PKEY* dup = EVP_PKEY_dup(in);
  if (dup == nullptr) return SSLError("mtls: cannot copy private key: ", "EVP_PKEY_dup");
  std::shared_ptr<EVP_PKEY> key = Share(dup);

  PrivateKey out;
  if (EVP_PKEY_is_a(key.get(), "ED25519")) {
    size_t len = 0;
    if (EVP_PKEY_get_raw_private_key(key.get(), nullptr, &len) != 1 || len != 32) {
      ERR_clear_error();
      return Error::New("mtls: unsupported private key type: ED25519 public key");
    }
    out.kind_ = KeyKind::kEd25519;
  } else if (EVP_PKEY_is_a(key.get(), "EC")) {
    EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (check == nullptr || EVP_PKEY_public_check(check.get()) != 1) {
      ERR_clear_error();
      return Error::New("mtls: invalid ECDSA public key for curve");
    }
    std::string name;
    if (CurveOf(key.get(), &name) == nullptr) return Error::New("mtls: curve " + name + " is not supported");
    if (!HasBN(key.get(), OSSL_PKEY_PARAM_PRIV_KEY)) {
      ERR_clear_error();
      return Error::New("mtls: unsupported private key type: EC public key");
    }
    // The identity hashes the uncompressed point under the named curve.
    char uncompressed[] = "uncompressed";
    char named[] = "named_curve";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, uncompressed, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, named, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_PKEY_set_params(key.get(), params) != 1) return SSLError("mtls: invalid ECDSA private key: ", "params");
    out.kind_ = KeyKind::kECDSA;
  } else if (EVP_PKEY_is_a(key.get(), "RSA")) {
    QUARN_ASSIGN_OR_RETURN(BnPtr e, GetBN(key.get(), OSSL_PKEY_PARAM_RSA_E));
    if (BN_num_bits(e.get()) > 32) {
      char* dec = BN_bn2dec(e.get());
      std::string text = dec != nullptr ? dec : "?";
      OPENSSL_free(dec);
      return Error::New("mtls: public RSA exponent " + text + " is too large");
    }
    // The text form holds exactly two primes and the private exponent.
    if (!HasBN(key.get(), OSSL_PKEY_PARAM_RSA_D) || !HasBN(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1) ||
        !HasBN(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2)) {
      ERR_clear_error();
      return Error::New("mtls: unsupported private key type: RSA public key");
    }
    if (HasBN(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR3)) {
      return Error::New("mtls: RSA private keys with more than two primes are not supported");
    }
    ERR_clear_error();
    out.kind_ = KeyKind::kRSA;
  } else if (MLDSAOf(key.get()) != nullptr) {
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0, &len) != 1 || len == 0) {
      ERR_clear_error();
      return Error::New("mtls: invalid ML-DSA private key");
    }
    out.kind_ = KeyKind::kMLDSA;
  } else {
    return Unsupported(key.get());
  }

  Result<std::vector<uint8_t>> spki = SubjectPublicKeyInfo(key.get());
  if (!spki.ok()) {
    const char* what = out.kind_ == KeyKind::kRSA     ? "RSA"
                       : out.kind_ == KeyKind::kMLDSA ? "ML-DSA"
                       : out.kind_ == KeyKind::kECDSA ? "ECDSA"
                                                      : "EdDSA";
    return Errorf("mtls: failed to encode %s public key: %w", what, spki.error());
  }
  out.identity_ = Identity::FromSubjectPublicKeyInfo(*spki);
  out.pkey_ = std::move(key);
  return out;
}

Result<SecretBuffer> MarshalPKCS8PrivateKey(EVP_PKEY* key) {
  InitOpenSSL();
  if (key == nullptr) return Unsupported(nullptr);
  if (const MLDSAParams* set = MLDSAOf(key); set != nullptr) {
    SecretBytes<32> seed;
    size_t seed_len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ML_DSA_SEED, seed.data(), seed.size(), &seed_len) == 1 &&
        seed_len == seed.size()) {
      // PrivateKeyInfo { version 0, AlgorithmIdentifier { id-ml-dsa-* },
      // OCTET STRING { seed [0] IMPLICIT OCTET STRING (32 bytes) } }.
      const uint8_t last_arc = set->id == kMLDSA44 ? 0x11 : set->id == kMLDSA65 ? 0x12 : 0x13;
      const uint8_t head[] = {0x30, 0x34, 0x02, 0x01, 0x00, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                              0x65, 0x03, 0x04, 0x03, last_arc, 0x04, 0x22, 0x80, 0x20};
      SecretBuffer der(sizeof head + seed.size());
      std::memcpy(der.data(), head, sizeof head);
      std::memcpy(der.data() + sizeof head, seed.data(), seed.size());
      return der;
    }
    ERR_clear_error();  // a key read without its seed: only the long forms remain
  }
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return SSLError("mtls: cannot encode private key: ", "PKCS #8");
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0 || out == nullptr) return SSLError("mtls: cannot encode private key: ", "PKCS #8");
  SecretBuffer der(static_cast<size_t>(n));
  std::memcpy(der.data(), out, der.size());
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return der;
}

Result<SecretBuffer> MarshalPKCS8PrivateKeyPEM(EVP_PKEY* key) {
  QUARN_ASSIGN_OR_RETURN(SecretBuffer der, MarshalPKCS8PrivateKey(key));
  const std::string b64 = base64::EncodeStd(der.span());
  constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----\n";
  constexpr std::string_view kEnd = "-----END PRIVATE KEY-----\n";
  SecretBuffer pem(kBegin.size() + b64.size() + (b64.size() + 63) / 64 + kEnd.size());
  size_t off = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(pem.data() + off, s.data(), s.size());
    off += s.size();
  };
  put(kBegin);
  for (size_t i = 0; i < b64.size(); i += 64) {
    put(std::string_view(b64).substr(i, 64));
    put("\n");
  }
  put(kEnd);
  // The Base64 text held the key too.
  OPENSSL_cleanse(const_cast<char*>(b64.data()), b64.size());
  pem.Resize(off);
  return pem;
}

Result<PrivateKey> ParsePrivateKey(std::string_view text) {
  InitOpenSSL();
  if (text.size() < 3) return Error::New("mtls: invalid private key");
  const std::string_view prefix = text.substr(0, 3);
  const std::string_view rest = text.substr(3);

  if (prefix == "k1:") {
    size_t n = base64::DecodedLenRawURL(rest.size());
    if (n != 32) return Errorf("mtls: invalid EdDSA private key length %d", n);
    QUARN_ASSIGN_OR_RETURN(SecretBuffer seed, Decode(rest));
    return Adopt(Ed25519FromSeed(seed.span()));
  }
  if (prefix == "k2:") {
    size_t n = base64::DecodedLenRawURL(rest.size());
    const Curve* curve = nullptr;
    for (const Curve& c : kCurves) {
      if (c.bytes == n) curve = &c;
    }
    if (curve == nullptr) return Errorf("mtls: invalid ECDSA private key length %d", n);
    Result<SecretBuffer> scalar = Decode(rest);
    if (!scalar.ok()) return Errorf("mtls: invalid ECDSA private key: %w", scalar.error());
    return Adopt(ECDSAFromScalar(*curve, scalar->span()));
  }
  if (prefix == "k3:") {
    QUARN_ASSIGN_OR_RETURN(SecretBuffer payload, Decode(rest));
    return Adopt(RSAFromPayload(payload.span()));
  }
  if (prefix == "k4:") {
    if (rest.size() != 44) {
      return Errorf("mtls: invalid ML-DSA private key length %d characters, want 44", rest.size());
    }
    Result<SecretBuffer> payload = Decode(rest);
    if (!payload.ok()) return Errorf("mtls: invalid ML-DSA private key: %w", payload.error());
    const MLDSAParams* set = MLDSAByID((*payload)[0]);
    if (set == nullptr) return Errorf("mtls: invalid ML-DSA parameter set 0x%02x", (*payload)[0]);
    return Adopt(MLDSAFromSeed(*set, payload->span().subspan(1)));
  }
  return Error::New("mtls: invalid private key");
}

}  // namespace quarn::mtls
