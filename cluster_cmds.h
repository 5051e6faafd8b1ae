// The CLUSTER commands: the status of every node, adding and removing
// nodes, repairing the membership of a node that lost its leader, and
// sealing the root key with one more sealing backend or dropping one.
//
// They run on a ClusterEnv: the node's cluster state and what the server
// adds to it (its own status record, its configured sealing backends, its
// signal queue). The server's handlers of kms_handler.h call these with its
// own environment. Every write goes through Apply of the cluster state; the
// status fan-outs call the other members in parallel and wait for all.
#ifndef QUARN_CLUSTER_CMDS_H_
#define QUARN_CLUSTER_CMDS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "kms/protobuf/response.pb.h"
#include "kms/request.h"
#include "kms_handler.h"

namespace quarn::cluster {
class State;
}  // namespace quarn::cluster

namespace quarn::hsm {
class HSM;
}  // namespace quarn::hsm

namespace quarn {

// Server events that the membership commands raise.
inline constexpr uint32_t kSignalNodeAdded = 3;
inline constexpr uint32_t kSignalNodeRemoved = 4;

class ClusterEnv {
 public:
  virtual ~ClusterEnv() = default;
  virtual cluster::State& State() = 0;
  // This node's status record; takes the state's read lock itself.
  virtual Result<zorva::kms::ServerStatusResponse> Status() = 0;
  // The configured sealing backends, in configured order.
  virtual std::vector<std::shared_ptr<hsm::HSM>> HSMs() = 0;
  // Offers a server event without waiting; dropped when one is pending.
  virtual void Signal(uint32_t signal) = 0;
};

Error clusterStatus(ClusterEnv& env, const CommandCall& call, std::vector<uint8_t>* reply);
Error addClusterNode(ClusterEnv& env, const CommandCall& call,
                     const kms::AddClusterNodeRequest& req);
Error removeClusterNode(ClusterEnv& env, const CommandCall& call,
                        const kms::RemoveClusterNodeRequest& req);
Error editCluster(ClusterEnv& env, const CommandCall& call, const kms::EditClusterRequest& req);
Error addHSM(ClusterEnv& env, const CommandCall& call, const kms::AddHSMRequest& req);
// Refuses to drop the only configured backend, and refuses when the entry
// is the last non-empty one of any member: the members' sealed entries can
// differ, and a replicated removal that one member refuses would leave the
// commit on some nodes only.
Error removeHSM(ClusterEnv& env, const CommandCall& call, const kms::RemoveHSMRequest& req);

}  // namespace quarn

#endif  // QUARN_CLUSTER_CMDS_H_
