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

TEST(CliTest, ToolWithoutCommand) {
  CliResult r = RunCli({});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Usage:\n    quarn [options] <command>\n"));
  EXPECT_THAT(r.err, HasSubstr("    server "));

  CliResult unknown = RunCli({"no-such-command"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("'no-such-command' is not a sub-command"));
}

TEST(CliTest, EnvironmentOfAClient) {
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
TEST(CliTest, SingleServer) {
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

}  // namespace
}  // namespace quarn::e2e
