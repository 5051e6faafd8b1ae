/*
 * Provides loopback servers, proxies, certificates and a small HTTP client for tests. Listener
 * accepts connections and gives each its own thread; FakeServer and the proxies wrap a duplicate
 * of the accepted descriptor in a Conn, optionally run a TLS handshake on it, then speak HTTP/1.1,
 * CONNECT or SOCKS5 by hand. EngineServer instead runs the http library's server. What the peers
 * sent is recorded under a mutex, so tests can read it while threads are serving. The serving
 * threads use their owner's members, so the listener has to be stopped before those members are
 * destroyed.
 */
#include "hsm/fake_servers.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "internal/base/format.h"
#include "internal/http/conn_bridge.h"
#include "internal/http/testutil.h"

namespace quarn::hsm::testing {
namespace {

EvpPkeyPtr NewECKey() { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The "hash" form of the subject key identifier is computed from the public key in `cert`, so the
// key must be set before this is called. A value that OpenSSL can't parse adds no extension and
// raises no error here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext != nullptr) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Builds the certificate but leaves it unsigned: callers add their extensions first and sign last,
// because the signature covers them. Both validity arguments are offsets in days from now, so the
// default start lies one day in the past. A null `issuer` makes the certificate name itself as
// issuer.
X509Ptr NewCert(const std::string& cn, EVP_PKEY* pub, X509* issuer, EVP_PKEY* /*issuer_key*/, long days,  // NOLINT
                long not_before_days = -1) {                                                        // NOLINT
  // Atomic, because tests may issue certificates from several threads, and two certificates of one
  // issuer must not share a serial number.
  static std::atomic<long> serial{1};  // NOLINT(runtime/int)
  X509Ptr x(X509_new());
  // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), days * 86400);
  X509_set_pubkey(x.get(), pub);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return x;
}

// Overrides the result of chain verification, so a client certificate from an unknown issuer still
// completes the handshake and its subject can be recorded.
int VerifyAny(int, X509_STORE_CTX*) { return 1; }

// Accepts TLS on `tcp`; null when the handshake fails. `client_subject`
// gets the client certificate's subject, when it sent one.
std::unique_ptr<Conn> AcceptTLS(std::unique_ptr<Conn> tcp, const ClientCertificate& cert, bool request_client_cert,
                                std::string* client_subject = nullptr) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert.leaf());
  SSL_CTX_use_PrivateKey(ctx, cert.key.get());
  // ALPN wire format: a length byte, 8, then the 8 characters of the name. The array also holds a
  // terminating NUL, so sizeof is 10 and 9 bytes are passed on.
  static const unsigned char kProtos[] = "\x08http/1.1";
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, kProtos, sizeof(kProtos) - 1, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        }
        // With no protocol in common the handshake goes on without ALPN instead of failing.
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  // SSL_VERIFY_PEER alone asks for a certificate but doesn't insist on one; a client that sends
  // none is still accepted.
  if (request_client_cert) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyAny);
  SSL* ssl = SSL_new(ctx);
  BIO* bio = NewConnBIO(tcp.get());
  // With the same BIO for reading and writing, SSL_set_bio takes over a single reference, so
  // SSL_free releases the BIO as well.
  SSL_set_bio(ssl, bio, bio);
  // Bounds the handshake, so a client that connects and stays silent can't hold the thread for
  // long. The limit is reset after success, as it isn't meant for the traffic that follows.
  tcp->SetDeadline(Conn::Clock::now() + std::chrono::seconds(10));
  if (SSL_accept(ssl) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for the cause
    // of a later failure.
    ERR_clear_error();
    tcp->Close();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  tcp->SetDeadline(Conn::Clock::time_point());
  // The get0 call lends the certificate without a new reference, so nothing is freed here.
  if (X509* peer = SSL_get0_peer_certificate(ssl); peer != nullptr && client_subject != nullptr) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof(buf));
    *client_subject = buf;
  }
  return NewTLSConn(std::move(tcp), ctx, ssl);
}

