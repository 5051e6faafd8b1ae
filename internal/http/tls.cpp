/*
 * Sets up both ends of TLS on OpenSSL: contexts with one shared protocol policy, certificate
 * loading, peer checks by identity or CA, and client session reuse. On the server, the hello
 * callback picks a configuration and certificate per connection and records the choice in the SSL,
 * where ChosenContext, TlsState and later checks find it. On the client, Prepare must run on an
 * SSL before its handshake, because it sets the name to verify and the slots that the session
 * callback reads. OpenSSL callbacks receive raw context pointers, so a context has to outlive the
 * connections that use it. The identity sets and the session cache are shared between threads and
 * guarded by locks.
 */
#include "internal/http/tls.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <mutex>

#include "internal/base/format.h"

namespace quarn::http {
namespace {

// Order matters in these lists: they run from most to least preferred, and
// SSL_OP_CIPHER_SERVER_PREFERENCE in ConfigureCommon makes the server's cipher order win over the
// client's.
constexpr const char* kCipherSuites13 =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kCipherList12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// The hybrid post-quantum group comes first; the classical ones remain for peers that lack it.
constexpr const char* kGroups = "X25519MLKEM768:X25519:P-256:P-384";
constexpr const char* kSigalgs =
    "mldsa44:mldsa65:mldsa87:ed25519:"
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

int VersionCode(TlsVersion v) { return v == TlsVersion::kTLS13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

Error SSLError(const std::string& what) { return Error::New("tls: " + what + ": " + OpenSSLErrorText("failed")); }

// Ex-data slots of an SSL: the server configuration that took it, and the
// failure of a client-side peer check.
int ChosenIndex() {
  // The function-local static reserves the index once per process, and C++ makes that first call
  // thread-safe. No free callback is registered, so the slot borrows its pointer.
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}
void FreeError(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Error*>(ptr); }
// This slot owns its Error: FreeError runs when the SSL is freed. SSL_set_ex_data does not free a
// value it replaces, so a writer deletes the old one first.
int CheckErrorIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeError);
  return idx;
}
void FreeString(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }
int CacheKeyIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeString);
  return idx;
}
// A borrowed pointer: the ClientTlsContext has to outlive each connection it prepared.
int ClientContextIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}
// The reference that keeps a configuration chosen by the selector alive for
// as long as the connection uses it: its callbacks and the engine's checks
// hold raw pointers into it.
void FreeChosenRef(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<const ServerTlsContext>*>(ptr);
}
int ChosenRefIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeChosenRef);
  return idx;
}

// Applies the settings that client and server contexts share. The first setting OpenSSL refuses
// ends the setup with an error, so a context is not used half configured.
Error ConfigureCommon(SSL_CTX* ctx, TlsVersion min, TlsVersion max) {
  if (!SSL_CTX_set_min_proto_version(ctx, VersionCode(min)) ||
      !SSL_CTX_set_max_proto_version(ctx, VersionCode(max))) {
    return SSLError("setting protocol versions");
  }
  if (!SSL_CTX_set_ciphersuites(ctx, kCipherSuites13)) return SSLError("setting TLS 1.3 cipher suites");
  if (!SSL_CTX_set_cipher_list(ctx, kCipherList12)) return SSLError("setting TLS 1.2 cipher suites");
  if (!SSL_CTX_set1_groups_list(ctx, kGroups)) return SSLError("setting key exchange groups");
  if (!SSL_CTX_set1_sigalgs_list(ctx, kSigalgs)) return SSLError("setting signature algorithms");
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A write may finish after part of the data, and a retry may pass the same bytes from a
  // different address. Without the second mode, a caller whose buffer moved between attempts would
  // get a bad write retry error.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return Error();
}

