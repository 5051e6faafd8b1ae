// The release notes: reading, selecting and rendering, and the command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quarn/ops_commands.h"
#include "cmd/quarn/run_test_util.h"

namespace quarn::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Covers the cases of the renderer: surplus line breaks at the end, a body of blanks only, a
// normal entry, the pending notes, and a file whose name must be ignored.
const ChangelogFolder kFolder = {
    {"RELEASE.2024-06-03T11-27-16Z.man", "RELEASE.2024-06-03T11-27-16Z\n\n       o   first\n\n\n"},
    {"RELEASE.2024-08-14T10-17-32Z.man", "RELEASE.2024-08-14T10-17-32Z\n\n   \n"},
    {"RELEASE.2025-03-24T19-33-06Z.man", "RELEASE.2025-03-24T19-33-06Z\n\n       o   third\n"},
    {"latest.man", "Since RELEASE.2025-03-24T19-33-06Z\n\n       o   coming\n"},
    {"notes.txt", "ignored"},
};

TEST(ChangelogTest, AllNewestFirstWithTheCurrentBuild) {
  // This version has no file in the folder, so latest.man supplies its body and the tag replaces
  // the "Since ..." heading.
  auto all = renderChangelog(kFolder, "2026-01-01T00-00-00Z", {});
  ASSERT_TRUE(all.ok()) << all.error().message();
  // Shows the exact spacing: one blank line after each heading and between entries, "None." for
  // the blank body, and the surplus line breaks of the oldest entry removed.
  EXPECT_EQ(*all,
            "RELEASE.2026-01-01T00-00-00Z\n\n       o   coming\n"
            "\nRELEASE.2025-03-24T19-33-06Z\n\n       o   third\n"
            "\nRELEASE.2024-08-14T10-17-32Z\n\n       None.\n"
            "\nRELEASE.2024-06-03T11-27-16Z\n\n       o   first\n");
  // A build that is a listed release does not use latest.man.
  auto listed = renderChangelog(kFolder, "2025-03-24T19-33-06Z", {});
  EXPECT_THAT(*listed, StartsWith("RELEASE.2025-03-24T19-33-06Z\n\n       o   third\n"));
  EXPECT_THAT(*listed, Not(HasSubstr("coming")));
  // Without build information latest.man shows under its own heading and
  // cannot be named.
  auto unknown = renderChangelog(kFolder, "<unknown>", {});
  EXPECT_THAT(*unknown, StartsWith("Since RELEASE.2025-03-24T19-33-06Z\n\n       o   coming\n\nRELEASE.2025-03-24"));
}

TEST(ChangelogTest, Selection) {
  const std::string v = "2026-01-01T00-00-00Z";
  auto one = renderChangelog(kFolder, v, {"RELEASE.2024-06-03T11-27-16Z"});
  EXPECT_EQ(*one, "RELEASE.2024-06-03T11-27-16Z\n\n       o   first\n");
  auto same = renderChangelog(kFolder, v, {"RELEASE.2024-06-03T11-27-16Z", "RELEASE.2024-06-03T11-27-16Z"});
  // A repeated name must act like the single name, not like an empty range.
  EXPECT_EQ(*same, *one);
  auto range = renderChangelog(kFolder, v, {"RELEASE.2026-01-01T00-00-00Z", "RELEASE.2024-06-03T11-27-16Z"});
  auto reversed = renderChangelog(kFolder, v, {"RELEASE.2024-06-03T11-27-16Z", "RELEASE.2026-01-01T00-00-00Z"});
  ASSERT_TRUE(range.ok());
  // Swapping the bounds must not change the result or its order.
  EXPECT_EQ(*range, *reversed);
  // The upper bound is the current build, which shows that an entry made from latest.man can be
  // named like any listed release.
  EXPECT_THAT(*range, StartsWith("RELEASE.2026-01-01T00-00-00Z\n"));
  EXPECT_THAT(*range, Not(HasSubstr("first")));  // the lower bound is left out

  auto unknown = renderChangelog(kFolder, v, {"RELEASE.x"});
  // The list of valid names runs from newest to oldest and includes the current build, although it
  // has no file of its own.
  EXPECT_EQ(unknown.error().message(),
            "unknown release 'RELEASE.x', valid releases are: RELEASE.2026-01-01T00-00-00Z, "
            "RELEASE.2025-03-24T19-33-06Z, RELEASE.2024-08-14T10-17-32Z, RELEASE.2024-06-03T11-27-16Z");
  // These names are unknown too, but the count is reported because no lookup happens for three
  // arguments.
  auto three = renderChangelog(kFolder, v, {"a", "b", "c"});
  EXPECT_EQ(three.error().message(), "too many arguments: expected at most two releases, got 3");

  ChangelogFolder no_latest = kFolder;
  no_latest.erase("latest.man");
  // Removing this one file is enough to fail, even though all the release files are still there.
  EXPECT_THAT(renderChangelog(no_latest, v, {}).error().message(),
              StartsWith("failed to read changelog file latest.man: "));
}

TEST(ChangelogTest, Command) {
  // Runs the executable with the notes it carries itself, so the checks cover only the shape of
  // the output and not particular releases.
  testing::RunResult r = testing::RunQuarn({"changelog"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("RELEASE."));
  EXPECT_THAT(r.out, HasSubstr("       o   "));
  testing::RunResult bad = testing::RunQuarn({"changelog", "RELEASE.x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, StartsWith("Error: unknown release 'RELEASE.x', valid releases are: RELEASE."));
  // Asking for help is a success, and the usage goes to standard output.
  testing::RunResult h = testing::RunQuarn({"changelog", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_THAT(h.out, StartsWith("Usage:\n    quarn changelog [RELEASE [RELEASE]]\n"));
}

}  // namespace
}  // namespace quarn::cli
