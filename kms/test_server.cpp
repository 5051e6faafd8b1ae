/*
 * Serves a small in-memory imitation of the KMS API, so that client tests talk to a real TLS
 * listener. Serve records each request, offers it to the hook, refuses callers without an identity
 * and then picks the route; command batches go on to ServeKMS, which works through the frames and
 * sends one combined reply. The test thread and the server's handler share the enclaves, keys,
 * database bytes and request log, all guarded by mu_. The listener's thread runs from Start to
 * Stop, and the port chosen by the first Start is kept for later ones.
 */
#include "kms/test_server.h"

#include <zlib.h>

#include <cstdlib>
#include <utility>

#include "internal/crypto/random.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"
#include "kms/protobuf/response.pb.h"
#include "kms/request.h"
#include "kms/response.h"
#include "internal/log/log_record.h"

namespace quarn::kms::testing {

namespace {

// A view and not a copy, so the string must outlive the span and stay unchanged while it is in
// use.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The headers are set before WriteHeader, which sends the status they belong to. An empty body
// gets a Content-Length of 0.
void WriteBinary(http::ResponseWriter& w, const std::string& body, const std::string& type) {
  w.header().Set("Content-Type", type);
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace

void WriteError(http::ResponseWriter& w, int status, const std::string& message) {
  zorva::kms::ErrResponse msg;
  msg.set_message(message);
  std::string body = msg.SerializeAsString();
  w.header().Set("Content-Type", "application/octet-stream");
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Window bits of 31 are 15 plus 16, which selects the gzip wrapper. The output buffer below is
  // sized from deflateBound, so one deflate call with Z_FINISH can take in all of the input, and
  // total_out then gives the real length.
  deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

namespace {

// Each server its own subject: the trust store finds a self-signed root by
// its name, so two roots of one name would shadow each other.
std::string NextName() {
  // Atomic, so servers created on different threads still get different names. The first one is
  // quarn-test-server-1.
  static std::atomic<int> n{0};
  return "quarn-test-server-" + std::to_string(++n);
}

}  // namespace

// The certificate is made once and kept over Stop and Start, so a client that trusts it can
// reconnect. The enclave named default is added before the listener opens, so the first request
// already finds it.
TestServer::TestServer() : cert_(http::testing::MakeCert("EC", NextName())) {
  {
    MutexLock lock(&mu_);
    enclaves_.insert("default");
  }
  Start();
}

TestServer::~TestServer() { Stop(); }

// Must be called on a stopped server, because assigning to a thread that is still joinable ends
// the process. Setup failures abort, as neither this method nor the constructor returns an error.
void TestServer::Start() {
  http::ServerTlsConfig tls;
  tls.certificate = cert_.cert;
  auto ctx = http::ServerTlsContext::New(tls);
  if (!ctx.ok()) std::abort();
  http::ServerConfig cfg;
  cfg.tls = *ctx;
  cfg.handler = [this](http::Request& req, http::ResponseWriter& w) { Serve(req, w); };
  cfg.io_threads = 2;
  cfg.error_log = [](std::string_view) {};
  auto srv = http::Server::New(std::move(cfg));
  if (!srv.ok()) std::abort();
  srv_ = std::move(*srv);
  // port_ is 0 on the first call, which lets the system pick a free port. Later calls ask for the
  // port stored below. Listen returns an Error, which is true when it failed.
  if (srv_->Listen("127.0.0.1:" + std::to_string(port_))) std::abort();
  std::string addr = srv_->address();
  // Takes the digits after the last colon, so an address ending in :43121 gives 43121.
  port_ = static_cast<uint16_t>(std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
  // The thread holds a plain pointer to the server, so srv_ must not be reset before the thread
  // has been joined.
  thread_ = std::thread([s = srv_.get()] { (void)s->Serve(); });
}

// Can be called again after it has run, which the destructor relies on when a test has already
// stopped the server. The order matters: Close makes the thread's Serve call return, join waits
// for that, and only then is the server destroyed.
void TestServer::Stop() {
  if (!srv_) return;
  (void)srv_->Close();
  thread_.join();
  srv_.reset();
}

void TestServer::SetHook(Hook hook) {
  MutexLock lock(&mu_);
  hook_ = std::move(hook);
}

void TestServer::SetPageSize(size_t n) {
  MutexLock lock(&mu_);
  page_size_ = n;
}

void TestServer::AddEnclave(const std::string& name) {
  MutexLock lock(&mu_);
  enclaves_.insert(name);
}

void TestServer::AddKeyVersion(const std::string& enclave, const std::string& name) {
  MutexLock lock(&mu_);
  AddVersionLocked(enclave, name);
}

// Versions count up from 1, and the newest becomes the latest: a ring holding 1 and 2 gets version
// 3. Both the enclave and the key are created when missing. The older versions stay, so data
// encrypted under them can still be decrypted.
void TestServer::AddVersionLocked(const std::string& enclave, const std::string& name) {
  enclaves_.insert(enclave);
  Ring& ring = keys_[enclave][name];
  Version v;
  v.key = *key::GenerateSecretKey(key::SecretKeyType::kAES256);
  v.mac = *key::GenerateHMACKey(key::Hash::kSHA256);
  ring.latest = ring.versions.empty() ? 1 : ring.versions.rbegin()->first + 1;
  ring.versions[ring.latest] = std::move(v);
}

// Looks up with find so that a miss adds no entry. The pointer leads into keys_ and may be used
// only while mu_ is held.
TestServer::Ring* TestServer::FindRing(const std::string& enclave, const std::string& name) {
  auto e = keys_.find(enclave);
  if (e == keys_.end()) return nullptr;
  auto k = e->second.find(name);
  return k == e->second.end() ? nullptr : &k->second;
}

void TestServer::SetDatabase(std::string bytes, bool gzip) {
  MutexLock lock(&mu_);
  db_ = std::move(bytes);
  db_gzip_ = gzip;
}

// Returns a copy taken under the lock, so a test can walk through it while further requests
// arrive.
std::vector<SeenRequest> TestServer::requests() const {
  MutexLock lock(&mu_);
  return seen_;
}

size_t TestServer::request_count() const {
  MutexLock lock(&mu_);
  return seen_.size();
}

std::vector<uint16_t> TestServer::writes() const {
  MutexLock lock(&mu_);
  return writes_;
}

std::string TestServer::uploaded() const {
  MutexLock lock(&mu_);
  return uploaded_;
}

// The request is recorded before the hook, the identity check and the routing, so requests() also
// holds those that were refused or answered by the hook. A client that has its reply can count on
// finding its request there.
void TestServer::Serve(http::Request& req, http::ResponseWriter& w) {
  SeenRequest seen;
  seen.method = req.method();
  seen.target = req.target();
  std::string accept;
  for (std::string_view v : req.header().Values("Accept")) {
    if (!accept.empty()) accept += ", ";
    accept += v;
  }
  seen.accept = accept;
  seen.content_type = std::string(req.header().Get("Content-Type"));
  seen.content_length = req.content_length();
  seen.identity = req.tls().peer_identity;
  auto body = req.ReadAll();
  // A body that could not be read counts as empty, and the request is still recorded and answered.
  std::string data = body.ok() ? *body : std::string();
  seen.body_size = data.size();
  if (req.path().starts_with("/v1/kms")) {
    std::span<const uint8_t> rest = Bytes(data);
    // A frame starts with a two-byte command and a four-byte payload length, both highest byte
    // first. The bytes 00 CF 00 00 00 05 announce command 207 with 5 bytes of payload. The command
    // is noted before the length is checked, so a frame that is cut short still appears in the
    // list.
    while (rest.size() >= cmds::kFrameHeaderSize) {
      seen.commands.push_back(static_cast<uint16_t>(rest[0] << 8 | rest[1]));
      size_t n = size_t{rest[2]} << 24 | size_t{rest[3]} << 16 | size_t{rest[4]} << 8 | rest[5];
      if (rest.size() < cmds::kFrameHeaderSize + n) break;
      rest = rest.subspan(cmds::kFrameHeaderSize + n);
    }
  }
  Hook hook;
  {
    MutexLock lock(&mu_);
    seen_.push_back(seen);
    // The hook is copied here and called after the lock is released, so it can use the server's
    // own methods, which take mu_ themselves. SetHook may replace hook_ while the copy is running.
    hook = hook_;
  }
  if (hook && hook(req, w, data)) return;
  if (seen.identity == mtls::Identity()) {
    WriteError(w, 403, "access denied: insufficient permissions");
    return;
  }

  const std::string& path = req.path();
  if (path == "/v1/kms" || path.starts_with("/v1/kms/")) {
    if (req.method() != "POST") {
      WriteError(w, 405, "method not allowed");
      return;
    }
    // The prefix including its last slash is 8 characters long, so /v1/kms/default gives default.
    // Without anything after the prefix the enclave is empty.
    std::string enclave = path.size() > 8 ? path.substr(8) : "";
    ServeKMS(req, w, enclave, data, &seen);
  } else if (path == "/v1/health/live") {
    WriteBinary(w, "", "text/plain");
  } else if (path == "/v1/debug/restart") {
    WriteBinary(w, "", "text/plain");
  } else if (path == "/v1/debug/pprof") {
    if (req.method() == "GET") {
      ProfileStatusResponse st;
      st.cpu = true;
      st.block_rate = 3;
      zorva::kms::ProfileStatusResponse msg;
      (void)st.MarshalPB(&msg);
      WriteBinary(w, msg.SerializeAsString(), "application/octet-stream");
    } else if (req.method() == "DELETE") {
      WriteBinary(w, "profile-archive", "application/octet-stream");
    } else {
      WriteBinary(w, "", "text/plain");
    }
  } else if (path == "/v1/db") {
    if (req.method() == "PUT") {
      MutexLock lock(&mu_);
      uploaded_ = data;
      w.WriteHeader(200);
      return;
    }
    std::string db;
    bool gzip = false;
    {
      MutexLock lock(&mu_);
      db = db_;
      // Compression needs both the test's setting and a request that names gzip in its Accept
      // header.
      gzip = db_gzip_ && accept.find("gzip") != std::string::npos;
    }
    if (gzip) {
      // Set before WriteBinary sends the status. Since db is replaced by its compressed form,
      // Content-Length counts the compressed bytes.
      w.header().Set("Content-Encoding", "gzip");
      db = Gzip(db);
    }
    WriteBinary(w, db, "application/octet-stream");
  } else if (path == "/v1/debug/log") {
    LogRequest lr;
    zorva::kms::LogRequest msg;
    if (!msg.ParseFromString(data) || lr.UnmarshalPB(msg)) {
      WriteError(w, 400, "invalid log request");
      return;
    }
    w.header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(200);
    // Sends three records that echo the requested level and message, numbered 0 to 2, each behind
    // a four-byte length with the highest byte first. No Content-Length is set; the end of the
    // body ends the log.
    for (int i = 0; i < 3; i++) {
      log::LogRecord rec;
      rec.level = static_cast<log::Level>(lr.level);
      rec.message = lr.message + " " + std::to_string(i);
      zorva::kms::LogRecord rm;
      (void)rec.MarshalPB(&rm);
      std::string m = rm.SerializeAsString();
      std::string frame(4, '\0');
      frame[0] = static_cast<char>(m.size() >> 24);
      frame[1] = static_cast<char>(m.size() >> 16);
      frame[2] = static_cast<char>(m.size() >> 8);
      frame[3] = static_cast<char>(m.size());
      (void)w.Write(frame + m);
    }
  } else {
    WriteError(w, 404, "not found");
  }
}

void TestServer::ServeKMS(http::Request&, http::ResponseWriter& w, const std::string& enclave,
                          const std::string& body, SeenRequest* seen) {
  // Checked over the whole batch before anything runs, so a refused batch changes nothing. A write
  // on its own passes.
  if (seen->commands.size() > 1) {
    for (uint16_t c : seen->commands) {
      if (cmds::Command{c}.IsWrite()) {
        WriteError(w, 400, "write command must be alone in its request");
        return;
      }
    }
  }
  std::vector<uint8_t> out;
  std::span<const uint8_t> rest = Bytes(body);
  // Held until the method returns, so the code below must use AddVersionLocked and FindRing and
  // not the public methods that lock mu_ again.
  MutexLock lock(&mu_);
  auto fail = [&](int status, const std::string& msg) { WriteError(w, status, msg); };
  // Each branch has to move rest past its frame or return, otherwise the loop would not end.
  // Replies gather in out and are sent after the last command, so a failure at any point sends
  // only the error.
  while (!rest.empty()) {
    cmds::Command cmd = cmds::PeekCommand(rest);
    auto decode = [&](auto* record) -> bool {
      auto r = cmds::Decode(rest, cmd, record);
      if (!r.ok()) {
        fail(400, r.error().message());
        return false;
      }
      rest = *r;
      return true;
    };
    auto ring = [&](const std::string& name) REQUIRES(mu_) { return FindRing(enclave, name); };
    // Version `v` (0: the latest) of key `name`, or null once the 404 is sent.
    auto version = [&](const std::string& name, int64_t v) REQUIRES(mu_) -> std::pair<const int64_t, Version>* {
      Ring* k = ring(name);
      if (!k) {
        fail(404, "key does not exist");
        return nullptr;
      }
      auto it = k->versions.find(v == 0 ? k->latest : v);
      if (it == k->versions.end()) {
        fail(404, "key version does not exist");
        return nullptr;
      }
      // Points at the map's own entry, giving both the version number and its keys. It stays valid
      // because mu_ is held and no version is removed.
      return &*it;
    };
    if (cmd.IsWrite() && enclaves_.count(enclave) == 0 && !cmd.IsCluster()) {
      fail(404, "enclave does not exist");
      return;
    }
    if (cmd == cmds::kKeyCreate) {
      CreateKeyRequest r;
      if (!decode(&r)) return;
      // With add_version set, an existing key gets another version, and a missing key is created
      // with version 1.
      if (ring(r.name) && !r.add_version) return fail(409, "key already exists");
      AddVersionLocked(enclave, r.name);
      writes_.push_back(cmd.code());
    } else if (cmd == cmds::kEnclaveCreate) {
      CreateEnclaveRequest r;
      if (!decode(&r)) return;
      if (!enclaves_.insert(r.name).second) return fail(409, "enclave already exists");
      writes_.push_back(cmd.code());
    } else if (cmd.IsWrite()) {
      // Accept the other writes as they are; their effect is the server's.
      rest = rest.subspan(std::min(rest.size(), cmds::kFrameHeaderSize +
                                                    (size_t{rest[2]} << 24 | size_t{rest[3]} << 16 |
                                                     size_t{rest[4]} << 8 | rest[5])));
      writes_.push_back(cmd.code());
    } else if (cmd == cmds::kKeyStatus) {
      KeyStatusRequest r;
      if (!decode(&r)) return;
      Ring* k = ring(r.name);
      if (!k) return fail(404, "key does not exist");
      KeyStatusResponse s;
      s.name = r.name;
      s.version = k->latest;
      s.type = key::SecretKeyType::kAES256;
      (void)cmds::Encode(&out, cmd, s);
    } else if (cmd == cmds::kKeyGenerate) {
      GenerateKeyRequest r;
      if (!decode(&r)) return;
      auto* it = version(r.name, r.version);
      if (!it) return;
      GenerateKeyResponse g;
      g.version = it->first;
      // A length of zero or less means the default of 32 bytes.
      g.plaintext = SecretBuffer(static_cast<size_t>(r.length > 0 ? r.length : 32));
      (void)crypto::RandomBytes(g.plaintext.span());
      auto ct = it->second.key.Encrypt(g.plaintext.span(), Bytes(r.associated_data));
      g.ciphertext.assign(ct->begin(), ct->end());
      (void)cmds::Encode(&out, cmd, g);
    } else if (cmd == cmds::kKeyDecrypt) {
      DecryptRequest r;
      if (!decode(&r)) return;
      auto* it = version(r.name, r.version);
      if (!it) return;
      auto pt = it->second.key.Decrypt(Bytes(r.ciphertext), Bytes(r.associated_data));
      if (!pt.ok()) return fail(400, "invalid ciphertext");
      DecryptResponse d;
      d.plaintext = std::move(*pt);
      (void)cmds::Encode(&out, cmd, d);
    } else if (cmd == cmds::kKeyMAC) {
      MACRequest r;
      if (!decode(&r)) return;
      auto* it = version(r.name, r.version);
      if (!it) return;
      MACResponse m;
      m.version = it->first;
      auto sum = it->second.mac.Sum(Bytes(r.message));
      m.mac.assign(sum.begin(), sum.end());
      (void)cmds::Encode(&out, cmd, m);
    } else if (cmd == cmds::kEnclaveStatus) {
      EnclaveStatusRequest r;
      if (!decode(&r)) return;
      if (!enclaves_.count(r.name)) return fail(404, "enclave does not exist");
      EnclaveStatusResponse s;
      s.name = r.name;
      (void)cmds::Encode(&out, cmd, s);
    } else if (cmd == cmds::kKeyList || cmd == cmds::kEnclaveList) {
      ListRequest r;
      if (!decode(&r)) return;
      std::vector<std::string> names;
      if (cmd == cmds::kEnclaveList) {
        names.assign(enclaves_.begin(), enclaves_.end());
      } else {
        for (const auto& [name, k] : keys_[enclave]) names.push_back(name);
      }
      size_t limit = page_size_;
      // The request can only lower the page size: with 1000 set, a limit of 10 gives 10 and a
      // limit of 5000 still gives 1000.
      if (r.limit > 0) limit = std::min(limit, static_cast<size_t>(r.limit));
      // The names come sorted from a set or map, so the page starts at the later of the prefix and
      // the continuation point. With names a, b and c and a limit of 2, the first page is a and b
      // and next is c. Asking again with c returns c, since the starting name is included, and
      // leaves next empty, which marks the last page.
      std::string start = std::max(r.prefix, r.continue_at);
      std::vector<std::string> page;
      std::string next;
      for (const std::string& n : names) {
        if (n < start || !n.starts_with(r.prefix)) continue;
        if (page.size() == limit) {
          next = n;
          break;
        }
        page.push_back(n);
      }
      if (cmd == cmds::kEnclaveList) {
        zorva::kms::ListEnclavesResponse msg;
        for (const std::string& n : page) {
          EnclaveStatusResponse s;
          s.name = n;
          (void)s.MarshalPB(msg.add_enclaves());
        }
        msg.set_continueat(next);
        (void)cmds::EncodePB(&out, cmd, &msg);
      } else {
        zorva::kms::ListKeysResponse msg;
        for (const std::string& n : page) {
          KeyStatusResponse s;
          s.name = n;
          s.version = 1;
          s.type = key::SecretKeyType::kAES256;
          (void)s.MarshalPB(msg.add_keys());
        }
        msg.set_continueat(next);
        (void)cmds::EncodePB(&out, cmd, &msg);
      }
    } else if (cmd == cmds::kClusterStatus) {
      ClusterStatusRequest r;
      if (!decode(&r)) return;
      ClusterStatusResponse s;
      ServerStatusResponse node;
      node.host = host();
      node.role = "Leader";
      s.nodes_up[0] = node;
      (void)cmds::Encode(&out, cmd, s);
    } else {
      return fail(501, "command not supported");
    }
  }
  WriteBinary(w, std::string(out.begin(), out.end()), "application/octet-stream");
}

}  // namespace quarn::kms::testing