// Encodes names as ALPN wants them, each behind one length byte: {"h2", "http/1.1"} becomes 2 "h2"
// 8 "http/1.1", 12 bytes in all. Names that are empty or longer than 255 bytes do not fit that
// form and are left out.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// Server side: the first of our protocols (in our order) that the client
// offers; no overlap means no ALPN rather than a failed handshake.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* ctx = static_cast<const ServerTlsContext*>(arg);
  for (const auto& want : ctx->config().alpn) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // An entry that claims more bytes than remain ends the scan before anything past the buffer
      // is read. With the 12-byte offer of "h2" and "http/1.1", the second entry starts at 3 and 3
      // + 1 + 8 = 12 still fits.
      if (i + 1 + len > inlen) break;
      if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Any chain is accepted here: the handshake still proves possession of the
// leaf's key, and routes decide what the identity may do.
int AcceptAnyChain(X509_STORE_CTX*, void*) { return 1; }

// Stands in for OpenSSL's chain validation on internal contexts: no CA is consulted, and the
// leaf's identity must be in required_peers. The set is read at each full handshake, so a Replace
// or Add applies to the next one. A certificate without a usable identity is refused.
int CheckRequiredPeer(X509_STORE_CTX* store, void* arg) {
  const auto* ctx = static_cast<const ServerTlsContext*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  auto id = CertificateIdentity(leaf);
  if (id.ok() && ctx->config().required_peers->Contains(*id)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Reads the server name from the raw extension, because OpenSSL has not yet processed the
// extensions when the hello callback runs. An absent or malformed extension gives an empty string.
std::string ServerNameOf(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) || len < 2) return "";
  // The body is a two-byte list length, then entries of a type byte, a two-byte length and the
  // name. For "a.io" the list length is 7 and the body 9 bytes: the entry starts at 2, its name at
  // 5, and 2 + 3 + 4 = 9 ends exactly at the limit.
  size_t list = (size_t{p[0]} << 8) | p[1];
  if (list + 2 > len) return "";
  size_t i = 2;
  while (i + 3 <= 2 + list) {
    unsigned type = p[i];
    size_t n = (size_t{p[i + 1]} << 8) | p[i + 2];
    if (i + 3 + n > 2 + list) return "";
    if (type == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(p + i + 3), n);
    i += 3 + n;
  }
  return "";
}

// The signature_algorithms extension of the hello; empty when absent or
// malformed.
std::vector<uint16_t> SignatureSchemesOf(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  std::vector<uint16_t> out;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &p, &len) || len < 2) return out;
  const size_t list = (size_t{p[0]} << 8) | p[1];
  // Schemes are two bytes each, so an odd length is malformed. A list length of 4 followed by 04
  // 03 08 07 yields 0x0403 and 0x0807.
  if (list + 2 > len || list % 2 != 0) return out;
  for (size_t i = 2; i + 1 < 2 + list; i += 2) out.push_back(static_cast<uint16_t>((p[i] << 8) | p[i + 1]));
  return out;
}

