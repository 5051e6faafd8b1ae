// Test harness of the end-to-end tests: real `quarn server` processes on
// loopback ports, each one a child of the test that dies with it, the
// command-line tool run to completion, and API clients of one node or of
// a whole cluster. Every wait is bounded.
#ifndef QUARN_E2E_HARNESS_H_
#define QUARN_E2E_HARNESS_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/testing/scratch.h"
#include "kms/client.h"
#include "mtls/private_key.h"

namespace quarn::e2e {

// The executable under test: $QUARN_E2E_BINARY, else the one of this build.
const char* Binary();

using test_support::FreePort;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

struct CliResult {
  int status = -1;  // exit status; -1 when killed
  std::string out, err;
};

// Runs the tool with `args`; the environment is this process's without any
// ZORVA_KMS_* variable, plus `env`. Killed after `timeout`.
CliResult RunCli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                 Duration timeout = Duration::Seconds(30));

// What the nodes of one test cluster share: the software HSM key (from
// `quarn --soft-hsm`), the administrator's API key that the tool derives
// from it, and one home directory, whose self-signed certificate every node
// presents and every client trusts.
struct ClusterKeys {
  std::string hsm_key;
  std::string admin_api_key;  // "k4:..." text
  std::string admin_identity;
  std::string home;

  // Made with the tool itself; fails the calling test on an error.
  static ClusterKeys New(const std::string& home);
};

// One `quarn server` child on a loopback port of its own and a data
// directory. Its standard output and error go to a log file that stays
// across restarts. The destructor kills a server that still runs.
class ServerProcess {
 public:
  // `config` is the YAML text of the configuration file; empty: none.
  ServerProcess(const ClusterKeys& keys, const std::string& dir, std::string config = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the process (it must not be running); true once it answers the
  // readiness probe and its start-up banner is in the log, within `deadline`.
  bool Start(Duration deadline = Duration::Seconds(20));
  // Kills the process with `sig` and reaps it, SIGKILL after `deadline`.
  // Returns the wait status (0 for a clean exit after SIGINT).
  int Stop(int sig, Duration deadline = Duration::Seconds(15));
  int Kill();
  bool Running() const { return pid_ > 0; }
  // Whether the process ended on its own; it is reaped then.
  bool Exited();

  // Polls "/v1/health/ready" ("?write": with a leader) until it answers
  // 200, the process ends or `deadline` passes.
  bool WaitReady(bool write, Duration deadline);
  // One probe: the HTTP status, 0 when there was no answer.
  int Probe(const std::string& path);

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  std::string db_path() const { return dir_ + "/kms.db"; }
  std::string log() const;
  // The log since the last Start.
  std::string run_log() const;

 private:
  const ClusterKeys& keys_;
  std::string dir_, config_path_, log_path_;
  int port_ = 0;
  pid_t pid_ = -1;
  size_t log_start_ = 0;
  std::unique_ptr<http::Client> probe_;
};

// An API client of `hosts` with the administrator's key (or `key`),
// trusting the shared certificate.
std::unique_ptr<kms::Client> NewClient(const ClusterKeys& keys, const std::vector<std::string>& hosts,
                                       const std::optional<mtls::PrivateKey>& key = std::nullopt);

// The status of every reachable node, by node ID, as the cluster status
// of `client` (one node) gives it.
Result<std::map<int64_t, kms::ServerStatusResponse>> NodesUp(kms::Client& client);

// A configuration for test clusters: heartbeats every 100ms, so that an
// election follows a lost leader within a few hundred milliseconds.
inline constexpr std::string_view kFastHeartbeat = "version: v1\nheartbeat: 100ms\n";

// `n` servers on one set of keys in one temporary root. Form starts the
// first one alone and adds the others to it through the API.
class TestCluster {
 public:
  explicit TestCluster(int n, std::string_view config = kFastHeartbeat);

  // Starts every node and joins them into one cluster; false with a
  // failure of the calling test otherwise.
  bool Form();
  // Adds a node of this cluster's keys; it is not started.
  ServerProcess& NewNode();

  // The node whose server reports itself leader and is so reported by
  // every other running node; -1 when there is none right now.
  int Leader();
  // Waits until every running node answers the write probe and agrees on
  // one leader; its index, else -1.
  int WaitLeader(Duration deadline = Duration::Seconds(20));
  // The latest commit number of node `i`, by its own status; nullopt when
  // it does not answer.
  std::optional<uint64_t> Commit(int i);

  ServerProcess& node(int i) { return *nodes_[static_cast<size_t>(i)]; }
  int size() const { return static_cast<int>(nodes_.size()); }
  std::vector<std::string> hosts() const;
  // Every node's log, each under its address, for failure messages.
  std::string Logs() const;
  const ClusterKeys& keys() const { return keys_; }

 private:
  TempDir root_;
  ClusterKeys keys_;
  std::string config_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;
};

// Polls `pred` every few milliseconds until it holds or `deadline` passes.
bool Eventually(const std::function<bool()>& pred, Duration deadline);

// The "status: message" text of an API error, or the message of another
// error; "" for none.
std::string Describe(const Error& err);

// Whether `kms_db` passes the store's consistency check; the failures
// otherwise, one per line. The file must not be open in a server.
std::string CheckDatabase(const std::string& kms_db);

}  // namespace quarn::e2e

#endif  // QUARN_E2E_HARNESS_H_
