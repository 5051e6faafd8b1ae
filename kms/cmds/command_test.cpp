/*
 * Tests Command's conversions between code and text, and its write and cluster sets. Fixed cases
 * pin down case folding, error texts and unchanged targets on failure; loops over AllCommands then
 * check that the tables agree with each other.
 */
#include "kms/cmds/command.h"

#include <set>

#include <gtest/gtest.h>

namespace quarn::kms::cmds {
namespace {

TEST(Command, ParseFoldsCase) {
  struct Case {
    std::string_view text;
    uint16_t code;
  };
  // The dotless i literal is split in two because D and E are hex digits and would otherwise be
  // read as part of the \xB1 escape.
  const Case cases[] = {
      {"KEY:ENCRYPT", 205},
      {"key:encrypt", 205},
      {"Key:Encrypt", 205},
      {"KEY:\xC5\xBFTATUS", 204},      // long s upper-cases to S
      {"\xC4\xB1" "DENTITY:LIST", 404},  // dotless i upper-cases to I
      {"key:listversions", 209},
      {"cluster:addhsm", 5},
  };
  for (const Case& c : cases) {
    Result<Command> got = Command::Parse(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->code(), c.code) << c.text;
  }
}

TEST(Command, ParseFailuresQuoteTheTextAsGiven) {
  // A trailing blank is not trimmed, "205" is a code and not a name, and a non-ASCII letter after
  // a valid name spoils the match.
  for (std::string_view text : {"KEY:ENCRYPT ", "", "key:bogus", "205", "KEY:ENCRYPT\xC3\xA9"}) {
    Result<Command> got = Command::Parse(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), "kms: invalid cmd '" + std::string(text) + "'");
  }
}

TEST(Command, TextForms) {
  EXPECT_EQ(Command(0).String(), "!INVALID:0");
  // 212 is the first value after the highest key command, 211.
  EXPECT_EQ(Command(212).String(), "!INVALID:212");
  EXPECT_EQ(Command(65535).String(), "!INVALID:65535");
  EXPECT_EQ(kKeyImportRing.String(), "KEY:IMPORTRING");

  Result<std::string> bad = Command(7).MarshalText();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "kms: invalid cmd '7'");
  Result<std::string> lv = Command(209).MarshalText();
  ASSERT_TRUE(lv.ok());
  EXPECT_EQ(*lv, "KEY:LISTVERSIONS");

  std::vector<uint8_t> buf = {'x'};
  EXPECT_TRUE(kKeyMAC.AppendText(&buf).ok());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "xKEY:MAC");
  Error err = Command(999).AppendText(&buf);
  EXPECT_EQ(err.message(), "kms: invalid cmd '999'");
  // One byte 'x' plus the seven of "KEY:MAC"; the failed append added nothing.
  EXPECT_EQ(buf.size(), 8u);
}

TEST(Command, UnmarshalTextKeepsTargetOnFailure) {
  Command c = kKeyDecrypt;
  EXPECT_FALSE(c.UnmarshalText("KEY:NOPE").ok());
  EXPECT_EQ(c, kKeyDecrypt);
  EXPECT_TRUE(c.UnmarshalText("policy:get").ok());
  EXPECT_EQ(c, kPolicyGet);
}

TEST(Command, EveryNameRoundTrips) {
  std::set<std::string> names;
  for (Command c : AllCommands()) {
    ASSERT_TRUE(c.IsValid());
    Result<Command> back = Command::Parse(c.String());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);
    names.insert(c.String());
  }
  // A set drops duplicates, so 31 also proves that the names are distinct.
  EXPECT_EQ(names.size(), 31u);
  EXPECT_FALSE(Command(0).IsValid());
}

TEST(Command, WriteAndClusterSets) {
  // Each bool adds 0 or 1. The totals catch a command added to or dropped from a set by mistake.
  int writes = 0, cluster = 0;
  for (Command c : AllCommands()) {
    writes += c.IsWrite();
    cluster += c.IsCluster();
  }
  EXPECT_EQ(writes, 16);
  EXPECT_EQ(cluster, 10);
  EXPECT_TRUE(Command(211).IsWrite());
  EXPECT_FALSE(Command(3).IsWrite());
  EXPECT_FALSE(Command(204).IsWrite());
  EXPECT_FALSE(Command(209).IsWrite());
  EXPECT_TRUE(Command(103).IsCluster());
  EXPECT_TRUE(Command(104).IsCluster());
  EXPECT_FALSE(Command(201).IsCluster());
  EXPECT_FALSE(Command(401).IsCluster());
  EXPECT_FALSE(Command(0).IsWrite());
  EXPECT_FALSE(Command(0).IsCluster());
}

}  // namespace
}  // namespace quarn::kms::cmds