// Reads one HTTP head ("...\r\n\r\n") into `head`, keeping extra bytes in `buf`.
bool ReadHead(Conn* c, std::string* buf, std::string* head) {
  for (;;) {
    size_t end = buf->find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = buf->substr(0, end + 4);
      buf->erase(0, end + 4);
      return true;
    }
    uint8_t chunk[4096];
    Result<size_t> n = c->Read(chunk);
    if (!n.ok()) return false;
    buf->append(reinterpret_cast<char*>(chunk), *n);
  }
}

// Uses up what ReadHead left in `buf` before reading more. A `len` of 0 succeeds without touching
// the connection, and bytes past `len` stay in `buf` for the next message.
bool ReadBody(Conn* c, std::string* buf, size_t len, std::string* body) {
  while (buf->size() < len) {
    uint8_t chunk[4096];
    Result<size_t> n = c->Read(chunk);
    if (!n.ok()) return false;
    buf->append(reinterpret_cast<char*>(chunk), *n);
  }
  *body = buf->substr(0, len);
  buf->erase(0, len);
  return true;
}

// Expects a head as ReadHead returns it, with at least one CRLF. Fields keep their order and
// duplicates; a line without a colon is dropped.
HeaderList ParseHeaders(std::string_view head, std::string* first_line) {
  HeaderList out;
  size_t pos = head.find("\r\n");
  *first_line = std::string(head.substr(0, pos));
  pos += 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // An empty line, where the next CRLF starts right at `pos`, ends the fields.
    if (end == pos || end == std::string_view::npos) break;
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      out.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    pos = end + 2;
  }
  return out;
}

// Ignores case and returns the first match. A missing header gives an empty string, which the
// Content-Length callers parse as 0, meaning no body.
std::string FindHeader(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

// Listens on 127.0.0.1 with an ephemeral port.
int Listen(int* port) {
  uint16_t p = 0;
  int fd = http::testing::ListenLoopback(64, &p);
  *port = p;
  return fd;
}

// Returns once both directions have ended. The thread holds plain pointers, so the join has to
// come before the caller may destroy either Conn.
void Pipe(Conn* a, Conn* b) {
  // Either direction ending closes both, which ends the other.
  std::thread t([a, b] { http::PumpConn(b, a); });
  http::PumpConn(a, b);
  t.join();
}

// What `write` puts into a memory BIO.
template <typename Write>
std::string WrittenText(const Write& write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);  // NOLINT(runtime/int)
  // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string out(data, n);
  BIO_free(b);
  return out;
}

}  // namespace

std::string CertPEM(X509* x) {
  return WrittenText([x](BIO* b) { PEM_write_bio_X509(b, x); });
}

