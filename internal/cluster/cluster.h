// Cluster is the membership of a cluster: node ID to address. Every node
// keeps its own copy in "cluster.json" in its data directory; a node finds
// its own ID by looking its address up with Addr::Equal, never by storing it.
#ifndef QUARN_INTERNAL_CLUSTER_CLUSTER_H_
#define QUARN_INTERNAL_CLUSTER_CLUSTER_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/map.h>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/cluster/addr.h"

namespace zorvasrv::kms {
class Cluster;
}  // namespace zorvasrv::kms

namespace quarn::cluster {

// The name of the membership file in a data directory.
inline constexpr std::string_view kClusterFile = "cluster.json";

class Cluster {
 public:
  using Map = std::map<int, Addr>;

  Cluster() = default;
  explicit Cluster(Map nodes) : nodes_(std::move(nodes)) {}

  // Adds `addr` under the smallest free ID; when a member is Equal to it,
  // gives that member's ID and false and changes nothing.
  std::pair<int, bool> Add(const Addr& addr);
  // An independent copy.
  Cluster Clone() const { return *this; }

  // The ID of the member Equal to `addr`, or -1.
  int Find(const Addr& addr) const;
  bool Contains(int id) const { return nodes_.count(id) != 0; }
  const Addr* Get(int id) const;
  void Remove(int id) { nodes_.erase(id); }
  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  const Map& nodes() const { return nodes_; }
  Map::const_iterator begin() const { return nodes_.begin(); }
  Map::const_iterator end() const { return nodes_.end(); }

  // Refuses a membership in which two IDs hold Equal addresses.
  Error MarshalPB(zorvasrv::kms::Cluster* msg) const;
  // Replaces the membership only on success.
  Error UnmarshalPB(const zorvasrv::kms::Cluster& msg);
  // The same for the map of node ID to address text that a replication
  // carries.
  Error MarshalMap(google::protobuf::Map<uint32_t, std::string>* nodes) const;
  Error UnmarshalMap(const google::protobuf::Map<uint32_t, std::string>& nodes);

  // "[addr addr ...]"
  std::string String() const;

  friend bool operator==(const Cluster& a, const Cluster& b);

 private:
  Map nodes_;
};

// Reads and strictly decodes a membership file.
Result<Cluster> ReadCluster(const std::string& path);
// Writes the membership file atomically with mode 0640.
Error WriteCluster(const std::string& path, const Cluster& c);
// The start-up check of a server: creates the file for a new node, replaces
// a single foreign entry by the own address, and refuses to start a node
// that a membership of two or more does not contain.
Result<Cluster> Init(const std::string& path, const Addr& addr);

// The membership file's JSON text: four-space indent, IDs in numeric order.
Result<std::string> EncodeClusterJSON(const Cluster& c);

}  // namespace quarn::cluster

#endif  // QUARN_INTERNAL_CLUSTER_CLUSTER_H_
