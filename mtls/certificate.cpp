/*
 * Builds self-signed X.509 certificates from a template and pairs one with its key for TLS.
 * CreateSelfSignedCertificate passes a single X509 object through helpers that each fill in one
 * part, and signs last because the signature covers all that was set before. The first helper to
 * fail ends the build with its Error. GenerateCertificate fills in a default template when given
 * none and uses one key as both subject and signer.
 */
#include "mtls/certificate.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace quarn::mtls {

namespace {

Error SSLError(const char* fallback) { return Error::New("mtls: " + OpenSSLErrorText(fallback)); }

// This deleter and the three below free the OpenSSL structures on each return path.
// X509_add1_ext_i2d only encodes what it is given, so ownership stays with the caller.
struct GeneralNamesDeleter {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
struct BitStringDeleter {
  void operator()(ASN1_BIT_STRING* p) const { ASN1_BIT_STRING_free(p); }
};
struct EKUDeleter {
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};
struct BasicConstraintsDeleter {
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
};

Error SetSerial(X509* x, const std::vector<uint8_t>& serial) {
  std::vector<uint8_t> bytes = serial;
  if (bytes.empty()) {
    bytes.resize(20);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return SSLError("random source failed");
    // DER integers are signed, so a set top bit would need a leading zero byte and make 21 octets,
    // one over the RFC 5280 limit. A first byte of 0x9c becomes 0x1c.
    bytes[0] &= 0x7f;
  }
  BIGNUM* bn = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  ASN1_INTEGER* serial_int = bn != nullptr ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  // Both free calls accept null, so a failure at either conversion falls through to the single
  // check at the end.
  BN_free(bn);
  bool ok = serial_int != nullptr && X509_set_serialNumber(x, serial_int) == 1;
  ASN1_INTEGER_free(serial_int);
  return ok ? Error() : SSLError("cannot set serial number");
}

Error SetName(X509* x, const CertificateTemplate& t) {
  X509_NAME* name = X509_NAME_new();
  if (name == nullptr) return SSLError("out of memory");
  for (const auto& [field, value] : t.subject) {
    // Position -1 with set 0 appends each attribute as its own name component, which keeps the
    // template's order.
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      X509_NAME_free(name);
      return Error::New("mtls: invalid subject attribute '" + field + "'");
    }
  }
  // Subject and issuer are the same name, as self-signing requires. Both setters copy it, so it is
  // freed here whatever the outcome.
  bool ok = X509_set_subject_name(x, name) == 1 && X509_set_issuer_name(x, name) == 1;
  X509_NAME_free(name);
  return ok ? Error() : SSLError("cannot set subject");
}

Error SetValidity(X509* x, const CertificateTemplate& t) {
  // ASN1_TIME_set picks the encoding by year: UTCTime through 2049, GeneralizedTime from 2050. The
  // set1 calls below copy, so both values are freed here.
  ASN1_TIME* from = ASN1_TIME_set(nullptr, static_cast<time_t>(t.not_before.UnixSeconds()));
  ASN1_TIME* to = ASN1_TIME_set(nullptr, static_cast<time_t>(t.not_after.UnixSeconds()));
  bool ok = from != nullptr && to != nullptr && X509_set1_notBefore(x, from) == 1 && X509_set1_notAfter(x, to) == 1;
  ASN1_TIME_free(from);
  ASN1_TIME_free(to);
  return ok ? Error() : SSLError("cannot set validity");
}

// Names are added as typed values, never through OpenSSL's "DNS:a,IP:b"
// configuration strings, so a host name cannot smuggle in another entry.
Error AddSubjectAltNames(X509* x, const CertificateTemplate& t) {
  if (t.dns_names.empty() && t.ip_addresses.empty()) return Error();
  std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> names(GENERAL_NAMES_new());
  if (names == nullptr) return SSLError("out of memory");
  for (const std::string& dns : t.dns_names) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (s == nullptr || gn == nullptr || ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(gn);
      return SSLError("out of memory");
    }
    // From here gn owns s, and after the push the stack owns gn. Before this point both have to be
    // freed by hand, as the branch above does.
    GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  for (const std::string& ip : t.ip_addresses) {
    ASN1_OCTET_STRING* addr = a2i_IPADDRESS(ip.c_str());
    if (addr == nullptr) {
      // Drops what OpenSSL queued for the bad address, since the error returned here has its own
      // text and a stale entry could surface in a later, unrelated failure.
      ERR_clear_error();
      return Error::New("mtls: invalid IP address '" + ip + "'");
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      ASN1_OCTET_STRING_free(addr);
      return SSLError("out of memory");
    }
    GENERAL_NAME_set0_value(gn, GEN_IPADD, addr);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  // Critical only when the subject is empty, as RFC 5280 asks.
  int critical = t.subject.empty() ? 1 : 0;
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), critical, X509V3_ADD_DEFAULT) != 1) {
    return SSLError("cannot add subject alternative names");
  }
  return Error();
}

