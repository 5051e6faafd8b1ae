/*
 * Runs TLS through OpenSSL over any Conn by way of a custom BIO, whose callbacks turn OpenSSL's
 * reads and writes into calls on the Conn below. HandshakeConn sets up context, session and BIO,
 * connects under a deadline and hands the result to a TLSConn; NewTLSConn does that last step for
 * a session set up elsewhere. The callbacks record transport errors in a BioState, and the code
 * that called OpenSSL reads them there to report the real cause. The BioState dies with the BIO,
 * so nothing may touch it once the SSL is freed.
 */
#include "internal/http/conn_tls.h"

#include <arpa/inet.h>

#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/http/sink_bio.h"

namespace quarn::http {
namespace {

// What the BIO callbacks share with the connection: the stream below and
// the last error it reported, which names the real cause of a TLS failure.
struct BioState {
  Conn* conn = nullptr;
  Error last;
};

// Conn::Write gives no partial count, so success stands for all len bytes. On failure the retry
// flags stay clear, which makes OpenSSL take -1 as final and not as a request to call again.
int BioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (Error e = st->conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), len))) {
    st->last = e;
    return -1;
  }
  return len;
}

int BioRead(BIO* b, char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  Result<size_t> n = st->conn->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(data), len));
  if (!n.ok()) {
    st->last = n.error();
    // Zero tells OpenSSL that the stream ended, -1 that it broke; either way last holds the Conn's
    // own error for IOError to sort out.
    return Is(n.error(), kErrEOF) ? 0 : -1;
  }
  return static_cast<int>(*n);
}

// OpenSSL flushes the BIO after writing handshake messages and fails if that is refused. BioWrite
// holds nothing back, so a flush has only to succeed; other commands get 0, meaning unsupported.
long BioCtrl(BIO*, int cmd, long, void*) {  // NOLINT(runtime/int): OpenSSL's signature
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// Runs when the last reference to the BIO goes, as in SSL_free. It frees the BioState made by
// NewConnBIO and leaves the Conn alone.
int BioDestroy(BIO* b) {
  delete static_cast<BioState*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

// One method table serves every BIO made here. It is built on the first call, once even if threads
// race, and kept for the life of the process.
BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = NewSinkBioMethod("quarn conn");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

bool IsIPAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A TLS session over another Conn. One SSL object must never run a read and
// a write at once, yet a tunnel pump reads and writes from two threads: the
// lock serialises them, and a reader waits for input without holding it so
// that a writer is never held up by a peer that has nothing to say.
class TLSConn final : public Conn {
 public:
  // The BioState is recovered from the read BIO by an unchecked cast, which is why the session
  // must run over a BIO from NewConnBIO.
  TLSConn(std::unique_ptr<Conn> inner, std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx,
          std::unique_ptr<SSL, SslDeleter> ssl)
      : inner_(std::move(inner)),
        ctx_(std::move(ctx)),
        ssl_(std::move(ssl)),
        state_(static_cast<BioState*>(BIO_get_data(SSL_get_rbio(ssl_.get())))) {
    // A record that is not application data (a session ticket) returns to
    // us instead of blocking for the next one under the lock.
    SSL_clear_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
  }
  // The SSL goes before inner_, since its BIO still points at that stream.
  ~TLSConn() override {
    ssl_.reset();
    ctx_.reset();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      bool pending;
      {
        MutexLock lock(&mu_);
        // Input may already sit inside the SSL, where the socket cannot show it: after an 8-byte
        // read from a 20-byte record, 12 bytes remain, and waiting on the socket for them could
        // block for good.
        pending = SSL_has_pending(ssl_.get()) == 1;
      }
      if (!pending) QUARN_RETURN_IF_ERROR(inner_->WaitReadable());
      MutexLock lock(&mu_);
      Result<size_t> r = ReadLocked(buf);
      // No application data came out, so wait for more input. This sentinel never leaves the loop.
      if (!r.ok() && Is(r.error(), kErrWantRead)) continue;
      return r;
    }
  }

  using Conn::Write;
  Error Write(std::span<const uint8_t> data) override {
    if (data.empty()) return Error();
    MutexLock lock(&mu_);
    size_t done = 0;
    state_->last = Error();
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // would distort the verdict on this one.
    ERR_clear_error();
    // The count in done is not needed: unless partial writes are enabled, success means that all
    // of data was written.
    if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &done) == 1) return Error();
    return IOError(SSL_get_error(ssl_.get(), 0), "write");
  }

  // Success does not promise application data, as the socket may hold only a session ticket; Read
  // copes by waiting again.
  Error WaitReadable() override {
    {
      MutexLock lock(&mu_);
      if (SSL_has_pending(ssl_.get())) return Error();
    }
    return inner_->WaitReadable();
  }

  void SetDeadline(Clock::time_point deadline) override { inner_->SetDeadline(deadline); }
  // Takes no lock: a Read or Write stuck in the stream below holds mu_, and Close would have to
  // wait for it.
  void Close() override { inner_->Close(); }
  int fd() const override { return inner_->fd(); }

  std::string NegotiatedProtocol() const override {
    MutexLock lock(&mu_);
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_.get(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

 private:
  static const Error kErrWantRead;

  Result<size_t> ReadLocked(std::span<uint8_t> buf) REQUIRES(mu_) {
    size_t got = 0;
    state_->last = Error();
    ERR_clear_error();
    if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got) == 1) return got;
    int code = SSL_get_error(ssl_.get(), 0);
    if (code == SSL_ERROR_WANT_READ && !state_->last) return kErrWantRead;
    return IOError(code, "read");
  }

  // Picks the error to report for a failed SSL call. A close alert from the peer is an orderly
  // end, kErrEOF. A stream that stops without one may have been cut short, so its EOF becomes
  // kErrUnexpectedEOF. Other transport errors pass unchanged, and OpenSSL's own text serves only
  // when there is none.
  Error IOError(int code, const char* op) REQUIRES(mu_) {
    if (code == SSL_ERROR_ZERO_RETURN) return kErrEOF;
    if (state_->last) {
      Error last = state_->last;
      ERR_clear_error();
      return Is(last, kErrEOF) ? kErrUnexpectedEOF : last;
    }
    return Errorf("tls: %s: %s", op, OpenSSLErrorText("connection failed"));
  }

  std::unique_ptr<Conn> inner_;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
  mutable Mutex mu_;
  std::unique_ptr<SSL, SslDeleter> ssl_ GUARDED_BY(mu_);
  BioState* state_ GUARDED_BY(mu_);  // owned by the BIO inside ssl_
};

