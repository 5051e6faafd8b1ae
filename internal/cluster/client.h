// Client is how a node calls the other nodes of its cluster: votes,
// replications and heartbeats, forwarded writes, status and database copies.
// NewClient builds the one implementation, over the HTTPS engine's client
// with mutual TLS: the node presents a certificate of its internode key and
// accepts a peer only when the peer's key is one of the cluster's internode
// keys.
#ifndef QUARN_INTERNAL_CLUSTER_CLIENT_H_
#define QUARN_INTERNAL_CLUSTER_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/cluster/addr.h"
#include "internal/http/dial.h"
#include "internal/http/tls.h"
#include "internal/protobuf/rpc.pb.h"
#include "kms/protobuf/response.pb.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"

namespace quarn::metrics {
class Metrics;
}  // namespace quarn::metrics

namespace quarn::cluster {

// The body limit of the replicate and forward routes. It covers any change
// that a request within the KMS route's 1000000-byte limit can produce (an
// import of 10000 key versions commits about 1.5 MB) plus the membership;
// the leader refuses a change whose replication would not fit, before it
// commits it, so one write can never wedge the cluster.
inline constexpr int64_t kMaxReplicateBody = 8388608;
inline constexpr int64_t kMaxForwardBody = kMaxReplicateBody;
// The body limit of the vote route.
inline constexpr int64_t kMaxVoteBody = 1000;
// The most a status reply of a peer may hold.
inline constexpr int64_t kMaxStatusReply = 1048576;

// The route paths of the node-to-node calls.
inline constexpr std::string_view kPathForward = "/v1/rpc/forward";
inline constexpr std::string_view kPathReplicate = "/v1/rpc/replicate";
inline constexpr std::string_view kPathVote = "/v1/rpc/vote";
inline constexpr std::string_view kPathStatus = "/v1/rpc/status";
inline constexpr std::string_view kPathRestart = "/v1/rpc/restart";
inline constexpr std::string_view kPathDB = "/v1/db";

// A byte stream: 0 at its end.
using Reader = std::function<Result<size_t>(std::span<uint8_t>)>;

class Client {
 public:
  virtual ~Client() = default;

  virtual Error Forward(const Context& ctx, const Addr& addr, const zorvasrv::kms::rpc::ForwardRequest& req) = 0;
  virtual Error Replicate(const Context& ctx, const Addr& addr,
                          const zorvasrv::kms::rpc::ReplicateRequest& req) = 0;
  // Bounded by the election time-out as well as by `ctx`: a vote that
  // cannot be had within it is lost anyway.
  virtual Error RequestVote(const Context& ctx, const Addr& addr, const zorvasrv::kms::rpc::VoteRequest& req) = 0;
  virtual Error Restart(const Context& ctx, const Addr& addr) = 0;
  virtual Result<zorva::kms::ServerStatusResponse> Status(const Context& ctx, const Addr& addr) = 0;
  // Uploads `size` bytes of `body` as the peer's new database.
  virtual Error WriteDB(const Context& ctx, const Addr& addr, Reader body, uint64_t size) = 0;
};

struct NodeClientConfig {
  // Where connection and call metrics go; null records none.
  metrics::Metrics* Metrics = nullptr;
  // The internode key of this node's client certificate.
  mtls::PrivateKey PrivateKey;
  // The identities a peer may present: all internode keys of the server.
  std::vector<mtls::Identity> Peers;
  // The cluster's election time-out; must be positive.
  Duration ElectionTimeout;
  // Tests: supplies the connections instead of the dialer.
  http::DialFunc DialForTesting;
};

Result<std::shared_ptr<Client>> NewClient(NodeClientConfig config);

// The node certificate of an internode key: self-signed, the key's identity
// text as common name, valid for 1825 days, for client and server use.
Result<std::shared_ptr<const http::Certificate>> generateCertificate(const mtls::PrivateKey& key);
// One node certificate per key, by the text form of the key's identity.
Result<std::map<std::string, std::shared_ptr<const http::Certificate>>> Certificates(
    const std::vector<mtls::PrivateKey>& keys);

}  // namespace quarn::cluster

#endif  // QUARN_INTERNAL_CLUSTER_CLIENT_H_