// Writes an extension only when the template asks for it. X509V3_ADD_DEFAULT fails if the
// extension is already present, so this runs once per certificate.
Error AddExtensions(X509* x, const CertificateTemplate& t) {
  if (t.key_usage != 0) {
    std::unique_ptr<ASN1_BIT_STRING, BitStringDeleter> bits(ASN1_BIT_STRING_new());
    if (bits == nullptr) return SSLError("out of memory");
    for (int i = 0; i < 9; ++i) {
      // Bit i of the mask becomes bit i of the BIT STRING, which counts from the most significant
      // bit: kKeyUsageCertSign, 1 << 5, ends up as 0x04 in the first byte. Mask bits above 8 are
      // ignored.
      if ((t.key_usage & (1u << i)) != 0 && ASN1_BIT_STRING_set_bit(bits.get(), i, 1) != 1) {
        return SSLError("out of memory");
      }
    }
    if (X509_add1_ext_i2d(x, NID_key_usage, bits.get(), 1, X509V3_ADD_DEFAULT) != 1) {
      return SSLError("cannot add key usage");
    }
  }
  if (!t.ext_key_usage.empty()) {
    std::unique_ptr<EXTENDED_KEY_USAGE, EKUDeleter> eku(sk_ASN1_OBJECT_new_null());
    if (eku == nullptr) return SSLError("out of memory");
    for (ExtKeyUsage u : t.ext_key_usage) {
      // Anything but kServerAuth maps to client authentication, so a new enum value needs its own
      // case here.
      int nid = u == ExtKeyUsage::kServerAuth ? NID_server_auth : NID_client_auth;
      sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(nid));
    }
    if (X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return SSLError("cannot add extended key usage");
    }
  }
  if (t.basic_constraints_valid) {
    std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsDeleter> bc(BASIC_CONSTRAINTS_new());
    if (bc == nullptr) return SSLError("out of memory");
    // 0xff is the DER encoding of TRUE. FALSE is the default and is left out, so a non-authority
    // gets an empty but present extension.
    bc->ca = t.is_ca ? 0xff : 0;
    if (X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) != 1) {
      return SSLError("cannot add basic constraints");
    }
  }
  return AddSubjectAltNames(x, t);
}

// The digest that goes with the signer's key; null where the algorithm
// signs the message itself (EdDSA, ML-DSA).
const EVP_MD* DigestFor(EVP_PKEY* signer) {
  if (EVP_PKEY_is_a(signer, "RSA")) return EVP_sha256();
  if (EVP_PKEY_is_a(signer, "EC")) {
    // The digest grows with the curve: P-256 gets SHA-256, P-384 SHA-384, and P-521, at 521 bits,
    // SHA-512.
    int bits = EVP_PKEY_get_bits(signer);
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
    return EVP_sha256();
  }
  return nullptr;
}

}  // namespace

Result<X509Ptr> CreateSelfSignedCertificate(const CertificateTemplate& tmpl, EVP_PKEY* public_key,
                                            EVP_PKEY* signer) {
  InitOpenSSL();
  if (public_key == nullptr || signer == nullptr) return Error::New("mtls: certificate needs a key");
  X509Ptr x(X509_new());
  if (x == nullptr || X509_set_version(x.get(), X509_VERSION_3) != 1) return SSLError("out of memory");
  QUARN_RETURN_IF_ERROR(SetSerial(x.get(), tmpl.serial_number));
  QUARN_RETURN_IF_ERROR(SetName(x.get(), tmpl));
  QUARN_RETURN_IF_ERROR(SetValidity(x.get(), tmpl));
  if (X509_set_pubkey(x.get(), public_key) != 1) return SSLError("cannot set public key");
  QUARN_RETURN_IF_ERROR(AddExtensions(x.get(), tmpl));
  // X509_sign returns the signature's length, not 1, on success, hence the test for zero or less.
  if (X509_sign(x.get(), signer, DigestFor(signer)) <= 0) return SSLError("cannot sign certificate");
  return x;
}

Result<TLSCertificate> GenerateCertificate(const PrivateKey& signer, const CertificateTemplate* tmpl) {
  if (signer.empty()) return Error::New("mtls: empty private key");
  // Declared outside the branch because tmpl may point to it until the certificate is made.
  CertificateTemplate defaults;
  if (tmpl == nullptr) {
    if (!signer.identity().IsZero()) defaults.subject.emplace_back("CN", signer.identity().String());
    defaults.not_before = Time::Now();
    // 90 days of 86400 seconds.
    defaults.not_after = defaults.not_before.Add(Duration::Seconds(7776000));
    defaults.key_usage = kKeyUsageDigitalSignature;
    defaults.ext_key_usage = {ExtKeyUsage::kClientAuth};
    defaults.basic_constraints_valid = true;
    defaults.is_ca = false;
    tmpl = &defaults;
  }
  QUARN_ASSIGN_OR_RETURN(X509Ptr made, CreateSelfSignedCertificate(*tmpl, signer.evp(), signer.evp()));

  // Parse the encoding again, so the leaf is exactly what peers receive.
  unsigned char* der = nullptr;
  int n = i2d_X509(made.get(), &der);
  if (n <= 0) return SSLError("cannot encode certificate");
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and der still
  // holds the address to free.
  const unsigned char* p = der;
  X509Ptr leaf(d2i_X509(nullptr, &p, n));
  OPENSSL_free(der);
  if (leaf == nullptr) return SSLError("cannot parse certificate");

  // The returned TLSCertificate's EvpPkeyPtr gives up one reference when destroyed. Taking an
  // extra one first leaves the signer's own key valid.
  EVP_PKEY_up_ref(signer.evp());
  std::vector<X509Ptr> chain;
  chain.push_back(std::move(leaf));
  return TLSCertificate(std::move(chain), EvpPkeyPtr(signer.evp()));
}

}  // namespace quarn::mtls