std::string KeyPEM(EVP_PKEY* k) {
  return WrittenText([k](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

TestPKI::TestPKI() {
  InitOpenSSL();
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  key_ = NewECKey();
  // No issuer is passed, so the CA names itself, and it is signed below with its own key.
  ca_ = NewCert("quarn test CA", key_.get(), nullptr, nullptr, 365);
  AddExt(ca_.get(), ca_.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca_.get(), ca_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca_.get(), ca_.get(), NID_subject_key_identifier, "hash");
  X509_sign(ca_.get(), key_.get(), EVP_sha256());
}

// Builds a new store on each call. X509_STORE_add_cert takes its own reference, so the store stays
// valid after the TestPKI is gone.
std::shared_ptr<X509_STORE> TestPKI::Roots() const {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509StoreDeleter());
  X509_STORE_add_cert(store.get(), ca_.get());
  return store;
}

TLSConfig TestPKI::ClientConfig() const {
  TLSConfig c;
  c.roots = Roots();
  return c;
}

// The first name also becomes the common name; without names it is "client" and there is no
// subject alternative name. The chain holds just the new certificate, so a peer has to get the CA
// from Roots().
std::shared_ptr<const ClientCertificate> TestPKI::Issue(const std::vector<std::string>& names, bool client,
                                                        int days) const {
  auto out = std::make_shared<ClientCertificate>();
  out->key = NewECKey();
  X509Ptr x = NewCert(names.empty() ? "client" : names.front(), out->key.get(), ca_.get(), key_.get(), days,
                      days < 0 ? days - 2 : -1);
  std::string san;
  for (const std::string& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) AddExt(x.get(), ca_.get(), NID_subject_alt_name, san);
  AddExt(x.get(), ca_.get(), NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
  X509_sign(x.get(), key_.get(), EVP_sha256());
  out->chain.push_back(std::move(x));
  return out;
}

std::string SeenRequest::Header(std::string_view name) const { return FindHeader(headers, name); }

HttpResponse JSONReply(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.status_text = StatusText(status);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

// The socket listens from construction on, so the port is known, and clients can already connect,
// before Start runs the accept loop.
Listener::Listener() { listen_fd_ = Listen(&port_); }

Listener::~Listener() { Stop(); }

void Listener::Start(std::function<void(int fd)> serve) {
  accept_ = std::thread([this, serve = std::move(serve)] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Tested after accept4 returns, because Stop wakes this call by shutting the listening
      // socket down. A connection that slips in at that moment is closed unserved.
      if (stop_.load()) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      accepted_++;
      // The descriptor and its thread are recorded under one lock. The Listener keeps ownership of
      // `fd`: `serve` may use or duplicate it but must not close it.
      MutexLock lock(&mu_);
      fds_.push_back(fd);
      threads_.emplace_back([serve, fd] { serve(fd); });
    }
  });
}

// The order matters. Once the accept thread is joined, no new connection can be added; then the
// open sockets are shut down to wake blocked serving threads, and these are joined. A second call
// returns at once.
void Listener::Stop() {
  if (stop_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_.joinable()) accept_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    MutexLock lock(&mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without holding `mu_`. The descriptors are closed only afterwards, since a number freed
  // earlier could be reused while a thread still works with it.
  for (std::thread& t : threads) t.join();
  MutexLock lock(&mu_);
  for (int fd : fds_) ::close(fd);
}

FakeServer::FakeServer(std::shared_ptr<const ClientCertificate> cert, Handler handler)
    : cert_(std::move(cert)), handler_(std::move(handler)) {
  // Started in the constructor body, when the members that Serve reads are already initialized.
  listener_.Start([this](int fd) { Serve(fd); });
}

FakeServer::~FakeServer() { listener_.Stop(); }

void FakeServer::set_handler(Handler h) {
  MutexLock lock(&mu_);
  handler_ = std::move(h);
}

std::vector<SeenRequest> FakeServer::requests() const {
  MutexLock lock(&mu_);
  return seen_;
}

std::string FakeServer::last_client_subject() const {
  MutexLock lock(&mu_);
  return client_subject_;
}

void FakeServer::Serve(int fd) {
  // The Conn closes its own duplicate while the Listener closes the original. Shutdown acts on the
  // socket behind both, so Stop still interrupts reads made through the duplicate.
  std::unique_ptr<Conn> conn(new TCPConn(::dup(fd)));
  if (cert_) {
    std::string subject;
    std::unique_ptr<Conn> tls = AcceptTLS(std::move(conn), *cert_, request_client_cert_.load(), &subject);
    if (!tls) return;
    // Counts completed handshakes; a failed one has already returned.
    handshakes_++;
    if (!subject.empty()) {
      MutexLock lock(&mu_);
      client_subject_ = subject;
    }
    conn = std::move(tls);
  }
  // Declared outside the loop, because reading one request may already pull in the start of the
  // next.
  std::string buf;
  for (;;) {
    std::string head;
    if (!ReadHead(conn.get(), &buf, &head)) break;
    SeenRequest req;
    std::string line;
    req.headers = ParseHeaders(head, &line);
    // The target lies between the first and last space: in "GET /v1/x HTTP/1.1" these are at 3 and
    // 9, so 5 characters are taken from position 4.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t len = std::strtoul(FindHeader(req.headers, "Content-Length").c_str(), nullptr, 10);
    if (!ReadBody(conn.get(), &buf, len, &req.body)) break;
    Handler h;
    {
      MutexLock lock(&mu_);
      // Recorded before the handler runs, so a client that has its response will also find the
      // request in requests(). The handler is copied and then called without the lock, which lets
      // it call requests() or set_handler() itself.
      seen_.push_back(req);
      h = handler_;
    }
    HttpResponse resp = h ? h(req) : JSONReply(404, "{}");
    // The status text includes the code, as in "200 OK", so it can directly follow the version.
    std::string out = "HTTP/1.1 " + (resp.status_text.empty() ? StatusText(resp.status) : resp.status_text) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n" + resp.body;
    if (conn->Write(out)) break;
  }
  conn->Close();
}

EngineServer::EngineServer(std::shared_ptr<const ClientCertificate> cert, Handler handler)
    : handler_(std::move(handler)) {
  std::vector<http::X509Ptr> chain;
  for (const X509Ptr& x : cert->chain) chain.push_back(http::RefX509(x.get()));
  // The EvpPkeyPtr below takes over a reference to a key that `cert` also owns; the extra
  // reference keeps it from being freed twice.
  EVP_PKEY_up_ref(cert->key.get());
  http::ServerTlsConfig tls;
  tls.certificate = http::Certificate::FromParts(std::move(chain), EvpPkeyPtr(cert->key.get()));
  Result<std::shared_ptr<http::ServerTlsContext>> ctx = http::ServerTlsContext::New(std::move(tls));
  // A failed setup step just returns and leaves no serving thread; the destructor therefore tests
  // both the server and the thread.
  if (!ctx.ok()) return;
  http::ServerConfig cfg;
  cfg.tls = *ctx;
  cfg.io_threads = 1;
  cfg.handler = [this](http::Request& req, http::ResponseWriter& w) {
    Seen s;
    s.request.method = req.method();
    s.request.target = req.target();
    for (const http::HeaderField& f : req.header().fields()) s.request.headers.emplace_back(f.name, f.value);
    Result<std::string> body = req.ReadAll();
    // When the body can't be read, the request is still recorded, with an empty body.
    if (body.ok()) s.request.body = *body;
    s.proto_major = req.proto_major();
    s.remote = req.remote_address();
    {
      MutexLock lock(&mu_);
      seen_.push_back(s);
    }
    HttpResponse resp = handler_(s.request);
    for (const auto& [k, v] : resp.headers) w.header().Set(k, v);
    w.WriteHeader(resp.status);
    (void)w.Write(resp.body);
  };
  Result<std::unique_ptr<http::Server>> srv = http::Server::New(std::move(cfg));
  if (!srv.ok()) return;
  server_ = std::move(srv).value();
  if (server_->Listen("127.0.0.1:0")) return;
  std::string addr = server_->address();
  port_ = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  serve_ = std::thread([this] { (void)server_->Serve(); });
}

EngineServer::~EngineServer() {
  // Close comes before the join, because the thread is still inside Serve().
  if (server_) (void)server_->Close();
  if (serve_.joinable()) serve_.join();
}

std::vector<EngineServer::Seen> EngineServer::requests() const {
  MutexLock lock(&mu_);
  return seen_;
}

// Lets the kernel pick a free port and closes the socket at once, which leaves a port number with
// no listener behind it.
int ClosedPort() {
  int port = 0;
  int fd = Listen(&port);
  ::close(fd);
  return port;
}

// Doesn't start the listener: its threads call Handle, which the derived classes implement. Each
// derived constructor calls Start once its members exist, and its destructor calls Stop while they
// still do.
FakeProxy::FakeProxy() = default;

FakeProxy::~FakeProxy() = default;

void FakeProxy::Start(std::shared_ptr<const ClientCertificate> tls_cert) {
  // Set before the listener starts, so the connection threads can read it without a lock.
  tls_cert_ = std::move(tls_cert);
  listener_.Start([this](int fd) {
    std::unique_ptr<Conn> conn(new TCPConn(::dup(fd)));
    if (tls_cert_) {
      std::unique_ptr<Conn> tls = AcceptTLS(std::move(conn), *tls_cert_, false);
      if (!tls) return;
      conn = std::move(tls);
    }
    Handle(fd, conn.get());
    conn->Close();
  });
}

void FakeProxy::Stop() { listener_.Stop(); }

// `name` must equal the target the client asks for, port included; `real` is the address dialed
// instead. Targets that were not registered are refused.
void FakeProxy::Resolve(const std::string& name, const std::string& real) {
  MutexLock lock(&mu_);
  names_[name] = real;
}

std::vector<std::string> FakeProxy::targets() const {
  MutexLock lock(&mu_);
  return targets_;
}

std::vector<std::string> FakeProxy::auth_headers() const {
  MutexLock lock(&mu_);
  return auth_;
}

// Records the target even when the tunnel then fails. Blocks until the tunnel has ended, so the
// lock is held just for the lookup and not while dialing or copying.
bool FakeProxy::Tunnel(Conn* client, const std::string& target, const std::function<void(bool ok)>& reply) {
  std::string real;
  {
    MutexLock lock(&mu_);
    targets_.push_back(target);
    auto it = names_.find(target);
    if (it != names_.end()) real = it->second;
  }
  if (real.empty()) {
    reply(false);
    return false;
  }
  Result<std::unique_ptr<Conn>> up = DialTCP(Context::Background(), real);
  if (!up.ok()) {
    reply(false);
    return false;
  }
  // The proxy's answer has to go out before Pipe starts, or bytes from upstream could reach the
  // client ahead of it.
  reply(true);
  Pipe(client, up->get());
  return true;
}

FakeConnectProxy::FakeConnectProxy(std::shared_ptr<const ClientCertificate> tls_cert, std::string status,
                                   std::string extra)
    : status_(std::move(status)), extra_(std::move(extra)) {
  Start(std::move(tls_cert));
}

FakeConnectProxy::~FakeConnectProxy() { Stop(); }

void FakeConnectProxy::Handle(int, Conn* conn) {
  std::string buf, head, line;
  if (!ReadHead(conn, &buf, &head)) return;
  HeaderList h = ParseHeaders(head, &line);
  {
    MutexLock lock(&mu_);
    // A request without the header adds an empty string, so a test can tell that no credentials
    // were sent.
    auth_.push_back(FindHeader(h, "Proxy-Authorization"));
  }
  if (line.rfind("CONNECT ", 0) != 0) return;
  // "CONNECT " is 8 characters long. In "CONNECT kms.test:443 HTTP/1.1" the last space is at 20,
  // so 12 characters are taken: "kms.test:443".
  std::string target = line.substr(8, line.rfind(' ') - 8);
  // A configured status other than 200 refuses the request without dialing. Tunnel isn't reached
  // in this case, so the target is recorded here.
  if (status_.rfind("200", 0) != 0) {
    {
      MutexLock lock(&mu_);
      targets_.push_back(target);
    }
    (void)conn->Write("HTTP/1.1 " + status_ + "\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // On success `extra_` goes out in the same write as the head, so a client may receive tunnel
  // bytes together with the proxy's response.
  Tunnel(conn, target, [&](bool ok) {
    (void)conn->Write(ok ? "HTTP/1.1 " + status_ + "\r\n\r\n" + extra_ : std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n"));
  });
}

// `method` selects the handshake: negative never answers the greeting, 0 needs no login, 2 asks
// for user and password, and other values are announced before the connection is closed. A nonzero
// `reply` refuses each request with that code.
FakeSocksProxy::FakeSocksProxy(int method, std::string user, std::string password, uint8_t reply)
    : method_(method), user_(std::move(user)), password_(std::move(password)), reply_(reply) {
  Start();
}

FakeSocksProxy::~FakeSocksProxy() { Stop(); }

void FakeSocksProxy::Handle(int, Conn* conn) {
  uint8_t head[2];
  if (ReadFull(conn, head)) return;
  // The second greeting byte counts the offered methods. They are read to keep the stream aligned,
  // but the answer depends on `method_` alone.
  std::vector<uint8_t> methods(head[1]);
  if (ReadFull(conn, methods)) return;
  if (method_ < 0) {
    uint8_t b;
    (void)ReadFull(conn, std::span<uint8_t>(&b, 1));  // silent until the client gives up
    return;
  }
  uint8_t choice[2] = {5, static_cast<uint8_t>(method_)};
  if (conn->Write(choice)) return;
  if (method_ == 2) {
    uint8_t v[2];
    if (ReadFull(conn, v)) return;
    std::string user(v[1], '\0');
    if (ReadFull(conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(user.data()), user.size()))) return;
    uint8_t plen;
    if (ReadFull(conn, std::span<uint8_t>(&plen, 1))) return;
    std::string pass(plen, '\0');
    if (plen > 0 && ReadFull(conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(pass.data()), pass.size()))) return;
    {
      MutexLock lock(&mu_);
      // Stored before the check, so rejected credentials show up in auth_headers() too.
      auth_.push_back(user + ":" + pass);
    }
    // In the login reply 0 means success; any other status ends the connection.
    uint8_t status[2] = {1, static_cast<uint8_t>(user == user_ && pass == password_ ? 0 : 1)};
    if (conn->Write(status) || status[1] != 0) return;
  } else if (method_ != 0) {
    return;
  }
  uint8_t req[4];
  if (ReadFull(conn, req)) return;
  std::string host;
  // The fourth request byte is the address type: 1 is IPv4 and 4 is IPv6. Other values are read as
  // a host name with a length byte in front.
  if (req[3] == 1) {
    uint8_t a[4];
    if (ReadFull(conn, a)) return;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, text, sizeof(text));
    host = text;
  } else if (req[3] == 4) {
    uint8_t a[16];
    if (ReadFull(conn, a)) return;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, text, sizeof(text));
    host = text;
  } else {
    uint8_t n;
    if (ReadFull(conn, std::span<uint8_t>(&n, 1))) return;
    host.resize(n);
    if (ReadFull(conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(host.data()), n))) return;
  }
  uint8_t p[2];
  if (ReadFull(conn, p)) return;
  // The port arrives high byte first: 1 and 187 give 256 + 187 = 443.
  std::string target = JoinHostPort(host, std::to_string(p[0] << 8 | p[1]));
  auto send_reply = [&](uint8_t code) {
    uint8_t r[10] = {5, code, 0, 1, 127, 0, 0, 1, 0, 0};
    (void)conn->Write(r);
  };
  if (reply_ != 0) {
    {
      MutexLock lock(&mu_);
      targets_.push_back(target);
    }
    send_reply(reply_);
    return;
  }
  // Code 4 is SOCKS5's "host unreachable"; it covers both an unregistered name and a failed dial.
  Tunnel(conn, target, [&](bool ok) { send_reply(ok ? 0 : 4); });
}

// A dialer that is passed in takes precedence; `proxy` matters only when one has to be made here.
TestHttpClient::TestHttpClient(const TLSConfig* tls, ProxySelector proxy, std::shared_ptr<dialer> d)
    : dialer_(std::move(d)) {
  if (tls != nullptr) tls_ = *tls;
  if (!dialer_) dialer_ = std::make_shared<dialer>(tls, std::move(proxy));
}

TestHttpClient::~TestHttpClient() { CloseIdleConnections(); }

void TestHttpClient::CloseIdleConnections() {
  MutexLock lock(&mu_);
  for (auto& [k, c] : idle_) c->Close();
  idle_.clear();
}

// Takes an idle connection out of the map while using it, so concurrent calls never share one; a
// second call to the same endpoint dials its own. After a failed write or read the connection is
// closed and not put back.
Result<HttpResponse> TestHttpClient::Do(const Context& ctx, const HttpRequest& req) {
  const std::string key = req.url.scheme + "://" + hostPort(req.url);
  std::unique_ptr<Conn> conn;
  {
    MutexLock lock(&mu_);
    auto it = idle_.find(key);
    if (it != idle_.end()) {
      conn = std::move(it->second);
      idle_.erase(it);
    }
  }
  if (!conn) {
    std::string host, port;
    QUARN_RETURN_IF_ERROR(SplitHostPort(hostPort(req.url), &host, &port));
    const auto port_number = static_cast<uint16_t>(std::stoi(port));
    if (req.url.scheme == "https") {
      QUARN_ASSIGN_OR_RETURN(conn, dialer_->DialTLS(ctx, host, port_number));
    } else {
      QUARN_ASSIGN_OR_RETURN(conn, dialer_->DialStream(ctx, host, port_number));
    }
  }
  Conn::Clock::time_point deadline = Conn::Clock::now() + std::chrono::seconds(60);
  // The earlier limit wins: a context that ends in 5 seconds replaces the default of 60.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  conn->SetDeadline(deadline);
  std::string out = req.method + " " + req.url.RequestURI() + " HTTP/1.1\r\nHost: " + req.url.host + "\r\n";
  out += "User-Agent: " + std::string(kUserAgent) + "\r\n";
  for (const auto& [k, v] : req.headers) out += k + ": " + v + "\r\n";
  // A POST states its length even when the body is empty, so the server knows that nothing
  // follows.
  if (req.has_body || req.method == "POST") out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "\r\n" + req.body;
  if (Error e = conn->Write(out)) {
    conn->Close();
    return e;
  }
  std::string buf, head, line;
  if (!ReadHead(conn.get(), &buf, &head)) {
    conn->Close();
    return Error::New("read response: unexpected EOF");
  }
  HttpResponse resp;
  resp.headers = ParseHeaders(head, &line);
  resp.status_text = line.substr(line.find(' ') + 1);
  // "HTTP/1.1 404 Not Found" leaves "404 Not Found" as status text, and atoi stops at the space,
  // giving 404.
  resp.status = std::atoi(resp.status_text.c_str());
  size_t len = std::strtoul(FindHeader(resp.headers, "Content-Length").c_str(), nullptr, 10);
  if (!ReadBody(conn.get(), &buf, len, &resp.body)) {
    conn->Close();
    return Error::New("read response body: unexpected EOF");
  }
  // The limit belonged to this request; left in place, it could expire while the connection sits
  // idle and fail the next one.
  conn->SetDeadline(Conn::Clock::time_point());
  MutexLock lock(&mu_);
  // Keeps one idle connection per endpoint; a later one replaces the one stored before.
  idle_[key] = std::move(conn);
  return resp;
}

std::unique_ptr<HttpClient> TestClientFactory::NewClient(const TLSConfig* tls, ProxySelector proxy,
                                                         const URL& endpoint) {
  auto d = std::make_shared<dialer>(tls, std::move(proxy));
  d->set_scheme(endpoint.scheme);
  // The proxy selector already went into the dialer, so the client gets none.
  return std::make_unique<TestHttpClient>(tls, nullptr, std::move(d));
}

std::unique_ptr<HttpClient> TestClientFactory::NewDialerClient(const TLSConfig* tls, std::shared_ptr<dialer> d) {
  return std::make_unique<TestHttpClient>(tls, nullptr, std::move(d));
}

ScopedTestClients::ScopedTestClients() { SetClientFactory(std::make_shared<TestClientFactory>()); }
// Clears the factory instead of restoring an earlier one, so these scopes must not be nested.
ScopedTestClients::~ScopedTestClients() { SetClientFactory(nullptr); }

}  // namespace quarn::hsm::testing
