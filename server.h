// Server is one node of a cluster: the HTTPS listener with its two TLS
// configurations (the public one for clients, the internal one that a
// peer selects by sending its identity as the TLS server name), the state
// database, the cluster state with its election and heartbeat loop, and the
// route table.
//
// The caller fills the settings and calls ListenAndStart (or Start), which
// blocks while the node serves; Close, the end of Start's context, the end
// of the cluster loop or the end of serving stops it again.
//
//   Server srv;
//   srv.Addr = *cluster::ParseAddr("10.0.0.1:7373");
//   srv.Path = "/var/lib/quarn";
//   srv.HSMs = {soft_key};
//   srv.TLS = public_tls;
//   Error err = srv.ListenAndStart(ctx, "0.0.0.0:7373");
//
// Lock order: mu_, then the cluster state's lock, then the database's.
#ifndef QUARN_SERVER_H_
#define QUARN_SERVER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cluster_cmds.h"
#include "command_env.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/cluster/addr.h"
#include "internal/cluster/state.h"
#include "internal/http/server.h"
#include "internal/http/tls.h"
#include "kms/response.h"
#include "mtls/identity.h"
#include "mtls/private_key.h"
#include "ring_cache.h"

namespace quarn::hsm {
class HSM;
}  // namespace quarn::hsm

namespace quarn::db {
class DB;
}  // namespace quarn::db

namespace quarn::metrics {
class Listener;
class Metrics;
}  // namespace quarn::metrics

namespace quarn::sys {
class File;
}  // namespace quarn::sys

namespace quarn::cluster {
class Database;
class Ticker;
}  // namespace quarn::cluster

namespace quarn {

class Router;

// Events of a server that callbacks registered with Register receive.
enum Signal : uint32_t {
  SignalStarted = 0,    // the node serves
  SignalRestart = 1,    // a restart was asked for
  SignalNodeAdded = 3,  // the membership grew
  SignalNodeRemoved = 4,
};

// A snapshot of a started node, for the start banner.
struct State {
  cluster::Addr Addr;
  int64_t ID = -1;  // -1: the node is no member
  mtls::Identity Admin;
  std::optional<mtls::PrivateKey> APIKey;  // the derived administrator key
  std::shared_ptr<hsm::HSM> HSM;           // the first configured backend
  int64_t LeaderID = -1;
  std::string Role;  // "Leader" or "Follower"
  uint64_t Commit = 0;
  std::map<int64_t, cluster::Addr> Cluster;
  Duration HeartbeatInterval;
  Duration ElectionTimeout;
  std::string ClusterID;
};

class Server {
 public:
  Server();
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings, filled before Start.
  cluster::Addr Addr;  // how peers reach this node; required
  std::string Path;    // the data directory; required
  mtls::Identity Admin;  // zero: derived by the backend whose name sorts first
  std::vector<std::shared_ptr<hsm::HSM>> HSMs;  // in configured order; at least one
  // The public TLS settings: a certificate or a certificate callback
  // (consulted for every handshake, so that a reloaded certificate serves
  // new connections while live ones carry on).
  std::optional<http::ServerTlsConfig> TLS;
  Duration HeartbeatInterval;  // zero or less: 500 ms
  Duration ElectionTimeout;    // zero or less: 1.5 s
  int MinWriteQuorum = 0;
  Duration ShutdownTimeout;  // zero: 1 s; negative: no bound

  // Listens on `address` ("host:port"; port 0 picks one) and runs Start.
  Error ListenAndStart(const Context& ctx, const std::string& address);
  // Sets the node up and serves on `address` until the node is closed.
  // Returns at once when the set-up fails; otherwise when the node has
  // stopped, with Close's result (or the error that ended serving).
  Error Start(const Context& ctx, const std::string& address);
  // Stops a started node: shuts the HTTPS server down within
  // ShutdownTimeout, stops the cluster loop and closes the database. A
  // node that is not started is left alone.
  Error Close();

  // Adds a callback for `signal` (one above 4 is ignored); it runs on a
  // task of its own each time the signal is raised.
  void Register(uint32_t signal, std::function<void()> callback);
  // Offers `signal` to the callbacks without waiting: dropped when one is
  // already queued or the node is closed.
  void raise(Signal signal);

