// The option parser that every command shares, in this process.
#include "cmd/quarn/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/quarn/commands.h"

namespace quarn::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Targets for the parser under test. A FlagSet keeps pointers into this object, so it must outlive
// the parsing.
struct Options {
  bool insecure = false, json = false;
  std::string api_key, enclave;
  int64_t count = 0;
  std::vector<std::string> hosts;
};

// Registers a mix of the shared option helpers and two direct definitions. The set is returned by
// value, which works because its lookups point to heap records that do not move with it.
FlagSet Define(Options* o) {
  FlagSet f("test");
  flagsInsecureSkipVerify(&f, &o->insecure);
  flagsOutputJSON(&f, &o->json);
  flagsAPIKey(&f, &o->api_key);
  flagsEnclave(&f, &o->enclave);
  f.Int(&o->count, "count", 'n', "");
  f.StringList(&o->hosts, "host", 0, "");
  return f;
}

TEST(FlagSetTest, OptionsAndArgumentsMixed) {
  ::unsetenv("ZORVA_KMS_API_KEY");
  Options o;
  FlagSet f = Define(&o);
  // Covers each way to pass a value: attached ("-n3"), in the next word ("-e") and after '='. The
  // two host options add up to three entries, and after "--" the words "-k" and "--json" are plain
  // arguments although they are defined options.
  Result<FlagSet::Outcome> r = f.Parse({"a", "-k", "--json", "b", "-n3", "--host", "x,y", "--host=z", "-e", "tenant",
                                        "--api-key=k4:key", "--", "-k", "--json"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, FlagSet::Outcome::kOk);
  EXPECT_TRUE(o.insecure);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.count, 3);
  EXPECT_THAT(o.hosts, ElementsAre("x", "y", "z"));
  EXPECT_EQ(o.enclave, "tenant");
  EXPECT_EQ(o.api_key, "k4:key");
  EXPECT_THAT(f.Args(), ElementsAre("a", "b", "-k", "--json"));
  // Given as "-k", yet found by its long name.
  EXPECT_TRUE(f.Changed("insecure"));
  EXPECT_FALSE(Options().insecure);

  // Grouped truth values, and a truth value given explicitly.
  Options g;
  FlagSet fg = Define(&g);
  // The group sets k and lets n take the following word, 7.
  ASSERT_TRUE(fg.Parse({"-kn", "7", "--json=false"}).ok());
  EXPECT_TRUE(g.insecure);
  EXPECT_EQ(g.count, 7);
  EXPECT_FALSE(g.json);
}

TEST(FlagSetTest, DefaultsFromTheEnvironment) {
  ::setenv("ZORVA_KMS_API_KEY", "k1:from-env", 1);
  ::setenv("ZORVA_KMS_ENCLAVE", "env-enclave", 1);
  Options o;
  // The variables have to be set before this call: the defaults are stored while the options are
  // defined, and parsing no words changes no target.
  FlagSet f = Define(&o);
  ASSERT_TRUE(f.Parse({}).ok());
  EXPECT_EQ(o.api_key, "k1:from-env");
  EXPECT_EQ(o.enclave, "env-enclave");
  Options given;
  FlagSet fg = Define(&given);
  // "--enclave=" is an explicit empty value and replaces the default from the environment, unlike
  // leaving the option out.
  ASSERT_TRUE(fg.Parse({"-a", "k4:flag", "--enclave="}).ok());
  EXPECT_EQ(given.api_key, "k4:flag");
  EXPECT_EQ(given.enclave, "");
  ::unsetenv("ZORVA_KMS_API_KEY");
  ::unsetenv("ZORVA_KMS_ENCLAVE");
}

TEST(FlagSetTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=k4:secret"}, "unknown flag: --nope"},
      {{"-z"}, "unknown shorthand flag: 'z'"},
      {{"--count"}, "flag needs an argument: --count"},
      {{"-a"}, "flag needs an argument: -a"},
      {{"--count=k4:secret"}, "invalid argument for flag --count: not a number"},
      {{"--json=k4:secret"}, "invalid argument for flag --json: not a truth value"},
  };
  // Each case gets fresh targets and a fresh set, since a failed parse can leave both partly
  // changed.
  for (const Case& c : cases) {
    Options o;
    FlagSet f = Define(&o);
    Result<FlagSet::Outcome> r = f.Parse(c.args);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    // Three of the inputs carry "secret" as a value, so an error that echoed the value would fail
    // here.
    EXPECT_THAT(r.error().message(), Not(HasSubstr("secret")));
  }
  for (const char* h : {"-h", "--help"}) {
    Options o;
    FlagSet f = Define(&o);
    bool printed = false;
    f.SetUsage([&printed] { printed = true; });
    // Parsing stops at the help request, so the unknown option after it raises no error.
    Result<FlagSet::Outcome> r = f.Parse({"x", h, "--nope"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, FlagSet::Outcome::kHelp);
    EXPECT_TRUE(printed);
  }
}

}  // namespace
}  // namespace quarn::cli
