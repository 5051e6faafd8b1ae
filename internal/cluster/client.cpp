/*
 * Turns each node-to-node call into one HTTPS request and maps the outcome back to an Error.
 * NewClient builds the TLS and timeout settings once and wraps the engine's client in a
 * NodeClient. Each call goes through prepare, which sets the URL and headers, and send, which
 * performs it and records the metrics. A transport failure comes back as it is, while a reply
 * other than 200 is read as the peer's API error.
 */
#include "internal/cluster/client.h"

#include <array>
#include <chrono>

#include "internal/api/response.h"
#include "internal/base/format.h"
#include "internal/crypto/random.h"
#include "internal/http/client.h"
#include "internal/http/proxy.h"
#include "internal/metrics/metrics.h"
#include "mtls/certificate.h"

namespace quarn::cluster {
namespace {

namespace rpc = zorvasrv::kms::rpc;

constexpr Duration kClientTimeout = Duration::Seconds(60);
constexpr std::string_view kOctetStream = "application/octet-stream";

class NodeClient final : public Client {
 public:
  NodeClient(std::unique_ptr<http::Client> http, std::unique_ptr<metrics::Dialer> dialer, metrics::Metrics* m,
             Duration election_timeout)
      : dialer_(std::move(dialer)), http_(std::move(http)), metrics_(m), election_timeout_(election_timeout) {}
  ~NodeClient() override { http_.reset(); }

