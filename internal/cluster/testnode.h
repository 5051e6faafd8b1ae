// TestNode runs one node of a cluster inside a test process: its state
// database, its cluster state with the loop and real tickers, and an HTTPS
// server with mutual TLS that answers the node-to-node calls (votes,
// replications, forwarded writes, status and database uploads) the way a
// server does, so that several nodes on loopback form a real cluster.
//
// Each node sits behind a Relay: its address in the membership is the
// relay's, so a test can break its links, and can stop the node and start it
// again on the same directory behind the same address.
#ifndef QUARN_INTERNAL_CLUSTER_TESTNODE_H_
#define QUARN_INTERNAL_CLUSTER_TESTNODE_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hsm/soft.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/cluster/relay.h"
#include "internal/cluster/state.h"
#include "internal/http/server.h"
#include "internal/metrics/metrics.h"
#include "mtls/private_key.h"

namespace quarn::cluster::testing {

// What all nodes of one test cluster share: the sealing backend, from which
// each derives the same internode key and with which each unseals the same
// root key after a database copy.
struct SharedKeys {
  std::shared_ptr<hsm::Key> hsm;
  mtls::PrivateKey internode;
  std::vector<mtls::Identity> peers;

  static Result<SharedKeys> New();
};

struct NodeOptions {
  Duration heartbeat = Duration::Milliseconds(100);
  // The base of the election time-out; each start adds a random part below
  // half a heartbeat.
  Duration election = Duration::Milliseconds(400);
  int min_write_quorum = 0;
  // The membership to write before the node starts; empty keeps the file.
  Cluster membership;
  // Without a relay: the loopback port the node listens on and is known by.
  uint16_t port = 0;
};

// A loopback port that was free a moment ago.
uint16_t FreePort();

class TestNode {
 public:
  // Starts the node in `dir` behind `relay`, whose address is the node's;
  // without a relay the node is known by its own port.
  static Result<std::unique_ptr<TestNode>> Start(const SharedKeys& keys, const std::string& dir, Relay* relay,
                                                 NodeOptions options = {});
  ~TestNode();  // Close()
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  // Stops the loop and the server and closes the database.
  void Close();

  State& state() { return state_; }
  const Addr& addr() const { return addr_; }
  const std::string& dir() const { return dir_; }
  std::shared_ptr<Client> client() const { return client_; }
  metrics::Metrics& metrics() { return *metrics_; }
  // The loop's result once it ended on its own (the node was removed).
  bool LoopEnded() const { return loop_ended_.load(); }

  // Read accessors under the state's read lock.
  uint64_t Commit();
  int LeaderID();
  int ID();
  Cluster Membership();
  std::shared_ptr<Database> DB();

 private:
  TestNode() = default;
  void serve(http::Request& r, http::ResponseWriter& w);
  Error restore(http::Request& r);

  SharedKeys keys_;
  std::unique_ptr<metrics::Metrics> metrics_;
  std::string dir_;
  Addr addr_;
  State state_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_thread_;
  std::unique_ptr<Ticker> heartbeat_;
  std::unique_ptr<Ticker> election_;
  std::thread loop_thread_;
  std::atomic<bool> loop_ended_{false};
  CancelFunc cancel_;
  struct Routes;
  std::unique_ptr<Routes> routes_;
};

}  // namespace quarn::cluster::testing

#endif  // QUARN_INTERNAL_CLUSTER_TESTNODE_H_
