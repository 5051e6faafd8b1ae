// The create and remove commands, run as the real executable against a
// real node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quarn/node_test_util.h"

namespace quarn::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Tests of this suite share one node and one enclave, so what a test leaves behind, such as the
// key "ring", is still there for the next. Tests should use names of their own.
class CreateCmdsTest : public NodeTest {
 protected:
  // The enclave of the tests, made once.
  static void SetUpTestSuite() {
    // This static function hides the one in the base class, so the base version must be called
    // explicitly, and first, because node_ is used right after it. The enclave is added only if
    // the node came up.
    NodeTest::SetUpTestSuite();
    if (node_->ok()) node_->Run({"add-enclave", "tenant"});
  }
  // Puts the enclave option right after the command word: {"rm-policy", "pol"} runs as "rm-policy
  // -e tenant pol". The list must hold at least the command word, as begin() + 1 would otherwise
  // be out of range.
  static RunResult In(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"-e", "tenant"});
    return Run(args);
  }
  // A new identity's text, made by the identity command.
  static std::string NewIdentity() {
    // The command computes the identity without registering it, so the node does not know it yet.
    RunResult r = RunQuarn({"identity", "--json"});
    return nlohmann::json::parse(r.out)["identity"].get<std::string>();
  }
};

// Argument and option faults end the command before it connects: without
// an API key they still report themselves, not the missing key.
TEST_F(CreateCmdsTest, RefusesBadArgumentsBeforeConnecting) {
  // err is the beginning of the expected message without "Error: ". Entries that end in ": " leave
  // out detail that comes from elsewhere, such as the system's text for a missing file.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add-hsm"}, "no HSM name provided"},
      {{"add-hsm", "a", "b"}, "too many arguments"},
      {{"add-enclave"}, "no enclave name provided"},
      {{"add-enclave", "a", "b"}, "too many arguments"},
      {{"add-key"}, "no key name provided"},
      {{"add-key", "--version", "--import", "AAAA", "a", "b"}, "cannot import key as new version"},
      {{"add-key", "a", "b"}, "too many arguments"},
      {{"add-key", "--type", "aes256", "a"}, "kms: key type 'aes256' is not supported"},
      {{"add-policy"}, "no policy name provided"},
      {{"add-policy", "p"}, "no policy file provided"},
      {{"add-policy", "p", "f", "x"}, "too many arguments"},
      {{"add-policy", "p", "/nonexistent/policy.json"}, "failed to read policy: "},
      {{"add-identity", "--no-pqc", "h1:x"}, "'--no-pqc' only applies when the command generates a new API key"},
      {{"add-identity", "--admin", "--service"},
       "'--admin' and '--service' are incompatible. Service accounts always inherit the privileges of the "
       "identity creating them"},
      {{"add-identity", "--tag", "team:a,loose"}, "invalid tag loose: missing tag value"},
      {{"rm-hsm"}, "no HSM specified"},
      {{"rm-hsm", "a", "b", "c"}, "too many arguments"},
      {{"rm-enclave"}, "no enclave specified"},
      {{"rm-key"}, "no key specified"},
      {{"rm-key", "a", "b"}, "too many arguments"},
      {{"rm-key", "-v", "2", "--all", "a"}, "'--version' and '--all' are mutually exclusive"},
      // A negative version would reach the server as 0, the latest version.
      {{"rm-key", "-v", "-1", "a"}, "invalid key version -1: must not be negative"},
      {{"rm-policy"}, "no policy specified"},
      {{"rm-policy", "a", "b"}, "too many arguments"},
      {{"rm-identity"}, "no identity specified"},
  };
  // Starts from the node's usual environment, so the absent key is the one difference from the
  // other runs.
  RunOptions no_key = node_->Env();
  no_key.env["ZORVA_KMS_API_KEY"] = std::nullopt;
  for (const Case& c : cases) {
    RunResult r = RunQuarn(c.args, no_key);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_THAT(r.err, StartsWith("Error: " + c.err)) << c.args[0];
    // Errors belong on standard error; standard output stays empty so that scripts can rely on it.
    EXPECT_EQ(r.out, "");
  }

  // "-h" prints the short usage; "--help" wins over the argument checks.
  RunResult h = RunQuarn({"rm-key", "-h"});
  EXPECT_EQ(h.status, 0);
  // Compared in full, which also pins the API key and insecure lines that the usage texts share
  // through macros.
  EXPECT_EQ(h.out,
            "Usage:\n"
            "    quarn rm-key [-k] [-a KEY] [-e NAME] [-v VERSION] [--all] NAME\n"
            "\n"
            "Options:\n"
            "    -a, --api-key KEY           API key to authenticate to the KMS cluster.\n"
            "                                Defaults to $ZORVA_KMS_API_KEY.\n"
            "    -e, --enclave ENCLAVE       Delete key within ENCLAVE.\n"
            "    -v, --version VERSION       Remove the given key version. Defaults to latest\n"
            "                                currently used key version. There is no undo.\n"
            "        --all                   Delete the entire key and all its versions. There\n"
            "                                is no undo.\n"
            "    -k, --insecure              Skip server certificate verification.\n");
  // Two names would be too many for add-key, so a status of 0 shows that help was handled before
  // the count was checked. The manual page itself is only required not to be empty.
  RunResult help = RunQuarn({"add-key", "--help", "a", "b"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out, "");
}

