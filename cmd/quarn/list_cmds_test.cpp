// The listing commands, run as the real executable against a real node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quarn/node_test_util.h"

namespace quarn::cli::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Runs the executable against one node shared by the suite and compares its output with exact text
// or whole-output patterns, so a changed column width fails here. The suite setup seeds the
// enclave "listing" with four keys, and the tests count on exactly those; the policy and the
// identity are added by the test that lists them. The offline `ls-hsm` test stands outside the
// fixture because it needs a node it can stop and another that keeps running.
class ListCmdsTest : public NodeTest {
 protected:
  static void SetUpTestSuite() {
    NodeTest::SetUpTestSuite();
    if (!node_->ok()) return;
    node_->Run({"add-enclave", "listing"});
    // "app-b" goes in before "app-a", so the order expected in `KeysByPrefix` can't come from the
    // order of creation.
    for (const char* k : {"app-b", "app-a", "db-1"}) node_->Run({"add-key", "-e", "listing", k});
    node_->Run({"add-key", "-e", "listing", "--type", "ChaCha20", "app-c"});
  }
};

// A date of this year, in the 12 characters of its column.
constexpr const char* kDate = "[0-9]{2} [A-Z][a-z]{2} [0-9]{2}:[0-9]{2}";

TEST_F(ListCmdsTest, Nodes) {
  RunResult r = Run({"ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The id is right-aligned in four characters, hence the three blanks before 0.
  EXPECT_THAT(r.out, StartsWith("Node Status  Role     Uptime      Host\n   0 UP      Leader   "));
  EXPECT_THAT(r.out, ::testing::EndsWith(" " + node_->addr() + "\n"));
  // Two line ends: the header and the single node.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\x1b"))) << "no styles off a terminal";

  // The argument count is checked before the status is fetched, so this error doesn't depend on
  // the server.
  EXPECT_EQ(Run({"ls", "x"}).err, "Error: too many arguments\n");
}

// The first column is as wide as the 14 characters of "hsm:zorva:soft", and "[1/1]" is padded to 7
// before " OK".
TEST_F(ListCmdsTest, HSMsOnline) {
  RunResult r = Run({"ls-hsm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "HSM            Configured Sealed Key\n"
            "hsm:zorva:soft [1/1]   OK [1/1]   OK\n");
}

TEST_F(ListCmdsTest, KeysByPrefix) {
  RunResult all = Run({"ls-key", "-e", "listing"});
  ASSERT_EQ(all.status, 0) << all.err;
  // The pattern must match the whole output, so it fixes the order by name and the absence of
  // further rows.
  EXPECT_THAT(all.out, MatchesRegex("Type     Date Created Name\n"
                                    "AES256   " + std::string(kDate) + " app-a\n"
                                    "AES256   " + kDate + " app-b\n"
                                    "ChaCha20 " + kDate + " app-c\n"
                                    "AES256   " + kDate + " db-1\n"));
  // The prefix stands before the flag here, which also covers flags that follow an argument. Four
  // line ends are the header and three "app-" keys.
  RunResult app = Run({"ls-key", "app-", "-e", "listing"});
  EXPECT_EQ(std::count(app.out.begin(), app.out.end(), '\n'), 4);
  EXPECT_THAT(app.out, ::testing::Not(HasSubstr("db-1")));

  // Nothing found prints nothing, not even the header.
  RunResult none = Run({"ls-key", "-e", "listing", "zzz"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");

  EXPECT_EQ(Run({"ls-key", "a", "b"}).err, "Error: too many arguments\n");
  // The first fetch already fails, and the error text starts with the quoted server address.
  RunResult bad = Run({"ls-key", "-e", "no-such-enclave"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("Error: \"" + node_->addr() + "\": "));
}

TEST_F(ListCmdsTest, PoliciesIdentitiesEnclaves) {
  TempDir dir;
  WriteFile(dir.Path("p.json"), R"({"allow": {"KEY:ENCRYPT": "app-*"}})");
  ASSERT_EQ(Run({"add-policy", "-e", "listing", "reader", dir.Path("p.json")}).status, 0);
  RunResult policies = Run({"ls-policy", "-e", "listing"});
  EXPECT_THAT(policies.out, MatchesRegex("Date Created Name\n" + std::string(kDate) + " reader\n"));

  RunResult key = RunQuarn({"identity", "--json"});
  const std::string id = nlohmann::json::parse(key.out)["identity"].get<std::string>();
  ASSERT_EQ(Run({"add-identity", "-e", "listing", id}).status, 0);
  // Ten characters of the identity serve as the prefix. "User" is padded to the nine characters of
  // "Privilege".
  RunResult ids = Run({"ls-identity", "-e", "listing", id.substr(0, 10)});
  EXPECT_THAT(ids.out, MatchesRegex("Privilege Date Created Identity\nUser      " + std::string(kDate) + " " + id + "\n"));

  // Other enclaves may exist on the node, but only names beginning with "list" are shown, and
  // `ls-enclave` takes no `-e`.
  RunResult enclaves = Run({"ls-enclave", "list"});
  EXPECT_THAT(enclaves.out, MatchesRegex("Date Created Name\n" + std::string(kDate) + " listing\n"));
}

TEST(LsHSMOfflineTest, HashesTheSealedEntries) {
  TestNode stopped;
  ASSERT_TRUE(stopped.ok());
  // The node has to stop first, since a running one holds the database, as the end of this test
  // shows.
  stopped.Stop();
  const std::string db = stopped.DataDir() + "/kms.db";
  RunOptions no_key = {.env = {{"HOME", "/nonexistent"}}};
  RunResult first = RunQuarn({"ls-hsm", db}, no_key);
  ASSERT_EQ(first.status, 0) << first.err;
  // "SHA256" and 58 blanks make the 64 characters of the digest column.
  EXPECT_THAT(first.out, MatchesRegex("HSM            SHA256 {58}\nhsm:zorva:soft [0-9a-f]{64}\n"));
  // A second read gives the same digests, so listing leaves the sealed entries as they were.
  EXPECT_EQ(RunQuarn({"ls-hsm", db}, no_key).out, first.out);

  // On a console the rows are cut to its width; off one, COLUMNS changes
  // nothing.
  RunOptions piped = no_key;
  piped.env["COLUMNS"] = "30";
  EXPECT_EQ(RunQuarn({"ls-hsm", db}, piped).out, first.out);
  RunOptions narrow = no_key;
  narrow.terminal = true;
  narrow.stderr_null = true;  // plain text: no styles
  narrow.columns = 40;
  RunResult cut = RunQuarn({"ls-hsm", db}, narrow);
  ASSERT_EQ(cut.status, 0) << cut.out;
  // 15 skips "hsm:zorva:soft " with its blank. 15 characters, 24 digits and the ellipsis fill the
  // 40 columns; in the header, 15 + 6 + 18 and the ellipsis do the same.
  const std::string sum = first.out.substr(first.out.find("hsm:zorva:soft ") + 15, 24);
  EXPECT_EQ(cut.out, "HSM            SHA256" + std::string(18, ' ') + "…\nhsm:zorva:soft " + sum + "…\n");
  // A console of unknown size falls back to COLUMNS.
  narrow.columns = 0;
  // In 20 columns, 15 + 4 and the ellipsis fit, so four characters of the second column remain.
  narrow.env["COLUMNS"] = "20";
  EXPECT_EQ(RunQuarn({"ls-hsm", db}, narrow).out, "HSM            SHA2…\nhsm:zorva:soft " + sum.substr(0, 4) + "…\n");

  EXPECT_EQ(RunQuarn({"ls-hsm", stopped.DataDir()}, no_key).err,
            "Error: failed to open database: " + stopped.DataDir() + " is a directory\n");
  EXPECT_THAT(RunQuarn({"ls-hsm", db + ".missing"}, no_key).err, StartsWith("Error: failed to open database: "));
  EXPECT_EQ(RunQuarn({"ls-hsm", "a", "b"}, no_key).err, "Error: too many arguments\n");

  // A running server holds its database: the read gives up after the
  // lock's bounded wait.
  TestNode running;
  ASSERT_TRUE(running.ok());
  // The path itself is good, so the error comes from the read and has a different opening from the
  // path errors above.
  RunResult held = RunQuarn({"ls-hsm", running.DataDir() + "/kms.db"}, no_key);
  EXPECT_EQ(held.status, 1);
  EXPECT_THAT(held.err, StartsWith("Error: failed to read root encryption keys: "));
}

}  // namespace
}  // namespace quarn::cli::testing
