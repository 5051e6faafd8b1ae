// NewClient of the tool: servers, API key and trust from the options, the
// environment and the per-user folder, against a real server started as a
// child process. Its failures end the process, so they run as death tests.
#include "cmd/quarn/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cmd/quarn/run_test_util.h"

namespace quarn::cli::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets or unsets a variable of this process for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientTest, DefaultEndpoints) {
  {
    ScopedEnv unset("ZORVA_KMS_SERVER", nullptr);
    EXPECT_THAT(DefaultEndpoints(), ElementsAre("https://127.0.0.1:7373"));
  }
  {
    ScopedEnv two("ZORVA_KMS_SERVER", " https://10.0.0.1:7373 ,\thttp://10.0.0.2:7373 ");
    EXPECT_THAT(DefaultEndpoints(), ElementsAre("10.0.0.1:7373", "10.0.0.2:7373"));
  }
  {
    ScopedEnv comma("ZORVA_KMS_SERVER", ",");
    EXPECT_THAT(DefaultEndpoints(), ElementsAre("", ""));
  }
  ScopedEnv empty("ZORVA_KMS_SERVER", "");
  EXPECT_EXIT(DefaultEndpoints(), ::testing::ExitedWithCode(1), "Error: 'ZORVA_KMS_SERVER' contains no URLs");
}

TEST(ClientTest, APIKeyErrors) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  {
    ScopedEnv unset("ZORVA_KMS_API_KEY", nullptr);
    EXPECT_EXIT(NewClient({}), ::testing::ExitedWithCode(1),
                "Error: no API key provided. Consider setting \\$ZORVA_KMS_API_KEY'");
  }
  {
    ScopedEnv empty("ZORVA_KMS_API_KEY", "");
    EXPECT_EXIT(NewClient({}), ::testing::ExitedWithCode(1), "Error: invalid API key: mtls: invalid private key");
  }
  // An empty option value falls back to the variable.
  RunResult key = RunQuarn({"identity"});
  ScopedEnv set("ZORVA_KMS_API_KEY", key.out.c_str());
  EXPECT_NE(NewClient({.APIKey = ""}), nullptr);
  // A broken key is named by its length, never echoed.
  EXPECT_EXIT(NewClient({.APIKey = "k4:c2VjcmV0LXNlY3JldA"}), ::testing::ExitedWithCode(1),
              "Error: invalid API key: mtls: invalid ML-DSA private key length 18 characters, want 44");

  // An authority file without a certificate is refused.
  ::mkdir(home.Path(".quarn").c_str(), 0755);
  ::mkdir(home.Path(".quarn/CAs").c_str(), 0755);
  WriteFile(home.Path(".quarn/CAs/broken.pem"), "no certificate here");
  EXPECT_EXIT(NewClient({}), ::testing::ExitedWithCode(1),
              "Error: mtls: failed to add CA certificate '.*broken.pem'");
}

// A node started by the real executable with its own home directory.
class ClientServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new Suite;
    RunResult key = RunQuarn({"--soft-hsm"});
    ASSERT_EQ(key.status, 0);
    RunResult admin = RunQuarn({"identity", "--json", key.out});
    suite_->admin_key = nlohmann::json::parse(admin.out)["key"].get<std::string>();
    suite_->addr = "127.0.0.1:" + std::to_string(FreePort());
    suite_->server = std::make_unique<Child>(
        std::vector<std::string>{"server", "--address", suite_->addr, "--host", suite_->addr,
                                 suite_->data.Path("node")},
        RunOptions{.env = {{"HOME", suite_->home.path()}, {"ZORVA_KMS_HSM_KEY", key.out}}});
    ASSERT_TRUE(suite_->server->WaitFor("=> Server is up and running...")) << suite_->server->Wait(1).err;
  }
  static void TearDownTestSuite() {
    suite_->server->Signal(SIGINT);
    suite_->server->Wait();
    delete suite_;
    suite_ = nullptr;
  }

  // A cluster-status call, which only the administrator may make.
  static Error Status(const clientFlags& flags) {
    std::unique_ptr<kms::Client> client = NewClient(flags);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Duration::Seconds(20));
    Result<kms::ClusterStatusResponse> status = client->ClusterStatus(ctx);
    return status.ok() ? Error() : status.error();
  }

  struct Suite {
    TempDir home, data;
    std::string admin_key, addr;
    std::unique_ptr<Child> server;
  };
  static Suite* suite_;
};

ClientServerTest::Suite* ClientServerTest::suite_ = nullptr;

TEST_F(ClientServerTest, TrustsTheUsersOwnServer) {
  // The server's self-signed certificate in ~/.quarn is trusted without -k.
  ScopedEnv home("HOME", suite_->home.path().c_str());
  Error err = Status({.Endpoints = {suite_->addr}, .APIKey = suite_->admin_key});
  EXPECT_FALSE(err) << err.message();

  // The servers and the key may come from the environment.
  ScopedEnv servers("ZORVA_KMS_SERVER", ("https://" + suite_->addr).c_str());
  ScopedEnv key("ZORVA_KMS_API_KEY", suite_->admin_key.c_str());
  Error env_err = Status({});
  EXPECT_FALSE(env_err) << env_err.message();
}

TEST_F(ClientServerTest, OtherHomesNeedInsecure) {
  TempDir other;
  ScopedEnv home("HOME", other.path().c_str());
  Error refused = Status({.Endpoints = {suite_->addr}, .APIKey = suite_->admin_key});
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused.message(), HasSubstr(suite_->addr));

  Error insecure = Status({.Endpoints = {suite_->addr}, .Insecure = true, .APIKey = suite_->admin_key});
  EXPECT_FALSE(insecure) << insecure.message();

  // A pair whose key does not read is skipped; the authorities still count.
  ::mkdir(other.Path(".quarn").c_str(), 0755);
  ::mkdir(other.Path(".quarn/certs").c_str(), 0755);
  ::mkdir(other.Path(".quarn/certs/broken").c_str(), 0755);
  WriteFile(other.Path(".quarn/certs/broken/public.crt"), ReadFile(suite_->home.Path(".quarn/public.crt")));
  WriteFile(other.Path(".quarn/certs/broken/private.key"), "unreadable");
  ::mkdir(other.Path(".quarn/CAs").c_str(), 0755);
  WriteFile(other.Path(".quarn/CAs/server.pem"), ReadFile(suite_->home.Path(".quarn/public.crt")));
  Error via_cas = Status({.Endpoints = {suite_->addr}, .APIKey = suite_->admin_key});
  EXPECT_FALSE(via_cas) << via_cas.message();
}

}  // namespace
}  // namespace quarn::cli::testing
