/*
 * Builds a client from its configuration and carries requests to the servers. NewClient checks
 * that the credentials fit together, makes or adopts a transport and normalizes the endpoints; the
 * client uses that transport directly and beneath its load balancer. A command batch passes from
 * Send through Resolve, which fixes the URL and the route, to Exchange, which turns transport
 * failures and statuses other than 200 into errors naming the host.
 */
#include "kms/client.h"

#include <thread>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/secret.h"
#include "kms/error.h"
#include "kms/internal/https/url.h"
#include "mtls/certificate.h"

namespace quarn::kms {

namespace {

// The client certificate of an API key, in the engine's form.
Result<std::shared_ptr<const http::Certificate>> KeyCertificate(const mtls::PrivateKey& key) {
  QUARN_ASSIGN_OR_RETURN(mtls::TLSCertificate cert, mtls::GenerateCertificate(key));
  std::vector<http::X509Ptr> chain;
  for (const auto& x : cert.chain()) chain.push_back(http::RefX509(x.get()));
  EVP_PKEY* pkey = cert.private_key();
  // The EvpPkeyPtr below releases one reference and `cert` releases its own on return, so the key
  // needs a second one.
  EVP_PKEY_up_ref(pkey);
  return http::Certificate::FromParts(std::move(chain), EvpPkeyPtr(pkey));
}

// The result is a view into the argument's text and must not outlive it. Text of white space alone
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Wipes a request body copy on every way out: bodies carry ciphertexts,
// imported keys and data keys.
struct Wiped {
  std::string* s;
  ~Wiped() { SecureWipe(s->data(), s->size()); }
};

}  // namespace

std::string EndpointHost(std::string_view endpoint) {
  std::string_view s = TrimSpace(endpoint);
  if (s.starts_with("http://")) s.remove_prefix(7);
  if (s.starts_with("https://")) s.remove_prefix(8);
  return std::string(s);
}

Result<std::unique_ptr<Client>> NewClient(ClientConfig config) {
  // TLS settings that hold just trust roots do not count as a credential; they need an API key
  // beside them.
  const bool has_cert = config.tls && (config.tls->certificate || config.tls->get_client_certificate);
  if (config.transport && (config.api_key || config.tls)) {
    return Error::New("kms: invalid config: cannot use custom Transport with APIKey or TLS config");
  }
  if (!config.api_key && !config.transport && !has_cert) {
    return Error::New("kms: invalid config: no API key, TLS client certificate or custom Transport provided");
  }
  if (config.api_key && config.tls && config.tls->certificate) {
    return Error::New("kms: invalid config: 'APIKey' and 'TLS.Certificates' are present");
  }
  if (config.api_key && config.tls && config.tls->get_client_certificate) {
    return Error::New("kms: invalid config: 'APIKey' and 'TLS.GetClientCertificate' are present");
  }

  std::shared_ptr<https::Transport> transport = config.transport;
  if (!transport) {
    https::TransportConfig tc;
    tc.tls = config.tls ? *config.tls : http::ClientTlsConfig();
    if (config.api_key) {
      QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const http::Certificate> cert, KeyCertificate(*config.api_key));
      // The certificate is made once and the callback shares ownership of it, so it outlives this
      // function.
      tc.tls.get_client_certificate = [cert] { return cert; };
    }
    QUARN_ASSIGN_OR_RETURN(transport, https::NewTransport(std::move(tc)));
  }

  std::vector<std::string> hosts;
  hosts.reserve(config.endpoints.size());
  for (const std::string& e : config.endpoints) hosts.push_back(EndpointHost(e));
  if (config.endpoints.empty()) hosts.emplace_back(kDefaultEndpoint);
  // The constructor is private, which rules out std::make_unique; this function reaches it as a
  // friend.
  return std::unique_ptr<Client>(new Client(std::move(transport), std::move(hosts)));
}

Client::Client(std::shared_ptr<https::Transport> direct, std::vector<std::string> hosts)
    : direct_(std::move(direct)) {
  https::LoadBalancer::Options opts;
  // The probe runs on the balancer's task, which the destructor ends
  // before anything of this client goes away.
  opts.probe = [this](const Context& ctx, const std::string& host) {
    return Live(ctx, LiveRequest{{host}});
  };
  // Uses the member direct_, since the parameter was moved from in the initializer list.
  lb_ = std::make_unique<https::LoadBalancer>(direct_, std::move(hosts), std::move(opts));
}

Client::~Client() { lb_->Stop(); }

std::vector<std::string> Client::Hosts() const { return lb_->Hosts(); }

Result<Client::Target> Client::Resolve(std::string_view host, std::initializer_list<std::string_view> elems) const {
  Target t;
  if (!host.empty()) {
    t.host = std::string(host);
    Result<std::string> url = https::HostURL(host, elems);
    if (!url.ok()) return WrapHost(t.host, url.error());
    t.url = std::move(*url);
    return t;
  }
  Error err = lb_->URL(elems, &t.url, &t.host);
  if (err) return WrapHost(t.host, err);
  t.balanced = true;
  return t;
}

Result<Response> Client::Exchange(const Context& ctx, Target target, http::ClientRequest req) {
  // Set up before the first return, so a failed send wipes the body too. It points at a parameter,
  // which outlives this local.
  Wiped wiped{&req.body};
  req.url = std::move(target.url);
  Result<std::unique_ptr<http::ClientResponse>> resp =
      target.balanced ? lb_->Send(ctx, req) : direct_->RoundTrip(ctx, req);
  if (target.balanced) {
    // Name the host that was tried last; failover may have moved on.
    target.host = "https://" + std::string(https::URLHost(req.url));
  }
  if (!resp.ok()) return WrapHost(target.host, resp.error());
  auto reply = std::make_unique<http::KmsReply>(std::move(*resp));
  if (reply->StatusCode() != 200) {
    // The server's message is in the body, so it has to be read before the body is closed.
    APIError api = ReadError(*reply);
    (void)reply->Body().Close();
    return WrapHost(target.host, api.ToError());
  }
  return Response{std::move(reply), std::move(target.host)};
}

Result<Response> Client::Send(const Context& ctx, const RawRequest& raw) {
  QUARN_ASSIGN_OR_RETURN(Target target, Resolve(raw.host, {"/v1/kms/", raw.enclave}));
  http::ClientRequest req;
  req.method = "POST";
  req.header.Set("Accept", "application/*");
  req.header.Set("Content-Type", "application/octet-stream");
  // Copies the batch, because raw.body is a view of the caller's memory. Exchange wipes this copy;
  // the caller's buffer is left as it was.
  req.body.assign(reinterpret_cast<const char*>(raw.body.data()), raw.body.size());
  return Exchange(ctx, std::move(target), std::move(req));
}

Error Client::ForEachHost(const std::vector<std::string>& hosts,
                          const std::function<Error(const std::string& host)>& call) {
  if (hosts.empty()) return Error();
  if (hosts.size() == 1) return call(hosts[0]);
  // One slot per host lets the tasks write without a lock and keeps the errors in host order. If
  // host 3 fails before host 1 does, the error of host 1 still comes first.
  std::vector<Error> results(hosts.size());
  std::vector<std::thread> tasks;
  tasks.reserve(hosts.size());
  for (size_t i = 0; i < hosts.size(); i++) {
    tasks.emplace_back([&, i] { results[i] = call(hosts[i]); });
  }
  // The tasks hold references to locals and parameters of this call, so all of them must end
  // before it returns.
  for (auto& t : tasks) t.join();
  return Error::Join(std::move(results));
}

}  // namespace quarn::kms
