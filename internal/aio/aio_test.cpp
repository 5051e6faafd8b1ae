#include "internal/aio/aio.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

namespace quarn::aio {
namespace {

class AioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/aio_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  }

  std::string dir_;
};

TEST_F(AioTest, ReplacesContentAndSetsMode) {
  std::string p = dir_ + "/cluster.json";
  ASSERT_TRUE(WriteFile(p, std::string_view("old"), 0640).ok());
  ASSERT_TRUE(WriteFile(p, std::string_view("new content"), 0640).ok());
  EXPECT_EQ(Read(p), "new content");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(Exists(p + ".tmp"));
}

TEST_F(AioTest, StaleTemporaryFileIsReplaced) {
  std::string p = dir_ + "/f";
  std::ofstream(p + ".tmp") << "left by a crash";
  ASSERT_TRUE(WriteFile(p, std::string_view("x"), 0600).ok());
  EXPECT_EQ(Read(p), "x");
}

TEST_F(AioTest, MissingDirectoryFailsWithFileSystemError) {
  Error err = WriteFile(dir_ + "/no/such/f", std::string_view("x"), 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.sys_errno(), ENOENT);
  EXPECT_NE(err.message().find("open "), std::string::npos);
}

TEST_F(AioTest, FailedWriteKeepsOldContent) {
  // /dev/full style failure: a read-only directory makes the create fail.
  std::string sub = dir_ + "/ro";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  std::string p = sub + "/f";
  ASSERT_TRUE(WriteFile(p, std::string_view("old"), 0600).ok());
  ASSERT_EQ(::chmod(sub.c_str(), 0500), 0);
  if (::geteuid() != 0) {  // root ignores directory permissions
    EXPECT_TRUE(WriteFile(p, std::string_view("new"), 0600));
    EXPECT_EQ(Read(p), "old");
    EXPECT_FALSE(Exists(p + ".tmp"));
  }
  ::chmod(sub.c_str(), 0700);
}

TEST_F(AioTest, ConcurrentWritersBothSucceed) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (WriteFile(dir_ + "/f" + std::to_string(t % 2), std::to_string(t) + ":" + std::to_string(i), 0600))
          ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(Read(dir_ + "/f0").empty());
}

}  // namespace
}  // namespace quarn::aio
