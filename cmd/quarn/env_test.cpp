/*
 * Runs the env command through RunQuarn with a chosen environment and compares exit status and
 * output, mostly character by character. The cases cover the plain listing and its masked form,
 * the selection of variables by name as text and as JSON, and the help and error paths. The exact
 * strings fix the order of the variables and the line ends, so a change of either in the command
 * shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quarn/run_test_util.h"

namespace quarn::cli::testing {
namespace {

using ::testing::StartsWith;

TEST(EnvTest, ListsAllFourInOrder) {
  RunResult none = RunQuarn({"env"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "ZORVA_KMS_API_KEY=''\nZORVA_KMS_ENCLAVE=''\nZORVA_KMS_HSM_KEY=''\nZORVA_KMS_SERVER=''\n");

  RunOptions set = {.env = {{"ZORVA_KMS_API_KEY", "k4:secret"},
                            {"ZORVA_KMS_SERVER", "it's:7373"},
                            {"ZORVA_KMS_ENCLAVE", "tenant"}}};
  RunResult all = RunQuarn({"env"}, set);
  EXPECT_EQ(all.out,
            "ZORVA_KMS_API_KEY='k4:secret'\nZORVA_KMS_ENCLAVE='tenant'\nZORVA_KMS_HSM_KEY=''\n"
            "ZORVA_KMS_SERVER='it's:7373'\n");
  // Shared output hides the set secrets only.
  RunResult shared = RunQuarn({"env", "--share"}, set);
  EXPECT_EQ(shared.out,
            "ZORVA_KMS_API_KEY='***'\nZORVA_KMS_ENCLAVE='tenant'\nZORVA_KMS_HSM_KEY=''\n"
            "ZORVA_KMS_SERVER='it's:7373'\n");
}

TEST(EnvTest, NamedVariables) {
  RunOptions set = {.env = {{"ZORVA_KMS_SERVER", "a:1,b:2"}, {"ZORVA_KMS_HSM_KEY", "hsm:aes256:x"}}};
  // The repeated name prints twice, while UNKNOWN leaves no line and no error status.
  RunResult twice = RunQuarn({"env", "ZORVA_KMS_SERVER", "UNKNOWN", "ZORVA_KMS_SERVER"}, set);
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.out, "a:1,b:2\na:1,b:2\n");

  // Options may stand between names. JSON folds the repeated name into one entry and sorts by
  // name, so the HSM key, asked for last, comes first.
  RunResult json = RunQuarn({"env", "--json", "ZORVA_KMS_SERVER", "ZORVA_KMS_SERVER", "--share", "ZORVA_KMS_HSM_KEY"},
                            set);
  EXPECT_EQ(json.out, "{\n    \"ZORVA_KMS_HSM_KEY\": \"***\",\n    \"ZORVA_KMS_SERVER\": \"a:1,b:2\"\n}\n");

  // Names match by exact case; a miss gives empty text or an empty object, not an error.
  RunResult lower = RunQuarn({"env", "zorva_kms_server"}, set);
  EXPECT_EQ(lower.status, 0);
  EXPECT_EQ(lower.out, "");
  RunResult lower_json = RunQuarn({"env", "--json", "zorva_kms_server"}, set);
  EXPECT_EQ(lower_json.out, "{}\n");
}

TEST(EnvTest, UsageAndErrors) {
  RunResult h = RunQuarn({"env", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_THAT(h.out, StartsWith("Usage:\n    quarn env [--json] [--share] [NAME]...\n\nOptions:\n"
                                "    --json                      Print output in JSON format.\n"));
  RunResult bad = RunQuarn({"env", "--color"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: unknown flag: --color\n");
  RunResult help = RunQuarn({"env", "--help", "NAME"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, ::testing::HasSubstr("quarn env"));
}

}  // namespace
}  // namespace quarn::cli::testing