// Runs on the client's hello, before OpenSSL negotiates anything, which is why the whole
// configuration can still be exchanged. The configuration is settled first and the certificate
// second, since the certificate callbacks belong to the chosen configuration.
int OnClientHello(SSL* ssl, int* alert, void* arg) {
  const auto* def = static_cast<const ServerTlsContext*>(arg);
  const ServerTlsContext* chosen = def;
  std::string name = ServerNameOf(ssl);
  std::shared_ptr<const ServerTlsContext> keep;
  if (def->selector() && *def->selector()) {
    keep = (*def->selector())(name);
    // A null result, or the default itself, leaves the connection on the default, which needs no
    // extra reference.
    if (keep && keep.get() != def) {
      keep->ApplyTo(ssl);
      chosen = keep.get();
      // Replacing a slot does not free its old value, so a reference from an earlier run of this
      // callback on the same SSL is deleted here; on the first run this deletes null.
      delete static_cast<std::shared_ptr<const ServerTlsContext>*>(SSL_get_ex_data(ssl, ChosenRefIndex()));
      // After the move keep is empty, but chosen stays valid because the copy on the heap lives
      // until the SSL is freed.
      SSL_set_ex_data(ssl, ChosenRefIndex(), new std::shared_ptr<const ServerTlsContext>(std::move(keep)));
    }
  }
  SSL_set_ex_data(ssl, ChosenIndex(), const_cast<ServerTlsContext*>(chosen));
  if (chosen->config().get_certificate_for_hello || chosen->config().get_certificate) {
    // The callback that also sees the signature schemes takes precedence, so it can match the key
    // type to what the client accepts. With neither callback, the certificate installed in the
    // SSL_CTX serves.
    auto cert = chosen->config().get_certificate_for_hello
                    ? chosen->config().get_certificate_for_hello(name, SignatureSchemesOf(ssl))
                    : chosen->config().get_certificate(name);
    // Use returns an Error that tests true on failure, so a missing certificate and one that
    // cannot be installed both end the handshake with the same alert.
    if (!cert || cert->Use(ssl)) {
      ERR_raise_data(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED, "tls: no certificate for server name %s",
                     name.c_str());
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

// The factories that need OpenSSL call this themselves; call_once makes repeated and concurrent
// calls harmless.
void InitTLS() {
  static std::once_flag once;
  std::call_once(once, [] {
    InitOpenSSL();
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  });
}

// Turns a borrowed certificate into an owned one by adding a reference; null gives an empty
// pointer.
X509Ptr RefX509(X509* x) {
  if (x) X509_up_ref(x);
  return X509Ptr(x);
}

// --- Certificate ---------------------------------------------------------

namespace {
// Passed to the PEM readers so that an encrypted block fails at once. With no callback, OpenSSL
// would prompt for a password on the terminal and block the process.
int RefusePassword(char*, int, int, void*) { return -1; }
}  // namespace

// Reads certificates until the PEM reader finds no more, then one private key. The leaf has to
// come first, because the key is checked against the first certificate; the others are sent as its
// chain.
Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view cert_pem,
                                                               std::string_view key_pem) {
  InitTLS();
  std::vector<X509Ptr> chain;
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, RefusePassword, nullptr)) chain.emplace_back(x);
  BIO_free(bio);
  // The loop ends on a failed read, which leaves an entry in this thread's error queue. It is
  // cleared so that a later, unrelated failure does not report it.
  ERR_clear_error();
  if (chain.empty()) return Error::New("tls: no PEM certificate found");
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, RefusePassword, nullptr);
  BIO_free(bio);
  if (!key) return Error::New("tls: " + OpenSSLErrorText("no PEM private key found"));
  if (X509_check_private_key(chain.front().get(), key) != 1) {
    // The key is still a raw pointer at this point; EvpPkeyPtr takes it over only in the return
    // below.
    EVP_PKEY_free(key);
    ERR_clear_error();
    return Error::New("tls: private key does not match certificate");
  }
  return FromParts(std::move(chain), EvpPkeyPtr(key));
}

// Checks nothing itself: the caller supplies a matching key and puts the leaf at index 0, since
// Use treats everything from index 1 on as the extra chain.
std::shared_ptr<const Certificate> Certificate::FromParts(std::vector<X509Ptr> chain, EvpPkeyPtr key) {
  return std::shared_ptr<const Certificate>(new Certificate(std::move(chain), std::move(key)));
}

// Installs the certificate on one connection, replacing what it inherited from its SSL_CTX. The
// server's hello callback and the client's certificate callback both end here.
Error Certificate::Use(SSL* ssl) const {
  STACK_OF(X509)* extra = sk_X509_new_null();
  for (size_t i = 1; i < chain_.size(); i++) {
    // The temporary stack owns one reference per entry, so pop_free below balances the count
    // whether or not the installation succeeds.
    X509_up_ref(chain_[i].get());
    sk_X509_push(extra, chain_[i].get());
  }
  // SSL_use_cert_and_key takes its own references.
  int ok = SSL_use_cert_and_key(ssl, leaf(), key(), extra, 1);
  sk_X509_pop_free(extra, X509_free);
  if (ok != 1) return SSLError("installing certificate");
  return Error();
}

