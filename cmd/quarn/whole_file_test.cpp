#include "cmd/quarn/whole_file.h"

#include <gtest/gtest.h>

#include "internal/testing/scratch.h"

namespace quarn::cli {
namespace {

using test_support::TempDir;
using test_support::WriteFile;

TEST(ReadWholeFileTest, ReadsEveryByteAndNamesTheFileAsShown) {
  TempDir dir;
  std::string big(20000, 'x');  // more than one read
  big[0] = '\0';
  WriteFile(dir.Path("f"), big);
  Result<std::string> got = ReadWholeFile(dir.Path("f"), "f");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);

  // A failure names the file as the caller shows it, never by its path.
  for (const std::string& name : {std::string("missing"), std::string("")}) {
    const std::string path = dir.Path(name);  // "" names the folder: open works, read fails
    Result<std::string> failed = ReadWholeFile(path, "[shown]");
    ASSERT_FALSE(failed.ok()) << name;
    const std::string text = failed.error().message();
    EXPECT_NE(text.find("[shown]"), std::string::npos) << text;
    EXPECT_EQ(text.find(dir.path()), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quarn::cli