  Error Forward(const Context& ctx, const Addr& addr, const rpc::ForwardRequest& req) override {
    return call(ctx, addr, kPathForward, req);
  }
  Error Replicate(const Context& ctx, const Addr& addr, const rpc::ReplicateRequest& req) override {
    return call(ctx, addr, kPathReplicate, req);
  }
  Error RequestVote(const Context& ctx, const Addr& addr, const rpc::VoteRequest& req) override {
    // The deadline is the earlier of the caller's and the election time-out. The result is stored
    // before cancel runs, so releasing the context cannot change the error that is returned.
    auto [vctx, cancel] = Context::WithTimeout(ctx, election_timeout_);
    Error err = call(vctx, addr, kPathVote, req);
    cancel();
    return err;
  }
  Error Restart(const Context& ctx, const Addr& addr) override {
    http::ClientRequest r;
    r.method = "POST";
    QUARN_RETURN_IF_ERROR(prepare(addr, kPathRestart, &r));
    r.content_length = 0;
    QUARN_ASSIGN_OR_RETURN(auto resp, send(ctx, kPathRestart, std::move(r)));
    return replyError(*resp);
  }
  Result<zorva::kms::ServerStatusResponse> Status(const Context& ctx, const Addr& addr) override {
    http::ClientRequest r;
    r.method = "GET";
    QUARN_RETURN_IF_ERROR(prepare(addr, kPathStatus, &r));
    r.content_length = 0;
    QUARN_ASSIGN_OR_RETURN(auto resp, send(ctx, kPathStatus, std::move(r)));
    if (resp->status() != 200) return api::ReadError(*resp);
    // Unlike the other calls, a successful status has a body that matters; it is read up to
    // kMaxStatusReply.
    zorva::kms::ServerStatusResponse status;
    QUARN_RETURN_IF_ERROR(api::ReadMessage(*resp, &status, kMaxStatusReply));
    return status;
  }
  Error WriteDB(const Context& ctx, const Addr& addr, Reader body, uint64_t size) override {
    http::ClientRequest r;
    r.method = "PUT";
    QUARN_RETURN_IF_ERROR(prepare(addr, kPathDB, &r));
    // The length is announced up front and the body is pulled from the reader in pieces, so a
    // database need not fit in memory. The reader returns 0 at its end, and whatever it reads from
    // must stay alive until the call returns.
    r.content_length = static_cast<int64_t>(size);
    r.body_source = [body = std::move(body)](char* buf, size_t n) -> Result<size_t> {
      return body(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
    };
    QUARN_ASSIGN_OR_RETURN(auto resp, send(ctx, kPathDB, std::move(r)));
    return replyError(*resp);
  }

 private:
  Error prepare(const Addr& addr, std::string_view path, http::ClientRequest* r) {
    QUARN_ASSIGN_OR_RETURN(r->url, addr.URL({path}));
    r->header.Set("Content-Type", kOctetStream);
    r->header.Set("Accept", kOctetStream);
    return Error();
  }

  Error call(const Context& ctx, const Addr& addr, std::string_view path, const google::protobuf::Message& msg) {
    http::ClientRequest r;
    r.method = "POST";
    QUARN_RETURN_IF_ERROR(prepare(addr, path, &r));
    if (!msg.SerializeToString(&r.body)) return Errorf("cluster: failed to encode %s", msg.GetTypeName());
    // Taken from the encoded body before the request is moved into send.
    r.content_length = static_cast<int64_t>(r.body.size());
    QUARN_ASSIGN_OR_RETURN(auto resp, send(ctx, path, std::move(r)));
    return replyError(*resp);
  }

  // A peer's refusal becomes an API error with the peer's status and
  // message; the body of a success is never read.
  static Error replyError(http::ClientResponse& resp) {
    if (resp.status() == 200) return Error();
    return api::ReadError(resp);
  }

  // Performs the request and, with metrics, records its outcome without altering the result.
  Result<std::unique_ptr<http::ClientResponse>> send(const Context& ctx, std::string_view path,
                                                     http::ClientRequest r) {
    // Copied now because r is moved into Do and must not be read afterwards.
    const int64_t request_length = r.content_length;
    const auto start = std::chrono::steady_clock::now();
    auto resp = http_->Do(ctx, std::move(r));
    if (metrics_ == nullptr) return resp;

    metrics::Metrics& m = *metrics_;
    if (resp.ok()) {
      // Any reply counts under its status, even a 404 or 409; the label "error" is for calls that
      // got no response at all.
      m.RPCReqTotal->With({"send", path, std::to_string((*resp)->status())})->Add(1);
      // A negative length means that the reply did not announce one, so no size is recorded.
      if (int64_t n = (*resp)->content_length(); n >= 0) {
        m.RPCRespSizes->With({"send", path})->Observe(static_cast<double>(n));
        m.RPCReqBytes->With({"recv", path})->Add(static_cast<double>(n));
      }
    } else {
      m.RPCReqTotal->With({"send", path, "error"})->Add(1);
    }
    // Whole milliseconds are turned into seconds: 1234.9 ms is cut to 1234 and observed as 1.234.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    m.RPCReqDuration->With({"send", path})->Observe(static_cast<double>(elapsed.count()) / 1000.0);
    if (request_length >= 0) {
      m.RPCReqBytes->With({"send", path})->Add(static_cast<double>(request_length));
      m.RPCReqSizes->With({"send", path})->Observe(static_cast<double>(request_length));
    }
    // A cancelled context is counted as cancelled. Any other finished context, or a deadline error
    // from the engine while the context is still live, counts as a time-out.
    if (ctx.Done() && Is(ctx.Err(), kErrCanceled)) {
      m.RPCReqCanceled->With({"send", path})->Add(1);
    } else if (ctx.Done() || (!resp.ok() && Is(resp.error(), kErrDeadlineExceeded))) {
      m.RPCReqTimeout->With({"send", path})->Add(1);
    }
    return resp;
  }

  // The dialer outlives the client whose connections it counts.
  std::unique_ptr<metrics::Dialer> dialer_;
  std::unique_ptr<http::Client> http_;
  // Not owned, and null when nothing is recorded; it must outlive the client.
  metrics::Metrics* metrics_;
  Duration election_timeout_;
};

}  // namespace

// Each call draws a fresh random serial number, so two certificates of one key differ although
// their identity is the same. An empty key is refused here, which also covers an empty PrivateKey
// in NewClient.
Result<std::shared_ptr<const http::Certificate>> generateCertificate(const mtls::PrivateKey& key) {
  if (key.empty()) return Error::New("cluster: no internode key");
  mtls::CertificateTemplate tmpl;
  std::array<uint8_t, 16> serial;
  QUARN_RETURN_IF_ERROR(crypto::RandomBytes(serial));
  tmpl.serial_number.assign(serial.begin(), serial.end());
  tmpl.subject = {{"CN", key.identity().String()}};
  tmpl.not_before = Time::Now();
  // 43800 hours are 1825 days of 24 hours.
  tmpl.not_after = tmpl.not_before.Add(Duration::Hours(43800));
  tmpl.key_usage = mtls::kKeyUsageDigitalSignature;
  tmpl.ext_key_usage = {mtls::ExtKeyUsage::kClientAuth, mtls::ExtKeyUsage::kServerAuth};
  tmpl.basic_constraints_valid = true;
  tmpl.is_ca = false;
  QUARN_ASSIGN_OR_RETURN(auto cert, mtls::CreateSelfSignedCertificate(tmpl, key.evp(), key.evp()));
  std::vector<http::X509Ptr> chain;
  chain.emplace_back(cert.release());
  // EvpPkeyPtr releases a reference when it is destroyed, while the PrivateKey keeps its own.
  // Without the extra reference the key would be freed twice.
  EVP_PKEY_up_ref(key.evp());
  return http::Certificate::FromParts(std::move(chain), EvpPkeyPtr(key.evp()));
}

Result<std::map<std::string, std::shared_ptr<const http::Certificate>>> Certificates(
    const std::vector<mtls::PrivateKey>& keys) {
  std::map<std::string, std::shared_ptr<const http::Certificate>> out;
  // The first failure gives up the whole map. A key listed twice ends up as one entry, with the
  // later certificate.
  for (const auto& k : keys) {
    QUARN_ASSIGN_OR_RETURN(auto cert, generateCertificate(k));
    out[k.identity().String()] = std::move(cert);
  }
  return out;
}

// Checks the settings before building anything. The configuration is taken by value, so its test
// dialer can be moved out.
Result<std::shared_ptr<Client>> NewClient(NodeClientConfig config) {
  if (config.ElectionTimeout <= Duration()) {
    return Error::New("cluster: election timeout must be positive");
  }
  // An empty set would mean "no check": a node accepts only the cluster's keys.
  if (config.Peers.empty()) return Error::New("cluster: no peer identities to accept");
  QUARN_ASSIGN_OR_RETURN(auto cert, generateCertificate(config.PrivateKey));
  auto peers = std::make_shared<const http::IdentitySet>(config.Peers);

  http::ClientConfig cfg;
  cfg.tls.min_version = http::TlsVersion::kTLS13;
  cfg.tls.alpn = {"h2", "http/1.1"};
  cfg.tls.session_cache_size = 100;
  // The name sent is the text of this node's own key identity, the same text Certificates uses as
  // its map key. Whether the peer is accepted is decided by its key, through verify_peer.
  cfg.tls.server_name = config.PrivateKey.identity().String();
  cfg.tls.certificate = std::move(cert);
  cfg.tls.verify_peer = http::PinnedIdentities(peers);
  cfg.http2 = true;
  cfg.connect_timeout = Duration::Seconds(15);
  cfg.keep_alive = Duration::Seconds(10);
  cfg.idle_conn_timeout = Duration::Seconds(90);
  cfg.max_idle_per_host = 8;
  cfg.max_idle_total = 128;
  cfg.timeout = kClientTimeout;
  // Dead connections are to be noticed on the scale of an election: a time-out of 1 s gives 1 s of
  // read idling, 1 s for a ping and 2 s for a write.
  cfg.read_idle_timeout = config.ElectionTimeout;
  cfg.ping_timeout = config.ElectionTimeout;
  cfg.write_timeout = config.ElectionTimeout * 2;
  cfg.proxy = http::ProxyFromEnvironment();
  // Connections are counted by the metrics' dialer. The engine applies no
  // proxy to connections it does not dial itself, so with metrics the
  // node-to-node calls go direct.
  std::unique_ptr<metrics::Dialer> dialer;
  // The test dialer wins over the metrics' one, in which case dialer stays null and connections
  // are not counted. Otherwise the dialer is handed to NodeClient, which keeps it alive for the
  // engine's use of cfg.dial.
  if (config.DialForTesting) {
    cfg.dial = std::move(config.DialForTesting);
  } else if (config.Metrics) {
    dialer = std::make_unique<metrics::Dialer>(*config.Metrics);
    dialer->connect_timeout = cfg.connect_timeout;
    dialer->keep_alive = cfg.keep_alive;
    cfg.dial = dialer->Func();
  }
  QUARN_ASSIGN_OR_RETURN(auto client, http::Client::New(std::move(cfg)));
  return std::shared_ptr<Client>(std::make_shared<NodeClient>(std::move(client), std::move(dialer), config.Metrics,
                                                              config.ElectionTimeout));
}

}  // namespace quarn::cluster