// --- IdentitySet ---------------------------------------------------------

IdentitySet::IdentitySet(std::vector<mtls::Identity> ids) { Replace(std::move(ids)); }

void IdentitySet::Replace(std::vector<mtls::Identity> ids) {
  // The new set is built before the lock is taken, and after the swap next holds the old one.
  // Locals are destroyed in reverse order, so the lock is released before the old set is freed,
  // which keeps readers waiting for the swap alone.
  std::set<mtls::Identity> next(ids.begin(), ids.end());
  WriterLock lock(&mu_);
  ids_.swap(next);
}

void IdentitySet::Add(const mtls::Identity& id) {
  WriterLock lock(&mu_);
  ids_.insert(id);
}

bool IdentitySet::Contains(const mtls::Identity& id) const {
  // A zero identity is what an unset one looks like, so it does not match even if someone has
  // added it to the set.
  if (id.IsZero()) return false;
  ReaderLock lock(&mu_);
  return ids_.count(id) != 0;
}

// --- TlsState ------------------------------------------------------------

TlsState TlsState::FromConnection(SSL* ssl) {
  // Takes a snapshot that can outlive the connection: strings are copied and certificates get
  // references of their own. Call it after the handshake, when these values are settled.
  TlsState st;
  st.version = SSL_get_version(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) st.cipher = SSL_CIPHER_get_name(c);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  // The protocol name is not null-terminated, so its length has to be passed along.
  if (alpn) st.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) st.server_name = name;
  st.resumed = SSL_session_reused(ssl) == 1;
  const ServerTlsContext* chosen = ChosenContext(ssl);
  st.internal = chosen && chosen->internal();
  auto share = [](X509* x) { return std::shared_ptr<X509>(RefX509(x).release(), X509Deleter()); };
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf) {
    st.peer_certificates.push_back(share(leaf));
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); i++) {
        X509* x = sk_X509_value(chain, i);
        // The server's view of the peer chain leaves out the leaf while the client's includes it.
        // Skipping equal certificates puts the leaf in the list once, at the front, on both sides.
        if (X509_cmp(x, leaf) == 0) continue;
        st.peer_certificates.push_back(share(x));
      }
    }
    auto id = CertificateIdentity(leaf);
    if (id.ok()) st.peer_identity = *id;
  }
  return st;
}

// --- ServerTlsContext ----------------------------------------------------

const ServerTlsContext* ChosenContext(SSL* ssl) {
  // Null until the hello callback has run, and on client connections, whose slot is not set;
  // callers have to allow for that.
  return static_cast<const ServerTlsContext*>(SSL_get_ex_data(ssl, ChosenIndex()));
}

