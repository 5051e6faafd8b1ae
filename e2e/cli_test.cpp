// The command-line tool against a real server: the software HSM key and
// the administrator's API key that the tool derives from it, the
// environment it shows, a server started, stopped and started again on its
// data, and the API keys it accepts and refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "kms/error.h"

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(E2ECliTest, ToolWithoutCommand) {
  CliResult r = RunCli({});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Usage:\n    quarn [options] <command>\n"));
  EXPECT_THAT(r.err, HasSubstr("    server "));

  CliResult unknown = RunCli({"no-such-command"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("'no-such-command' is not a sub-command"));
}

TEST(E2ECliTest, EnvironmentOfAClient) {
  TempDir home;
  ClusterKeys keys = ClusterKeys::New(home.path());
  const std::map<std::string, std::string> env = {{"ZORVA_KMS_SERVER", "127.0.0.1:1"},
                                                  {"ZORVA_KMS_API_KEY", keys.admin_api_key},
                                                  {"ZORVA_KMS_HSM_KEY", keys.hsm_key}};
  CliResult plain = RunCli({"env", "--json"}, env);
  ASSERT_EQ(plain.status, 0) << plain.err;
  nlohmann::json j = nlohmann::json::parse(plain.out);
  EXPECT_EQ(j["ZORVA_KMS_SERVER"], "127.0.0.1:1");
  EXPECT_EQ(j["ZORVA_KMS_API_KEY"], keys.admin_api_key);

  // Shared, neither key is shown.
  CliResult shared = RunCli({"env", "--json", "--share"}, env);
  ASSERT_EQ(shared.status, 0) << shared.err;
  j = nlohmann::json::parse(shared.out);
  EXPECT_EQ(j["ZORVA_KMS_SERVER"], "127.0.0.1:1");
  EXPECT_EQ(j["ZORVA_KMS_API_KEY"], "***");
  EXPECT_EQ(j["ZORVA_KMS_HSM_KEY"], "***");
  EXPECT_THAT(shared.out, Not(HasSubstr(keys.admin_api_key)));
  EXPECT_THAT(shared.out, Not(HasSubstr(keys.hsm_key)));
}

// One node: the administrator that the tool derives from the HSM key is
// the server's; a key the tool generates is a stranger; data outlives a
// stop by SIGINT and by SIGTERM.
TEST(E2ECliTest, SingleServer) {
  TempDir root;
  ClusterKeys keys = ClusterKeys::New(root.path());
  ASSERT_FALSE(keys.admin_identity.empty());
  // The derivation is stable: the same HSM key gives the same administrator.
  CliResult again = RunCli({"identity", "--json", keys.hsm_key});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(nlohmann::json::parse(again.out)["key"], keys.admin_api_key);

  ServerProcess node(keys, root.Path("node"));
  ASSERT_TRUE(node.Start()) << node.log();
  EXPECT_THAT(node.run_log(), HasSubstr("\nAdmin          " + keys.admin_identity + "\n"));
  EXPECT_THAT(node.run_log(), HasSubstr("\nEndpoint       https://" + node.host() + "\n"));
  EXPECT_TRUE(node.WaitReady(/*write=*/true, Duration::Seconds(10)));

  const Context ctx = Context::Background();
  auto admin = NewClient(keys, {node.host()});
  ASSERT_FALSE(admin->CreateEnclave(ctx, kms::CreateEnclaveRequest{"cli"}));
  ASSERT_FALSE(admin->CreateKey(ctx, "cli", kms::CreateKeyRequest{"k"}));
  auto dek = admin->GenerateKey(ctx, "cli", {kms::GenerateKeyRequest{"k"}});
  ASSERT_TRUE(dek.ok()) << Describe(dek.error());

  CliResult fresh = RunCli({"identity", "--json"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const std::string stranger_text = nlohmann::json::parse(fresh.out)["key"];
  auto stranger_key = mtls::ParsePrivateKey(stranger_text);
  ASSERT_TRUE(stranger_key.ok());
  auto stranger = NewClient(keys, {node.host()}, *stranger_key);
  EXPECT_TRUE(kms::IsAPIError(stranger->KeyStatus(ctx, "cli", {kms::KeyStatusRequest{"k", 0}}).error(),
                              kms::kErrAccessDenied));
  EXPECT_TRUE(kms::IsAPIError(stranger->CreateKey(ctx, "cli", kms::CreateKeyRequest{"x"}), kms::kErrAccessDenied));

  for (int sig : {SIGINT, SIGTERM}) {
    int status = node.Stop(sig);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << sig << ": " << status;
    EXPECT_THAT(node.run_log(), HasSubstr("=> Stopping server... Goodbye."));
    EXPECT_EQ(CheckDatabase(node.db_path()), "");
    ASSERT_TRUE(node.Start()) << node.run_log();
    auto client = NewClient(keys, {node.host()});
    auto plain = client->Decrypt(ctx, "cli", {kms::DecryptRequest{"k", (*dek)[0].version, (*dek)[0].ciphertext, ""}});
    ASSERT_TRUE(plain.ok()) << Describe(plain.error());
    EXPECT_TRUE(std::equal((*plain)[0].plaintext.span().begin(), (*plain)[0].plaintext.span().end(),
                           (*dek)[0].plaintext.span().begin(), (*dek)[0].plaintext.span().end()));
  }
}

// The administration commands of the tool on a three-node cluster, each
// sent to a different node, so that followers forward the writes, and a
// backup; then the
// leader is killed: reads through the tool go on, writes fail with the
// cluster's refusal, and work again once it is back.
TEST(E2ECliTest, CommandsOnACluster) {
  TestCluster cluster(3);
  ASSERT_TRUE(cluster.Form());
  auto env_of = [&](int node) {
    return std::map<std::string, std::string>{{"HOME", cluster.keys().home},
                                              {"ZORVA_KMS_SERVER", cluster.node(node).host()},
                                              {"ZORVA_KMS_API_KEY", cluster.keys().admin_api_key}};
  };
  auto run = [&](int node, const std::vector<std::string>& args) { return RunCli(args, env_of(node)); };

  TempDir files;
  WriteFile(files.Path("policy.json"), R"({"allow": {"KEY:ENCRYPT": "app-*"}})");
  CliResult fresh = RunCli({"identity", "--json"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const std::string user = nlohmann::json::parse(fresh.out)["identity"];

  struct Step {
    int node;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  } steps[] = {
      {1, {"add-enclave", "t"}, 0, ""},
      {2, {"add-enclave", "t"}, 1, "enclave already exists"},
      {2, {"add-key", "-e", "t", "app-1"}, 0, ""},
      {0, {"add-key", "-e", "t", "app-1"}, 1, "key already exists"},
      {1, {"add-policy", "-e", "t", "reader", files.Path("policy.json")}, 0, ""},
      {2, {"add-identity", "-e", "t", user}, 0, ""},
      {0, {"rm-identity", "-e", "t", user}, 0, ""},
      {1, {"rm-policy", "-e", "t", "reader"}, 0, ""},
  };
  for (const Step& step : steps) {
    CliResult r = run(step.node, step.args);
    EXPECT_EQ(r.status, step.status) << step.args[0] << " through node " << step.node << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(step.err)) << step.args[0];
  }

  // A data key made on one node decrypts on each of the others.
  CliResult gen = run(0, {"keygen", "-e", "t", "app-1"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  const std::string plain_prefix = "Plaintext    ", cipher_prefix = "Ciphertext   ";
  ASSERT_THAT(gen.out, ::testing::StartsWith(plain_prefix));
  const size_t nl = gen.out.find('\n');
  const std::string plaintext = gen.out.substr(plain_prefix.size(), nl - plain_prefix.size());
  std::string data = gen.out.substr(nl + 1 + cipher_prefix.size());
  if (!data.empty() && data.back() == '\n') data.pop_back();
  for (int node : {1, 2}) {
    CliResult dec = run(node, {"decrypt", "-e", "t", "app-1", data});
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, plaintext) << "node " << node;
  }

  // A backup taken through a follower is a whole database.
  CliResult backup = run(2, {"backup", "--compress", "off", files.Path("backup.db")});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(CheckDatabase(files.Path("backup.db")), "");

  // Without the leader: reads answer, writes are refused by the cluster.
  const int leader = cluster.Leader();
  ASSERT_GE(leader, 0);
  const int follower = (leader + 1) % 3;
  cluster.node(leader).Kill();
  CliResult refused;
  ASSERT_TRUE(Eventually(
      [&] {
        refused = run(follower, {"add-key", "-e", "t", "app-2"});
        return refused.status == 1 && refused.err.find("cluster leader is unknown") != std::string::npos;
      },
      Duration::Seconds(10)))
      << refused.status << " " << refused.err;
  EXPECT_EQ(refused.err, "Error: \"" + cluster.node(follower).host() + "\": cluster leader is unknown\n");
  CliResult read = run(follower, {"decrypt", "-e", "t", "app-1", data});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, plaintext);

  ASSERT_TRUE(cluster.node(leader).Start()) << cluster.node(leader).run_log();
  ASSERT_GE(cluster.WaitLeader(), 0);
  CliResult added = run(follower, {"add-key", "-e", "t", "app-2"});
  EXPECT_EQ(added.status, 0) << added.err;
  CliResult rm = run(leader, {"rm-key", "-e", "t", "--all", "app-1"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  CliResult gone = run(follower, {"keygen", "-e", "t", "app-1"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, HasSubstr("key does not exist"));
  CliResult rm_enclave = run(follower, {"rm-enclave", "t"});
  EXPECT_EQ(rm_enclave.status, 0) << rm_enclave.err;
}

}  // namespace
}  // namespace quarn::e2e