  // For a started node.
  quarn::State State();
  Result<kms::ServerStatusResponse> status();
  // The expiry of the served certificate in Unix seconds (0: not known).
  double certificateExpiry() const { return cert_expiry_.load(); }
  // The address the listener is bound to ("ip:port"), once started.
  std::string ListenAddress() const;
  bool started() const { return started_.load(); }

  // What the route handlers use of a started node.
  cluster::State& state() { return *state_; }
  CommandEnv& commandEnv();
  ClusterEnv& clusterEnv();
  mtls::Identity admin() const { return admin_; }
  const std::vector<mtls::Identity>& peers() const { return peers_; }
  bool isPeer(const mtls::Identity& id) const;
  metrics::Metrics* metrics() { return metrics_.get(); }
  RingCache& ringCache() { return ring_cache_; }
  Duration heartbeatInterval() const { return heartbeat_interval_; }
  Duration electionTimeout() const { return election_timeout_; }
  // The database options a (re)opening of this node's database uses, so
  // that the ring cache hears of every commit.
  Error openDB(const Context& ctx, std::unique_ptr<db::DB>* out);
  // The database the handlers read; valid under the state's lock.
  const db::DB* database() const { return db_.load(); }
  void setDatabase(const db::DB* d) { db_.store(d); }

  // The timers in force for the given settings: a heartbeat of zero or
  // less is 500 ms, an election time-out of zero or less 1.5 s, raised to
  // twice the heartbeat, plus a random part below half a heartbeat.
  static std::pair<Duration, Duration> configureTimeouts(Duration heartbeat, Duration election);

 private:
  class Env;
  class ClusterEnvImpl;
  struct StopEvent;

  void notifyOnSignal(const Context& ctx);
  void certificateExpiryTask(const Context& ctx);
  Error setUp(const Context& ctx, const std::string& address) REQUIRES(mu_);
  // Stops and releases whatever the last Start set up; the first error.
  Error teardown() REQUIRES(mu_);

  mutable SharedMutex mu_;
  // Apart from mu_: the signal task copies the callbacks while Close, under
  // mu_, waits for that task to end.
  Mutex callbacks_mu_;
  std::map<uint32_t, std::vector<std::function<void()>>> on_signal_ GUARDED_BY(callbacks_mu_);
  std::atomic<bool> started_{false};
  Error close_result_ GUARDED_BY(mu_);  // of the Close that stopped the last run

  // Set up by Start; kept until the next Start or the end of the Server,
  // so that a request still running after a forced shutdown finds a closed
  // database, never a freed one.
  std::shared_ptr<http::ServerTlsContext> public_tls_;
  std::shared_ptr<const http::ServerTlsContext> internal_tls_;
  std::vector<mtls::Identity> peers_;
  std::set<mtls::Identity> peer_set_;
  mtls::Identity admin_;
  std::optional<mtls::PrivateKey> private_key_;
  std::shared_ptr<metrics::Metrics> metrics_;
  Duration heartbeat_interval_, election_timeout_;
  std::unique_ptr<cluster::State> state_;
  std::shared_ptr<cluster::Database> database_;
  std::unique_ptr<Env> env_;
  std::unique_ptr<ClusterEnvImpl> cluster_env_;
  std::atomic<const db::DB*> db_{nullptr};
  RingCache ring_cache_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<metrics::Listener> conn_metrics_;  // outlives srv_
  std::unique_ptr<http::Server> srv_;
  std::unique_ptr<cluster::Ticker> heartbeat_ticker_, election_ticker_;
  std::unique_ptr<sys::File> data_dir_lock_;  // held while the node runs
  std::shared_ptr<StopEvent> stop_;
  std::thread cluster_loop_;
  std::atomic<double> cert_expiry_{0};  // Unix seconds of the certificate's end

  // The signal queue (room for one) and the background tasks.
  Mutex signal_mu_;
  CondVar signal_cv_;
  std::deque<uint32_t> signals_ GUARDED_BY(signal_mu_);
  bool signals_open_ GUARDED_BY(signal_mu_) = false;
  CancelFunc tasks_cancel_;
  std::vector<std::thread> tasks_;
};

// Prepares a data directory: creates it (mode 0755, with missing parents)
// and reads or creates its "cluster.json" for the node at host:port.
Error Init(const std::string& dir, const std::string& host, const std::string& port);

}  // namespace quarn

#endif  // QUARN_SERVER_H_