// Builds a context in which each connection starts; the hello callback may then move it to
// another. At least one source of a certificate is required, though a callback may still have none
// for a given name.
Result<std::shared_ptr<ServerTlsContext>> ServerTlsContext::New(ServerTlsConfig config) {
  InitTLS();
  if (!config.certificate && !config.get_certificate && !config.get_certificate_for_hello) {
    return Error::New("tls: no server certificate provided");
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return SSLError("creating server context");
  // From here ctx owns raw, so the early returns below free it through the destructor. config has
  // been moved from, hence the reads through c.
  std::shared_ptr<ServerTlsContext> ctx(new ServerTlsContext(std::move(config), raw));
  const ServerTlsConfig& c = ctx->config_;
  QUARN_RETURN_IF_ERROR(ConfigureCommon(raw, c.min_version, TlsVersion::kTLS13));
  if (c.certificate) {
    std::vector<X509*> extra;
    STACK_OF(X509)* sk = sk_X509_new_null();
    for (size_t i = 1; i < c.certificate->chain().size(); i++) {
      X509_up_ref(c.certificate->chain()[i].get());
      sk_X509_push(sk, c.certificate->chain()[i].get());
    }
    int ok = SSL_CTX_use_cert_and_key(raw, c.certificate->leaf(), c.certificate->key(), sk, 1);
    sk_X509_pop_free(sk, X509_free);
    if (ok != 1) return SSLError("installing server certificate");
  }
  SSL_CTX_set_alpn_select_cb(raw, SelectAlpn, ctx.get());
  SSL_CTX_set_client_hello_cb(raw, OnClientHello, ctx.get());
  // A session can be resumed only under the same session id context. Two names keep a session
  // begun on a public configuration, where any client certificate passes, from being resumed on an
  // internal one.
  const char* sid = ctx->internal() ? "quarn/internal" : "quarn/public";
  SSL_CTX_set_session_id_context(raw, reinterpret_cast<const unsigned char*>(sid),
                                 static_cast<unsigned int>(std::strlen(sid)));
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_SERVER);
  if (ctx->internal()) {
    // Without the FAIL_IF_NO_PEER_CERT flag, a client that sends no certificate would complete the
    // handshake, because the verify callback runs only when there is one.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, nullptr);
    SSL_CTX_set_cert_verify_callback(raw, CheckRequiredPeer, ctx.get());
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, nullptr);
    SSL_CTX_set_cert_verify_callback(raw, AcceptAnyChain, nullptr);
  }
  return ctx;
}

ServerTlsContext::~ServerTlsContext() { SSL_CTX_free(ctx_); }

// Moves a connection to this context during the hello. SSL_set_SSL_CTX switches the certificate
// and the context's callbacks, but the SSL took its own copy of the verify mode and options when
// created, so those are carried over by hand.
void ServerTlsContext::ApplyTo(SSL* ssl) const {
  SSL_set_SSL_CTX(ssl, ctx_);
  SSL_set_verify(ssl, SSL_CTX_get_verify_mode(ctx_), nullptr);
  const char* sid = internal() ? "quarn/internal" : "quarn/public";
  SSL_set_session_id_context(ssl, reinterpret_cast<const unsigned char*>(sid),
                             static_cast<unsigned int>(std::strlen(sid)));
  // First drops what the SSL has and this context lacks, then adds the rest: options {A, B}
  // against a context's {B, C} lose A and end as {B, C}.
  SSL_clear_options(ssl, SSL_get_options(ssl) & ~SSL_CTX_get_options(ctx_));
  SSL_set_options(ssl, SSL_CTX_get_options(ctx_));
}

// Repeats the identity check on an established connection. A resumed handshake does not run
// CheckRequiredPeer, so this is where a peer removed from the set since its first handshake is
// noticed. Contexts that are not internal accept any peer.
Error ServerTlsContext::CheckPeer(SSL* ssl) const {
  if (!internal()) return Error();
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) return mtls::IdentityError{}.ToError();
  auto id = CertificateIdentity(leaf);
  if (!id.ok()) return id.error();
  if (!config_.required_peers->Contains(*id)) return mtls::IdentityError{*id, mtls::Identity()}.ToError();
  return Error();
}

// --- ClientTlsContext ----------------------------------------------------

PeerCheck PinnedIdentities(std::shared_ptr<const IdentitySet> ids) {
  // The lambda holds a share of the set, so the set lives as long as the check, and later changes
  // to it apply to new handshakes. Only the leaf, first in the chain, is compared.
  return [ids](const std::vector<X509*>& chain) -> Error {
    if (chain.empty()) return mtls::IdentityError{}.ToError();
    auto id = CertificateIdentity(chain.front());
    if (!id.ok()) return id.error();
    if (!ids->Contains(*id)) return mtls::IdentityError{*id, mtls::Identity()}.ToError();
    return Error();
  };
}

