// Client is the API client of one set of servers (one cluster): one call
// per API operation, each a command batch or a request to one of the
// servers' other routes.
//
//   ClientConfig cfg;
//   cfg.endpoints = {"10.0.0.1:7373", "10.0.0.2:7373"};
//   cfg.api_key = key;               // or tls with a client certificate
//   cfg.tls = trust;                 // roots that verify the servers
//   QUARN_ASSIGN_OR_RETURN(auto client, NewClient(std::move(cfg)));
//   auto keys = client->GenerateKey(ctx, "my-enclave", {req});
//
// Requests without a named host go through the LoadBalancer, which picks a
// server and fails over to the others; requests for one host go to that
// host alone. Every failure is a HostError that names the server; a
// rejection by the server carries its status and message inside. Calls
// addressed to several hosts run one task per host and return one joined
// error, one host error per failed host, in host order.
//
// A Client is safe for concurrent use. Its destructor ends the balancer's
// probing task and waits for it.
#ifndef QUARN_KMS_CLIENT_H_
#define QUARN_KMS_CLIENT_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/http/client.h"
#include "internal/http/kms_reply.h"
#include "internal/http/tls.h"
#include "kms/cmds/command.h"
#include "kms/http_reply.h"
#include "kms/internal/https/load_balancer.h"
#include "kms/internal/https/transport.h"
#include "kms/node.h"
#include "kms/request.h"
#include "kms/response.h"
#include "kms/stream.h"
#include "mtls/private_key.h"

namespace quarn::kms {

// The host of a client without endpoints.
inline constexpr std::string_view kDefaultEndpoint = "127.0.0.1:7373";

struct ClientConfig {
  // "host:port" texts, each optionally with a leading "http://" or
  // "https://" and white space around it; empty: kDefaultEndpoint.
  std::vector<std::string> endpoints;
  // The API key; the client presents a certificate made from it.
  std::optional<mtls::PrivateKey> api_key;
  // Trust roots, a client certificate and the other TLS settings.
  std::optional<http::ClientTlsConfig> tls;
  // A transport of the caller's, used instead of the built-in one.
  std::shared_ptr<https::Transport> transport;
};

// One command batch to send: to `host` alone, or with `host` empty to a
// server the balancer picks; to "/v1/kms/" and `enclave`, or to "/v1/kms"
// for cluster-wide commands.
struct RawRequest {
  std::string host;
  std::string enclave;
  std::span<const uint8_t> body;
};

// A reply with status 200 and the host that sent it ("https://host:port"
// when the balancer picked it, else the host as named). Destroying it
// closes the body.
struct Response {
  std::unique_ptr<http::KmsReply> reply;
  std::string host;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Posts a command batch; a status other than 200 fails with the server's
  // status and message.
  Result<Response> Send(const Context& ctx, const RawRequest& req);

  // The balancer's current host list.
  std::vector<std::string> Hosts() const;
  https::LoadBalancer& load_balancer() { return *lb_; }

  // Cluster commands.
  Result<ClusterStatusResponse> ClusterStatus(const Context& ctx, const ClusterStatusRequest& req = {});
  // Sent to req.host alone: that node edits its own membership.
  Error EditCluster(const Context& ctx, const EditClusterRequest& req);
  // On success the host joins (or leaves) this client's host list.
  Error AddNode(const Context& ctx, const AddClusterNodeRequest& req);
  Error RemoveNode(const Context& ctx, const RemoveClusterNodeRequest& req);
  Error AddHSM(const Context& ctx, const AddHSMRequest& req);
  Error RemoveHSM(const Context& ctx, const RemoveHSMRequest& req);

  // Enclave commands.
  Error CreateEnclave(const Context& ctx, const CreateEnclaveRequest& req);
  Error DeleteEnclave(const Context& ctx, const DeleteEnclaveRequest& req);
  Result<std::vector<EnclaveStatusResponse>> EnclaveStatus(const Context& ctx,
                                                           const std::vector<EnclaveStatusRequest>& reqs);

  // Key commands. The batch calls send every request in one exchange and
  // return one record per request, in request order; with no request they
  // send nothing.
  Error CreateKey(const Context& ctx, std::string_view enclave, const CreateKeyRequest& req);
  Error DeleteKey(const Context& ctx, std::string_view enclave, const DeleteKeyRequest& req);
  Error ImportKey(const Context& ctx, std::string_view enclave, const ImportKeyRequest& req);
  Result<std::vector<KeyStatusResponse>> KeyStatus(const Context& ctx, std::string_view enclave,
                                                   const std::vector<KeyStatusRequest>& reqs);
  Result<std::vector<DecryptResponse>> Decrypt(const Context& ctx, std::string_view enclave,
                                               const std::vector<DecryptRequest>& reqs);
  Result<std::vector<GenerateKeyResponse>> GenerateKey(const Context& ctx, std::string_view enclave,
                                                       const std::vector<GenerateKeyRequest>& reqs);
  Result<std::vector<MACResponse>> MAC(const Context& ctx, std::string_view enclave,
                                       const std::vector<MACRequest>& reqs);

