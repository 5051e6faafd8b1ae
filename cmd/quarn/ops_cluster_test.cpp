// pprof, backup, restore and logs on a three-node loopback cluster: every
// node shares one software HSM key and one home, whose self-signed
// certificate each node presents and the tool trusts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "cmd/quarn/run_test_util.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class OpsClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new Cluster; }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(cluster_->up) << cluster_->why; }

  struct Cluster {
    TempDir home, data;
    std::string hsm_key, api_key, why;
    std::vector<std::string> hosts;
    std::vector<std::unique_ptr<Child>> servers;
    bool up = false;

    Cluster() {
      hsm_key = RunQuarn({"--soft-hsm"}).out;
      nlohmann::json id = nlohmann::json::parse(RunQuarn({"identity", "--json", hsm_key}).out, nullptr, false);
      if (!id.is_object() || !id.contains("key")) {
        why = "no administrator key";
        return;
      }
      api_key = id["key"].get<std::string>();
      WriteFile(data.Path("config.yml"), "version: v1\nheartbeat: 100ms\n");
      ::chmod(data.Path("config.yml").c_str(), 0600);
      for (int i = 0; i < 3; ++i) {
        const std::string host = "127.0.0.1:" + std::to_string(FreePort());
        hosts.push_back(host);
        // One after the other: the first makes the shared certificate.
        servers.push_back(std::make_unique<Child>(
            std::vector<std::string>{"server", "--config", data.Path("config.yml"), "--address", host, "--host",
                                     host, data.Path("node" + std::to_string(i))},
            RunOptions{.env = {{"HOME", home.path()}, {"ZORVA_KMS_HSM_KEY", hsm_key}}}));
        if (!servers.back()->WaitFor("=> Server is up and running...")) {
          why = host + " did not start";
          return;
        }
      }
      for (int i = 1; i < 3; ++i) {
        RunResult r = RunQuarn({"add", hosts[i]}, Env(hosts[0]));
        if (r.status != 0) {
          why = "add " + hosts[i] + ": " + r.err;
          return;
        }
      }
      up = true;
    }
    ~Cluster() {
      for (auto& s : servers) s->Signal(SIGINT);
      for (auto& s : servers) s->Wait();
    }
    RunOptions Env(const std::string& servers_env) const {
      return {.env = {{"HOME", home.path()}, {"ZORVA_KMS_SERVER", servers_env}, {"ZORVA_KMS_API_KEY", api_key}}};
    }
    RunOptions EnvAll() const { return Env(hosts[0] + "," + hosts[1] + "," + hosts[2]); }
  };
  static inline Cluster* cluster_ = nullptr;
};

TEST_F(OpsClusterTest, PprofOnEveryNode) {
  const RunOptions env = cluster_->EnvAll();
  ASSERT_EQ(RunQuarn({"pprof"}, env).status, 0);
  // Hosts given in reverse order are reported in ascending order.
  RunResult stat = RunQuarn({"pprof", "--stat", cluster_->hosts[2], cluster_->hosts[1], cluster_->hosts[0]}, env);
  ASSERT_EQ(stat.status, 0) << stat.err;
  std::vector<std::string> sorted = cluster_->hosts;
  std::sort(sorted.begin(), sorted.end());
  size_t pos = 0;
  for (const std::string& h : sorted) {
    size_t at = stat.out.find(" " + h + "\n", pos);
    ASSERT_NE(at, std::string::npos) << stat.out;
    pos = at;
  }
  TempDir dir;
  RunResult stop = RunQuarn({"pprof", "-o", dir.Path("p")}, env);
  ASSERT_EQ(stop.status, 0) << stop.err;
  for (const std::string& h : cluster_->hosts) {
    struct stat st;
    EXPECT_EQ(::stat((dir.Path("p") + "/" + h + "/cpu.pprof").c_str(), &st), 0) << h;
  }
}

TEST_F(OpsClusterTest, BackupAndRefusedRestore) {
  TempDir dir;
  RunResult b = RunQuarn({"backup", dir.Path("b.db")}, cluster_->EnvAll());
  ASSERT_EQ(b.status, 0) << b.err;
  // A node with peers refuses the state to restore; the command says so.
  RunResult r = RunQuarn({"restore", cluster_->hosts[1], dir.Path("b.db")}, cluster_->EnvAll());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: failed to restore database backup: "));
}

TEST_F(OpsClusterTest, LogsOfOneNode) {
  RunResult r = RunQuarn({"logs", "-q", "--short", "--since", "today", "-n", "1", cluster_->hosts[2]},
                         cluster_->EnvAll());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" WARN  "));
}

TEST_F(OpsClusterTest, KeygenDecryptAcrossNodes) {
  const RunOptions env = cluster_->Env(cluster_->hosts[0]);
  ASSERT_EQ(RunQuarn({"add-enclave", "ops"}, env).status, 0);
  ASSERT_EQ(RunQuarn({"add-key", "-e", "ops", "k"}, env).status, 0);
  RunResult gen = RunQuarn({"keygen", "--json", "-e", "ops", "k"}, env);
  ASSERT_EQ(gen.status, 0) << gen.err;
  nlohmann::json j = nlohmann::json::parse(gen.out);
  const std::string data = "v" + std::to_string(j["version"].get<int>()) + ":" + j["ciphertext"].get<std::string>();
  // Another node decrypts what the first made.
  RunResult dec = RunQuarn({"decrypt", "-e", "ops", "k", data}, cluster_->Env(cluster_->hosts[2]));
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, j["plaintext"].get<std::string>());
}

}  // namespace
}  // namespace quarn::cli::testing
