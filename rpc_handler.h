// rpcHandler answers the node-to-node calls of the other nodes of the
// cluster: forwarded writes, votes, replications and heartbeats, status and
// restart requests. Only a caller whose certificate key is one of the
// cluster's internode keys is served; anyone else, the administrator
// included, gets 403. Each operation is a route handler of the server's
// route table, which sets the methods, time-outs and body limits.
#ifndef QUARN_RPC_HANDLER_H_
#define QUARN_RPC_HANDLER_H_

#include <functional>

#include "cluster_cmds.h"
#include "internal/api/request.h"
#include "mtls/identity.h"

namespace quarn {

class rpcHandler {
 public:
  // `is_peer` answers whether an identity belongs to one of the internode
  // keys that this server derived.
  rpcHandler(ClusterEnv& env, std::function<bool(const mtls::Identity&)> is_peer)
      : env_(env), is_peer_(std::move(is_peer)) {}

  // POST "/v1/rpc/forward": a write that a follower forwards to the leader.
  void Forward(api::Request& req) const;
  // POST "/v1/rpc/vote": a candidate's vote request.
  void Vote(api::Request& req) const;
  // POST "/v1/rpc/replicate": the leader's replication or heartbeat.
  void Replicate(api::Request& req) const;
  // GET "/v1/rpc/status": this node's status record.
  void Status(api::Request& req) const;
  // POST "/v1/rpc/restart": not supported on this platform.
  void Restart(api::Request& req) const;

 private:
  // Answers 403 and false for a caller that is no peer.
  bool checkPeer(api::Request& req) const;
  // Reads the request message; on failure answers and returns false.
  bool readMessage(api::Request& req, google::protobuf::Message* msg, bool log_api_error) const;

  ClusterEnv& env_;
  std::function<bool(const mtls::Identity&)> is_peer_;
};

}  // namespace quarn

#endif  // QUARN_RPC_HANDLER_H_