// The client's OpenSSL callbacks, static so that they fit plain function pointers. They find their
// context through arg, or through an ex-data slot where OpenSSL passes no argument.
struct ClientTlsCallbacks {
  static int VerifyPeer(X509_STORE_CTX* store, void* arg) {
    const auto* ctx = static_cast<const ClientTlsContext*>(arg);
    std::vector<X509*> chain;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf) chain.push_back(leaf);
    if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(rest); i++) {
        X509* x = sk_X509_value(rest, i);
        // The untrusted list normally includes the leaf as well; comparing pointers keeps it from
        // appearing twice.
        if (x != leaf) chain.push_back(x);
      }
    }
    Error err = ctx->config_.verify_peer(chain);
    if (!err) return 1;
    // OpenSSL carries just an error code out of a failed verification, so the full Error is kept
    // on the SSL for PeerCheckError to return.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl) {
      delete static_cast<Error*>(SSL_get_ex_data(ssl, CheckErrorIndex()));
      SSL_set_ex_data(ssl, CheckErrorIndex(), new Error(err));
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }

  static int ClientCert(SSL* ssl, void* arg) {
    const auto* ctx = static_cast<const ClientTlsContext*>(arg);
    // The callback is asked whenever a server requests a certificate, so a renewed one is picked
    // up without building a new context.
    std::shared_ptr<const Certificate> cert = ctx->config_.get_client_certificate
                                                  ? ctx->config_.get_client_certificate()
                                                  : ctx->config_.certificate;
    if (!cert) return 1;  // send none; the server decides
    return cert->Use(ssl) ? 0 : 1;
  }

  // Runs for each session the server issues, which in TLS 1.3 can be several per connection, after
  // the handshake. Returning 0 tells OpenSSL that no reference to sess was kept; the copy belongs
  // to the cache.
  static int NewSession(SSL* ssl, SSL_SESSION* sess) {
    const auto* ctx = static_cast<const ClientTlsContext*>(SSL_get_ex_data(ssl, ClientContextIndex()));
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, CacheKeyIndex()));
    if (!ctx || !key || ctx->config_.session_cache_size == 0) return 0;
    // A copy: closing the connection without close_notify marks the
    // connection's own session as not resumable.
    if (SSL_SESSION* copy = SSL_SESSION_dup(sess)) ctx->StoreSession(*key, copy);
    return 0;
  }
};

Result<std::shared_ptr<ClientTlsContext>> ClientTlsContext::New(ClientTlsConfig config, bool http2) {
  InitTLS();
  if (config.certificate && config.get_client_certificate) {
    return Error::New("tls: both a client certificate and a client certificate callback are set");
  }
  if (config.min_version == TlsVersion::kTLS13 && config.max_version == TlsVersion::kTLS12) {
    return Error::New("tls: minimum version above maximum version");
  }
  // http2 matters only for this default: a list set by the caller is used as it stands.
  if (config.alpn.empty()) {
    config.alpn = http2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return SSLError("creating client context");
  std::shared_ptr<ClientTlsContext> ctx(new ClientTlsContext(std::move(config), raw));
  const ClientTlsConfig& c = ctx->config_;
  QUARN_RETURN_IF_ERROR(ConfigureCommon(raw, c.min_version, c.max_version));
  std::string wire = AlpnWire(c.alpn);
  // Unlike most OpenSSL setters, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(raw, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned int>(wire.size())) != 0) {
    return SSLError("setting ALPN");
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // Trust comes from one of three sources, in this order: the caller's own check, which replaces
  // chain validation completely, then the given CA pool, then the system bundle.
  if (c.verify_peer) {
    SSL_CTX_set_cert_verify_callback(raw, ClientTlsCallbacks::VerifyPeer, ctx.get());
  } else if (!c.ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    BIO* bio = BIO_new_mem_buf(c.ca_pem.data(), static_cast<int>(c.ca_pem.size()));
    int n = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, RefusePassword, nullptr)) {
      X509_STORE_add_cert(store, x);
      // The store holds its own reference, so the one from the reader is released.
      X509_free(x);
      n++;
    }
    BIO_free(bio);
    ERR_clear_error();
    if (n == 0) return Error::New("tls: no PEM certificate found in CA pool");
    // Every certificate of the pool is an anchor. Self-signed node
    // certificates share one subject and carry no key identifiers, so a
    // search for the issuer by name can find another node's certificate;
    // the certificate the server presents matches itself.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  } else if (SSL_CTX_load_verify_locations(raw, kSystemBundle, nullptr) != 1) {
    ERR_clear_error();  // no system bundle: nothing is trusted
  }
  SSL_CTX_set_cert_cb(raw, ClientTlsCallbacks::ClientCert, ctx.get());
  if (c.session_cache_size > 0) {
    // OpenSSL's own client store is turned off because lru_ holds the sessions, under keys that
    // Prepare can look up.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(raw, ClientTlsCallbacks::NewSession);
  } else {
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  }
  return ctx;
}