// The steps build on each other: each command depends on what the previous ones left of "ring" and
// "imported", so their order matters.
TEST_F(CreateCmdsTest, KeysAreCreatedImportedAndRemoved) {
  RunResult made = In({"add-key", "--type", "ChaCha20", "ring"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "");
  RunResult again = In({"add-key", "ring"});
  EXPECT_EQ(again.status, 1);
  // addKey puts no text of its own before a server refusal, so the quoted node address follows
  // "Error: " directly.
  EXPECT_THAT(again.err, StartsWith("Error: \"" + node_->addr() + "\": "));
  EXPECT_EQ(In({"add-key", "--version", "ring"}).status, 0);
  // Version 1 can go because the step before added another, which leaves something for the --all
  // removal below.
  EXPECT_EQ(In({"rm-key", "-v", "1", "ring"}).status, 0);
  // Version 0 with --all counts as no version.
  EXPECT_EQ(In({"rm-key", "-v", "0", "--all", "ring"}).status, 0);
  // Creating the name again succeeds only if it is free, as the refusal of the second add-key
  // above showed.
  EXPECT_EQ(In({"add-key", "ring"}).status, 0) << "the whole ring was removed";

  // This text has 43 characters and lacks the final "="; the next import adds it and decodes to 32
  // bytes, the length of an AES256 key.
  RunResult bad = In({"add-key", "--import", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "imported"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("Error: invalid key format: "));
  RunResult imported =
      In({"add-key", "--type", "AES256", "--import", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "imported"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(In({"rm-key", "--all", "imported"}).status, 0);

  // Removing a key that is already gone is an error, not a silent success.
  RunResult gone = In({"rm-key", "--all", "imported"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, StartsWith("Error: \"" + node_->addr() + "\": "));
}

TEST_F(CreateCmdsTest, PoliciesComeFromFiles) {
  TempDir dir;
  // Covers several liberties at once: mixed case in field and API names, a pattern given as a
  // string or as a list, and a field the policy does not know.
  WriteFile(dir.Path("lower.json"), R"({"Allow": {"key:encrypt": "k*"}, "deny": {"KEY:DELETE": ["a", "b"]}, "x": 1})");
  WriteFile(dir.Path("empty.json"), "{}");
  WriteFile(dir.Path("unknown.json"), R"({"allow": {"KEY:NOPE": "k*"}})");
  WriteFile(dir.Path("broken.json"), R"({"allow": )");

  RunResult lower = In({"add-policy", "pol", dir.Path("lower.json")});
  EXPECT_EQ(lower.status, 0) << lower.err;
  EXPECT_EQ(In({"add-policy", "pol", dir.Path("empty.json")}).status, 0) << "an existing policy is replaced";
  // One file is valid JSON with an unknown API name, the other is cut off. Both must fail under
  // the same prefix, which addPolicy prints before it makes a client.
  for (const char* file : {"unknown.json", "broken.json"}) {
    RunResult r = In({"add-policy", "pol2", dir.Path(file)});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith("Error: invalid policy: ")) << file;
  }
  EXPECT_EQ(In({"rm-policy", "pol"}).status, 0);
  RunResult missing = In({"rm-policy", "pol"});
  EXPECT_EQ(missing.status, 1);
  // Two prefixes in a row: the command's own with the policy name, then the client's with the node
  // address.
  EXPECT_THAT(missing.err, StartsWith("Error: failed to delete policy 'pol': \"" + node_->addr() + "\": "));
}

TEST_F(CreateCmdsTest, Identities) {
  // Checked as a whole first: a bad second argument creates nothing.
  const std::string first = NewIdentity();
  // "xyz" has none of the accepted prefixes. The valid identity before it must not be sent, which
  // the failing removal below confirms.
  RunResult mixed = In({"add-identity", first, "xyz"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.err, "Error: 'xyz' does not seem to be an identity\n");
  EXPECT_EQ(In({"rm-identity", first}).status, 1) << "the first identity was not created";

  // An API key argument stands for its identity; it never appears in output.
  RunResult key = RunQuarn({"identity", "--json"});
  const nlohmann::json kj = nlohmann::json::parse(key.out);
  const std::string api_key = kj["key"].get<std::string>(), id = kj["identity"].get<std::string>();
  // Passes two tags in one comma-separated value together with an API key in place of an identity.
  RunResult by_key = In({"add-identity", "--tag", "team:blue,env:dev", api_key});
  EXPECT_EQ(by_key.status, 0) << by_key.err;
  RunResult twice = In({"add-identity", api_key});
  EXPECT_EQ(twice.status, 1);
  // The second attempt fails at the server, and the message names the identity derived from the
  // key.
  EXPECT_THAT(twice.err, StartsWith("Error: failed to create identity '" + id + "': "));
  EXPECT_THAT(twice.err, ::testing::Not(HasSubstr(api_key)));
  // Ten characters keep the key prefix, so the argument takes the key branch, fails to parse there
  // and must come out redacted.
  RunResult bad_key = In({"add-identity", api_key.substr(0, 10)});
  EXPECT_EQ(bad_key.status, 1);
  EXPECT_THAT(bad_key.err, ::testing::Not(HasSubstr(api_key.substr(0, 10))));

  // Removal goes in order and stops at the first failure.
  RunResult rm = In({"rm-identity", id, "h1:broken"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_THAT(rm.err, StartsWith("Error: failed to delete identity h1:broken: "));
  EXPECT_EQ(In({"rm-identity", id}).status, 1) << "the first was removed before the second failed";

  // Without arguments a new key is made; its kind follows --no-pqc.
  for (bool pqc : {false, true}) {
    std::vector<std::string> args = {"add-identity", "--admin"};
    if (!pqc) args.push_back("--no-pqc");
    RunResult made = In(args);
    ASSERT_EQ(made.status, 0) << made.err;
    // The prefix tells the kinds apart: "k2:" for the ECDSA key made with --no-pqc, "k4:" for the
    // default. The exact spacing also shows that Bold adds no control characters to captured
    // output.
    EXPECT_THAT(made.out, StartsWith("\nYour API key:\n\n   " + std::string(pqc ? "k4:" : "k2:")));
    EXPECT_THAT(made.out, HasSubstr("\nThis is the only time it is shown. Keep it secret and secure!\n"
                                    "\nYour API key's identity:\n\n   h1:"));
    EXPECT_THAT(made.out, HasSubstr("\nThis identity can be re-computed again via:\n\n  $ quarn identity k"));
    EXPECT_THAT(made.out, ::testing::EndsWith("\nAdded identity to server successfully.\n"));
  }
}

TEST_F(CreateCmdsTest, EnclavesAndHSMs) {
  EXPECT_EQ(Run({"add-enclave", "e1"}).status, 0);
  EXPECT_EQ(Run({"add-enclave", "e2"}).status, 0);
  RunResult dup = Run({"add-enclave", "e1"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_THAT(dup.err, StartsWith("Error: failed to create enclave 'e1': "));
  // The missing name stands in the middle so that both sides can be checked: the two removals
  // below find e1 gone and e2 still present.
  RunResult rm = Run({"rm-enclave", "e1", "missing", "e2"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_THAT(rm.err, StartsWith("Error: failed to delete enclave 'missing': "));
  EXPECT_EQ(Run({"rm-enclave", "e1"}).status, 1) << "e1 went before the failure";
  EXPECT_EQ(Run({"rm-enclave", "e2"}).status, 0) << "e2 came after it and stayed";

  // The name passes the local checks, so the failure comes from the request and carries the prefix
  // of addHSM.
  RunResult add = Run({"add-hsm", "no-such-backend"});
  EXPECT_EQ(add.status, 1);
  EXPECT_THAT(add.err, StartsWith("Error: failed to add HSM: "));
}

// The offline removal works on a database file of a stopped server and
// needs no API key.
TEST(RmHSMOfflineTest, RefusesTheLastEntry) {
  // Uses a node of its own, outside the fixture, because stopping the shared one would break the
  // other tests. It has to be stopped before its database file is read and edited.
  TestNode stopped;
  ASSERT_TRUE(stopped.ok());
  stopped.Stop();
  const std::string db = stopped.DataDir() + "/kms.db";
  const std::string before = ReadFile(db);
  // This environment holds just HOME, so neither an API key nor a server setting can come from it.
  RunOptions no_key = {.env = {{"HOME", "/nonexistent"}}};
  RunResult last = RunQuarn({"rm-hsm", "hsm:zorva:soft", db}, no_key);
  EXPECT_EQ(last.status, 1);
  EXPECT_EQ(last.err, "Error: cannot remove last HSM entry: database could no longer be unsealed\n");
  // A refused removal must leave the file byte for byte as it was.
  EXPECT_EQ(ReadFile(db), before);
  // The database has a single entry, yet an unknown name reports "no such HSM" and not the refusal
  // for the last entry, so the name has to be looked up first.
  RunResult none = RunQuarn({"rm-hsm", "other", db}, no_key);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: failed to remove HSM: no such HSM found\n");
  RunResult dir = RunQuarn({"rm-hsm", "other", stopped.DataDir()}, no_key);
  EXPECT_EQ(dir.err, "Error: failed to open database: " + stopped.DataDir() + " is a directory\n");
  // Only the start is compared, because the rest is the system's own error text.
  RunResult missing = RunQuarn({"rm-hsm", "other", db + ".missing"}, no_key);
  EXPECT_THAT(missing.err, StartsWith("Error: failed to open database: "));
}

}  // namespace
}  // namespace quarn::cli::testing