  // Policy commands.
  Error CreatePolicy(const Context& ctx, std::string_view enclave, const CreatePolicyRequest& req);
  Error DeletePolicy(const Context& ctx, std::string_view enclave, const DeletePolicyRequest& req);
  Error AssignPolicy(const Context& ctx, std::string_view enclave, const AssignPolicyRequest& req);
  Result<std::vector<PolicyResponse>> GetPolicy(const Context& ctx, std::string_view enclave,
                                                const std::vector<PolicyRequest>& reqs);
  Result<std::vector<PolicyStatusResponse>> PolicyStatus(const Context& ctx, std::string_view enclave,
                                                         const std::vector<PolicyRequest>& reqs);

  // Identity commands.
  Error CreateIdentity(const Context& ctx, std::string_view enclave, const CreateIdentityRequest& req);
  Error DeleteIdentity(const Context& ctx, std::string_view enclave, const DeleteIdentityRequest& req);
  Result<std::vector<IdentityResponse>> GetIdentity(const Context& ctx, std::string_view enclave,
                                                    const std::vector<IdentityRequest>& reqs);

  // One page of a listing (see Iter for item-by-item reading). The
  // enclave listing ignores req.enclave.
  Result<Page<EnclaveStatusResponse>> ListEnclaves(const Context& ctx, const ListRequest& req);
  Result<Page<KeyStatusResponse>> ListKeys(const Context& ctx, const ListRequest& req);
  Result<Page<PolicyStatusResponse>> ListPolicies(const Context& ctx, const ListRequest& req);
  Result<Page<IdentityResponse>> ListIdentities(const Context& ctx, const ListRequest& req);

  // Node operations.
  // Checks "/v1/health/live" on each host (every host of the client when
  // req.hosts is empty).
  Error Live(const Context& ctx, const LiveRequest& req);
  // Restarts one server the balancer picks, or each named host.
  Error Restart(const Context& ctx, const RestartRequest& req);
  Error StartProfiling(const Context& ctx, const StartProfilingRequest& req);
  Result<ProfileStatusResponse> ProfilingStatus(const Context& ctx, const ProfilingStatusRequest& req);
  // The profile archive; the caller reads it and closes it.
  Result<std::unique_ptr<ProfileResponse>> StopProfiling(const Context& ctx, const StopProfilingRequest& req);
  // A snapshot of the database; the caller reads it and closes it.
  Result<std::unique_ptr<ReadDBResponse>> ReadDB(const Context& ctx, const ReadDBRequest& req);
  Error WriteDB(const Context& ctx, const WriteDBRequest& req);
  // The live log of a server, until it ends, the caller closes it or the
  // context ends.
  Result<std::unique_ptr<LogResponse>> Logs(const Context& ctx, const LogRequest& req);

 private:
  friend Result<std::unique_ptr<Client>> NewClient(ClientConfig config);
  Client(std::shared_ptr<https::Transport> direct, std::vector<std::string> hosts);

  // Where one request goes: its URL, the host its errors name, and whether
  // the balancer sends it.
  struct Target {
    std::string url;
    std::string host;
    bool balanced = false;
  };
  // The URL of `elems` on `host`, or on a host the balancer picks when
  // `host` is empty. Failures are HostErrors.
  Result<Target> Resolve(std::string_view host, std::initializer_list<std::string_view> elems) const;
  // Sends `req` to `target`: a reply of status 200, or a HostError (with
  // the server's status and message for any other status).
  Result<Response> Exchange(const Context& ctx, Target target, http::ClientRequest req);
  // Runs `call` for each host, one task per host when there are several,
  // and joins the failures in host order.
  Error ForEachHost(const std::vector<std::string>& hosts,
                    const std::function<Error(const std::string& host)>& call);

  template <typename Req>
  Error Write(const Context& ctx, std::string_view host, std::string_view enclave, cmds::Command cmd,
              const Req& req, bool pooled);
  template <typename Resp, typename Req>
  Result<std::vector<Resp>> Batch(const Context& ctx, std::string_view enclave, cmds::Command cmd,
                                  const std::vector<Req>& reqs, int64_t hint);
  template <typename PageMsg, typename Item>
  Result<Page<Item>> List(const Context& ctx, std::string_view enclave, cmds::Command cmd, const ListRequest& req);

  std::shared_ptr<https::Transport> direct_;
  std::unique_ptr<https::LoadBalancer> lb_;
};

// Checks the configuration and makes a client; nothing is sent.
Result<std::unique_ptr<Client>> NewClient(ClientConfig config);

// The host of an endpoint text: trimmed, without one leading "http://" and
// then one leading "https://".
std::string EndpointHost(std::string_view endpoint);

}  // namespace quarn::kms

#endif  // QUARN_KMS_CLIENT_H_