ClientTlsContext::~ClientTlsContext() {
  for (auto& [key, sess] : lru_) SSL_SESSION_free(sess);
  SSL_CTX_free(ctx_);
}

// Readies one SSL for a handshake with host. A resumed handshake carries no server certificate, so
// the peer check does not run on it; cache_key therefore has to keep apart peers that must not
// share a session.
Error ClientTlsContext::Prepare(SSL* ssl, const std::string& host, const std::string& cache_key) const {
  const std::string& name = config_.server_name.empty() ? host : config_.server_name;
  unsigned char addr[16];
  bool is_ip = inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
  if (!is_ip && !name.empty() && !SSL_set_tlsext_host_name(ssl, name.c_str())) return SSLError("setting server name");
  // With verify_peer set, OpenSSL's own validation does not run, so a host name given to it would
  // have no effect.
  if (!config_.verify_peer) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    if (ok != 1) return SSLError("setting host name check");
  }
  SSL_set_ex_data(ssl, ClientContextIndex(), const_cast<ClientTlsContext*>(this));
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, CacheKeyIndex()));
  SSL_set_ex_data(ssl, CacheKeyIndex(), new std::string(cache_key));
  if (config_.session_cache_size > 0) {
    if (SSL_SESSION* sess = TakeSession(cache_key)) {
      SSL_set_session(ssl, sess);
      // SSL_set_session takes its own reference; this drops the one TakeSession returned.
      SSL_SESSION_free(sess);
    }
  }
  return Error();
}

// Call it after a failed handshake and before the SSL is freed. An empty Error means that the
// failure did not come from verify_peer.
Error ClientTlsContext::PeerCheckError(SSL* ssl) {
  auto* err = static_cast<Error*>(SSL_get_ex_data(ssl, CheckErrorIndex()));
  return err ? *err : Error();
}

// Takes ownership of sess and keeps one session per key, the newest at the front. With a size of
// 2, storing A, B and C evicts A.
void ClientTlsContext::StoreSession(const std::string& key, SSL_SESSION* sess) const {
  MutexLock lock(&mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      SSL_SESSION_free(it->second);
      lru_.erase(it);
      break;
    }
  }
  lru_.emplace_front(key, sess);
  while (lru_.size() > config_.session_cache_size) {
    SSL_SESSION_free(lru_.back().second);
    lru_.pop_back();
  }
}

// The caller gets a reference it must free, or null if the key has no session. A lookup does not
// move the entry forward, so eviction follows the order of storing, not of use.
SSL_SESSION* ClientTlsContext::TakeSession(const std::string& key) const {
  MutexLock lock(&mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->first == key) {
      SSL_SESSION* sess = it->second;
      // TLS 1.3 tickets are single-use; a TLS 1.2 session may be reused.
      if (SSL_SESSION_get_protocol_version(sess) >= TLS1_3_VERSION) {
        // The list's reference passes to the caller with the entry, so no count changes.
        lru_.erase(it);
      } else {
        // The entry stays cached, so the caller needs a reference besides the list's.
        SSL_SESSION_up_ref(sess);
      }
      return sess;
    }
  }
  return nullptr;
}

}  // namespace quarn::http