const Error TLSConn::kErrWantRead = Error::New("tls: want read");

// Builds the ALPN wire form, one length byte before each name: "h2" and "http/1.1" give 3 + 9 = 12
// bytes. Names that are empty or longer than 255 bytes do not fit that form and are left out.
std::string EncodeALPN(const std::vector<std::string>& protos) {
  std::string out;
  for (const std::string& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<char>(p.size()));
    out += p;
  }
  return out;
}

}  // namespace

std::unique_ptr<Conn> NewTLSConn(std::unique_ptr<Conn> inner, SSL_CTX* ctx, SSL* ssl) {
  return std::unique_ptr<Conn>(new TLSConn(std::move(inner), std::unique_ptr<SSL_CTX, SslCtxDeleter>(ctx),
                                           std::unique_ptr<SSL, SslDeleter>(ssl)));
}

BIO* NewConnBIO(Conn* conn) {
  BIO* b = BIO_new(ConnBioMethod());
  if (b == nullptr) return nullptr;
  auto* st = new BioState;
  st->conn = conn;
  BIO_set_data(b, st);
  return b;
}




Result<std::unique_ptr<Conn>> HandshakeConn(const Context& ctx, std::unique_ptr<Conn> conn,
                                            const ConnTlsConfig& config) {
  InitOpenSSL();
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  auto fail = [&](Error e) -> Result<std::unique_ptr<Conn>> {
    conn->Close();
    return e;
  };
  // An empty name has to stop here, because SSL_set1_host with an empty string would turn the name
  // check off.
  if (config.server_name.empty()) {
    return fail(Error::New("tls: either ServerName or InsecureSkipVerify must be specified"));
  }
  std::unique_ptr<SSL_CTX, SslCtxDeleter> sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return fail(Errorf("tls: %s", OpenSSLErrorText("cannot create context")));
  SSL_CTX_set_min_proto_version(sctx.get(), config.min_version);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  if (config.roots) {
    // The set1 form takes its own reference, so the store stays shared with the config.
    SSL_CTX_set1_cert_store(sctx.get(), config.roots.get());
  } else {
    SSL_CTX_set_default_verify_paths(sctx.get());
  }
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(sctx.get()));
  if (!ssl) return fail(Errorf("tls: %s", OpenSSLErrorText("cannot create session")));
  if (IsIPAddress(config.server_name)) {
    // An address is matched against the certificate's IP entries and is not sent as SNI, which
    // allows only host names.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), config.server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), config.server_name.c_str());
    SSL_set1_host(ssl.get(), config.server_name.c_str());
  }
  std::string alpn = EncodeALPN(config.alpn);
  if (!alpn.empty()) {
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                        static_cast<unsigned>(alpn.size()));
  }
  if (config.certificate && config.certificate->leaf() != nullptr && config.certificate->key() != nullptr) {
    const Certificate& cc = *config.certificate;
    if (SSL_use_certificate(ssl.get(), cc.leaf()) != 1 || SSL_use_PrivateKey(ssl.get(), cc.key()) != 1) {
      return fail(Errorf("tls: %s", OpenSSLErrorText("cannot use client certificate")));
    }
    // Index 0 is passed over, the leaf being set above. The additions must follow
    // SSL_use_certificate, because they attach to the current certificate.
    for (size_t i = 1; i < cc.chain().size(); ++i) SSL_add1_chain_cert(ssl.get(), cc.chain()[i].get());
  }
  BIO* bio = NewConnBIO(conn.get());
  if (bio == nullptr) return fail(Error::New("tls: cannot create BIO"));
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  // The SSL takes over the single reference for both directions; from here state is valid only
  // while ssl is.
  SSL_set_bio(ssl.get(), bio, bio);

  Conn::Clock::time_point deadline = Conn::Clock::now() + std::chrono::seconds(10);
  // The earlier limit wins: a context with 3 s left gives 3 s, one with 60 s left gives 10 s.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  conn->SetDeadline(deadline);
  int rc;
  {
    Conn* raw = conn.get();
    // SSL_connect blocks inside the Conn and knows nothing of the context, so a cancel moves the
    // deadline to now to make the pending read or write fail. The registration's scope ends before
    // the deadline is changed again below.
    Context::Registration reg = ctx.OnDone([raw] { raw->SetDeadline(Conn::Clock::now()); });
    ERR_clear_error();
    rc = SSL_connect(ssl.get());
  }
  if (rc != 1) {
    Error err;
    long verify = SSL_get_verify_result(ssl.get());  // NOLINT(runtime/int)
    // The order matters: a cancel also shows up as a transport error, so the context is asked
    // first, and a rejected certificate says more than the broken stream that may follow it. All
    // of this is read before ssl.reset() frees state.
    if (ctx.Done()) {
      err = ctx.Err();
    } else if (verify != X509_V_OK) {
      err = Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
    } else if (state->last && !Is(state->last, kErrEOF)) {
      err = state->last;
    } else if (state->last) {
      err = Error::New("tls: handshake failed: EOF");
    } else {
      err = Errorf("tls: handshake failed: %s", OpenSSLErrorText("unknown error"));
    }
    ERR_clear_error();
    ssl.reset();
    return fail(err);
  }
  // A cancel can land just as the handshake succeeds, with the deadline already moved to now, so
  // the connection is given up.
  if (ctx.Done()) {
    ssl.reset();
    return fail(ctx.Err());
  }
  conn->SetDeadline(Conn::Clock::time_point());
  // Moving the unique_ptr leaves the Conn at the same address, so the BIO's raw pointer to it
  // still holds.
  return std::unique_ptr<Conn>(new TLSConn(std::move(conn), std::move(sctx), std::move(ssl)));
}

}  // namespace quarn::http
