/*
 * Drives the server binary from outside: children are forked with a filtered environment, their
 * output goes to pipes or a log file, and their state is read back over HTTPS. ClusterKeys::New
 * comes first, since its home directory and HSM key go into each server's environment; TestCluster
 * calls it in its constructor and creates the servers unstarted, and Form then starts and joins
 * them. The pid_ of a ServerProcess ties its methods together: Start sets it, and Stop or Exited
 * resets it to -1 once the child is reaped.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/http/client.h"
#include "kms/error.h"
#include "tarrow/db.h"

extern char** environ;

namespace quarn::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A point on the steady clock is not moved when the wall-clock time is changed, so such a change
// cannot shorten or stretch a wait.
Clock::time_point After(Duration d) { return Clock::now() + std::chrono::nanoseconds(d.nanos()); }

// The last line of the server's start-up banner.
constexpr std::string_view kUpAndRunning = "=> Server is up and running...\n";

// The environment of a child: ours without the tool's own variables, then
// `env`.
std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    std::string_view name = kv.substr(0, kv.find('='));
    // An inherited variable that `env` also sets is dropped, not left beside the new one: with
    // HOME in `env`, the inherited HOME is skipped here and appended once below.
    if (name.starts_with("ZORVA_KMS_") || env.count(std::string(name)) > 0) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Forks and execs the tool; the child dies with the test process, so that
// no server outlives a crashed test.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd, int err_fd) {
  // Both arrays are built before the fork, because the child of a process with several threads
  // should not allocate memory. This call also initialises the static inside Binary(), which the
  // child calls again.
  std::vector<char*> argv{const_cast<char*>(Binary())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Taken before the fork for the child to compare with: had the parent died before prctl took
  // effect, no death signal would ever come, and getppid would name another process.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  // The death signal follows the thread that forked, not the whole process, so a server must be
  // started from a thread that lives at least as long.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    // dup2 leaves close-on-exec off on descriptors 0, 1 and 2, so they survive execve while the
    // caller's O_CLOEXEC originals close.
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(Binary(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

const char* Binary() {
  // Another build of the executable (a sanitizer build, a release) may be
  // put under the same tests.
  static const char* path = [] {
    // An empty variable counts as unset. The choice is made on the first call; later changes to
    // the environment have no effect.
    const char* v = std::getenv("QUARN_E2E_BINARY");
    return v != nullptr && *v != '\0' ? v : QUARN_BINARY;
  }();
  return path;
}

CliResult RunCli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 Duration timeout) {
  CliResult r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  // The parent's write ends are closed right after the fork; while one stayed open, read would
  // never report end of file and the loop would run to the deadline.
  pid_t pid = Spawn(args, ChildEnv(env), out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = After(timeout);
  bool out_open = true, err_open = true;
  // Both pipes are drained in one loop, since a child that fills the pipe nobody reads would
  // block.
  while ((out_open || err_open) && Clock::now() < deadline) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // The 100 ms limit brings the loop back to its deadline check while the child is silent.
    if (::poll(fds, 2, 100) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; i++) {
      // A pipe whose writer is gone may report POLLHUP without POLLIN; the read then returns 0,
      // which marks that stream as finished.
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  // A stream still open here means that the deadline passed. A child that dies from this signal
  // has not exited by itself, so its status becomes -1.
  if (out_open || err_open) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ClusterKeys ClusterKeys::New(const std::string& home) {
  ClusterKeys k;
  k.home = home;
  ::mkdir((home + "/.quarn").c_str(), 0700);
  CliResult hsm = RunCli({"--soft-hsm"});
  EXPECT_EQ(hsm.status, 0) << hsm.err;
  // The output is kept exactly as printed and passed on unchanged, as an argument below and as
  // ZORVA_KMS_HSM_KEY in ServerProcess::Start.
  k.hsm_key = hsm.out;
  CliResult id = RunCli({"identity", "--json", k.hsm_key});
  EXPECT_EQ(id.status, 0) << id.err;
  // parse, at and get throw on malformed text, an absent member or a wrong type. The test is then
  // marked as failed, but the keys are still returned, with the fields not yet reached left empty.
  try {
    nlohmann::json j = nlohmann::json::parse(id.out);
    k.admin_api_key = j.at("key").get<std::string>();
    k.admin_identity = j.at("identity").get<std::string>();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "quarn identity --json gave " << id.out << ": " << e.what();
  }
  return k;
}

ServerProcess::ServerProcess(const ClusterKeys& keys, const std::string& dir, std::string config)
    : keys_(keys), dir_(dir), log_path_(dir + ".log") {
  // Chosen once for the object's life, so a restarted server comes back at the address under which
  // the other members know it.
  port_ = FreePort();
  if (!config.empty()) {
    config_path_ = dir + ".yml";
    WriteFile(config_path_, config);
    ::chmod(config_path_.c_str(), 0600);
  }
  http::ClientConfig cfg;
  cfg.tls.min_version = http::TlsVersion::kTLS13;
  cfg.tls.verify_peer = [](const std::vector<X509*>&) { return Error(); };  // a probe reads no secret
  // WaitReady looks at its deadline only between probes, so these short limits bound how far a
  // server that hangs can make it overrun.
  cfg.connect_timeout = Duration::Seconds(1);
  cfg.tls_handshake_timeout = Duration::Seconds(1);
  cfg.timeout = Duration::Seconds(2);
  cfg.http2 = false;
  auto client = http::Client::New(std::move(cfg));
  // On failure probe_ stays null, Probe answers 0, and WaitReady ends in false.
  if (client.ok()) probe_ = std::move(*client);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Kill();
}

bool ServerProcess::Start(Duration deadline) {
  if (pid_ > 0) return false;
  // The log is opened for appending, so its size before the fork marks where this run begins: with
  // 500 bytes from earlier runs, run_log skips those 500.
  log_start_ = ReadFile(log_path_).size();
  std::vector<std::string> args = {"server", "--address", host(), "--host", host()};
  if (!config_path_.empty()) {
    args.push_back("--config");
    args.push_back(config_path_);
  }
  args.push_back(dir_);
  int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = Spawn(args, ChildEnv({{"HOME", keys_.home}, {"ZORVA_KMS_HSM_KEY", keys_.hsm_key}}), fd, fd);
  ::close(fd);
  // The banner loop gets only what readiness left of the deadline: after 19 of 20 seconds, about
  // one remains. When Start returns false the process may still run; pid_ then stays set, so Stop
  // or the destructor can end it.
  const auto end = After(deadline);
  if (!WaitReady(false, deadline)) return false;
  // The server may answer before its start-up banner is in the log; tests
  // read the banner once Start returns.
  while (run_log().find(kUpAndRunning) == std::string::npos) {
    if (Exited() || Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int ServerProcess::Stop(int sig, Duration deadline) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  const auto end = After(deadline);
  // WNOHANG returns 0 while the child still runs, which leaves room for the deadline check.
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (Clock::now() > end) {
      // The test fails, yet the server is still killed and reaped. The second wait may block,
      // since SIGKILL cannot be caught.
      ADD_FAILURE() << "server " << host() << " did not end on signal " << sig << "; killed";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  // This is the raw wait status, not an exit code: exit code 1 reads as 256, death by SIGKILL as
  // 9.
  return status;
}

int ServerProcess::Kill() { return Stop(SIGKILL); }

bool ServerProcess::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  // Reaping frees the process number for reuse, so pid_ is cleared at once and no later signal can
  // hit a stranger. Until this call, Running still answers true for a server that crashed.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

int ServerProcess::Probe(const std::string& path) {
  if (probe_ == nullptr) return 0;
  http::ClientRequest req;
  req.url = "https://" + host() + path;
  auto resp = probe_->Do(Context::Background(), std::move(req));
  // Refused connections and time-outs are normal while a server starts, so they become 0, which is
  // no HTTP status.
  if (!resp.ok()) return 0;
  (void)(*resp)->ReadAll(1 << 16);
  return (*resp)->status();
}

bool ServerProcess::WaitReady(bool write, Duration deadline) {
  const std::string path = write ? "/v1/health/ready?write" : "/v1/health/ready";
  const auto end = After(deadline);
  while (Clock::now() < end) {
    // A server that died at start-up ends the wait at once instead of at the deadline.
    if (Exited()) return false;
    if (Probe(path) == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string ServerProcess::log() const { return ReadFile(log_path_); }

std::string ServerProcess::run_log() const {
  std::string all = log();
  // substr throws when the start lies past the end, so a log shorter than the mark is returned
  // whole.
  return log_start_ <= all.size() ? all.substr(log_start_) : all;
}

std::unique_ptr<kms::Client> NewClient(const ClusterKeys& keys, const std::vector<std::string>& hosts,
                                       const std::optional<mtls::PrivateKey>& key) {
  kms::ClientConfig cfg;
  cfg.endpoints = hosts;
  cfg.tls = http::ClientTlsConfig{};
  cfg.tls->min_version = http::TlsVersion::kTLS13;
  // Read anew for each client, because the file exists only after the first server has started.
  cfg.tls->ca_pem = ReadFile(keys.home + "/.quarn/public.crt");
  if (key) {
    cfg.api_key = *key;
  } else {
    auto admin = mtls::ParsePrivateKey(keys.admin_api_key);
    EXPECT_TRUE(admin.ok()) << admin.error().message();
    if (admin.ok()) cfg.api_key = *std::move(admin);
  }
  auto client = kms::NewClient(std::move(cfg));
  EXPECT_TRUE(client.ok()) << client.error().message();
  return client.ok() ? std::move(*client) : nullptr;
}

Result<std::map<int64_t, kms::ServerStatusResponse>> NodesUp(kms::Client& client) {
  QUARN_ASSIGN_OR_RETURN(kms::ClusterStatusResponse st, client.ClusterStatus(Context::Background()));
  return st.nodes_up;
}

bool Eventually(const std::function<bool()>& pred, Duration deadline) {
  const auto end = After(deadline);
  // The predicate runs before the clock is checked, so it is tried at least once even with a zero
  // deadline. It may run many times, so its side effects add up.
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Describe(const Error& err) {
  if (!err) return "";
  // Tests compare this text whole: code 503 with the message "cluster leader is unknown" gives
  // "503: cluster leader is unknown".
  if (auto api = kms::AsAPIError(err)) return std::to_string(api->code) + ": " + api->message;
  return err.message();
}

std::string CheckDatabase(const std::string& kms_db) {
  tarrow::Options opts;
  opts.Timeout = Duration::Seconds(5);
  opts.ReadOnly = true;
  auto db = tarrow::DB::Open(kms_db, 0400, &opts);
  // An empty result means a sound file, so a failed open must come back as text too.
  if (!db.ok()) return "open: " + db.error().message();
  std::string out;
  {
    // The inner scope destroys the transaction handle before Close is called.
    auto tx = (*db)->Begin(false);
    if (!tx.ok()) return "begin: " + tx.error().message();
    for (const Error& e : (*tx)->Check()) out += e.message() + "\n";
    (void)(*tx)->Rollback();
  }
  if (Error err = (*db)->Close()) out += "close: " + err.message() + "\n";
  return out;
}

}  // namespace quarn::e2e

namespace quarn::e2e {

// The member order matters: root_ exists before the keys are made in it, and nodes_, declared
// last, is destroyed first, while the keys_ its servers refer to still exist.
TestCluster::TestCluster(int n, std::string_view config) : keys_(ClusterKeys::New(root_.path())), config_(config) {
  for (int i = 0; i < n; i++) NewNode();
}

ServerProcess& TestCluster::NewNode() {
  // The size is read before the push, so names match indexes: node0, node1 and so on. Servers are
  // held by pointer, so the returned reference stays valid when the vector grows.
  nodes_.push_back(std::make_unique<ServerProcess>(keys_, root_.Path("node" + std::to_string(nodes_.size())), config_));
  return *nodes_.back();
}

std::vector<std::string> TestCluster::hosts() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back(n->host());
  return out;
}

std::string TestCluster::Logs() const {
  std::string out;
  for (const auto& n : nodes_) out += "\n--- " + n->host() + " ---\n" + n->log();
  return out;
}

bool TestCluster::Form() {
  // The first start makes the shared certificate; the others find it.
  if (!node(0).Start()) {
    ADD_FAILURE() << "node 0 did not start:\n" << node(0).log();
    return false;
  }
  for (int i = 1; i < size(); i++) {
    if (!node(i).Start()) {
      ADD_FAILURE() << "node " << i << " did not start:\n" << node(i).log();
      return false;
    }
  }
  auto client = NewClient(keys_, {node(0).host()});
  for (int i = 1; i < size(); i++) {
    // Members join one at a time through node 0; the servers being added are already running.
    if (Error err = client->AddNode(Context::Background(), kms::AddClusterNodeRequest{node(i).host()})) {
      ADD_FAILURE() << "adding node " << i << ": " << Describe(err) << "\n" << node(0).log() << "\n" << node(i).log();
      return false;
    }
  }
  if (WaitLeader() < 0) {
    ADD_FAILURE() << "the cluster agreed on no leader";
    return false;
  }
  return true;
}

std::optional<uint64_t> TestCluster::Commit(int i) {
  if (!node(i).Running()) return std::nullopt;
  auto client = NewClient(keys_, {node(i).host()});
  auto up = NodesUp(*client);
  if (!up.ok()) return std::nullopt;
  for (const auto& [id, st] : *up) {
    if (st.host == node(i).host() || st.host == "https://" + node(i).host()) return st.commit;
  }
  return std::nullopt;
}

int TestCluster::Leader() {
  int leader = -1;
  // Nodes are compared by the leader's address, which each finds through its own leader_id and
  // member list. If nodes 0 and 1 name one address and node 2 another, the answer is -1, as it is
  // when a running node gives no usable view.
  std::string leader_host;
  for (int i = 0; i < size(); i++) {
    if (!node(i).Running()) continue;
    auto client = NewClient(keys_, {node(i).host()});
    auto up = NodesUp(*client);
    if (!up.ok()) return -1;
    // This node's own view: the leader's address in its membership.
    const kms::ServerStatusResponse* self = nullptr;
    for (const auto& [id, st] : *up) {
      if (st.host == node(i).host() || st.host == "https://" + node(i).host()) self = &st;
    }
    if (self == nullptr || self->leader_id < 0) return -1;
    auto addr = self->nodes.find(self->leader_id);
    if (addr == self->nodes.end()) return -1;
    if (leader_host.empty()) {
      leader_host = addr->second;
    } else if (leader_host != addr->second) {
      return -1;
    }
  }
  for (int i = 0; i < size(); i++) {
    // An address that belongs to no node here, or no running node at all, leaves -1.
    if (node(i).host() == leader_host) leader = i;
  }
  return leader;
}

int TestCluster::WaitLeader(Duration deadline) {
  int leader = -1;
  Eventually(
      [&] {
        for (int i = 0; i < size(); i++) {
          if (node(i).Running() && node(i).Probe("/v1/health/ready?write") != 200) return false;
        }
        // A result of 0 or more ends the wait, so after a time-out this still holds -1.
        leader = Leader();
        return leader >= 0;
      },
      deadline);
  return leader;
}

}  // namespace quarn::e2e
