/*
 * Checks the POSIX file and the fault-injecting wrapper around it against real files, with a new
 * temporary directory for each test. An Error tests true when it holds a failure, so ASSERT_FALSE
 * around a call demands success and EXPECT_TRUE demands failure. The lock test opens one path
 * several times, since the conflict is between open handles and not between processes.
 */
#include "internal/sys/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/sys/fault_file.h"

namespace quarn::sys {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = ::testing::TempDir() + "sysfile-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  std::string dir_;
};

// The span borrows the string's bytes. A temporary argument lives until the end of the full
// expression, so passing Bytes("x") straight into a call works, while a stored span would dangle.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST_F(FileTest, ReadWriteSyncTruncateAndMap) {
  auto f = OpenFile(Path("a"), kReadWrite | kCreate, 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  File& file = **f;
  // Starts past the end of an empty file: bytes 0 to 4095 become a hole, and the size is 4096 + 11
  // = 4107.
  ASSERT_FALSE(file.WriteAt(Bytes("hello world"), 4096));
  ASSERT_FALSE(file.Sync());
  EXPECT_EQ(*file.Size(), 4096 + 11);
  std::vector<uint8_t> buf(100);
  auto n = file.ReadAt(buf, 4096);  // short at the end of the file
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 11u);
  // Grows the file from 4107 to 8192 bytes, so the whole mapped length lies within it.
  ASSERT_FALSE(file.Truncate(8192));
  auto map = file.Map(8192);
  ASSERT_TRUE(map.ok()) << map.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(*map) + 4096, 5), "hello");
  // Writes through the file show in the shared mapping.
  ASSERT_FALSE(file.WriteAt(Bytes("HELLO"), 4096));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(*map) + 4096, 5), "HELLO");
  EXPECT_FALSE(file.Unmap(*map, 8192));
  EXPECT_FALSE(file.Close());
  EXPECT_TRUE(file.Close());
}

TEST_F(FileTest, ErrorsNameThePosixCall) {
  auto f = OpenFile(Path("missing"), kReadOnly, 0);
  ASSERT_FALSE(f.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(f.error().message().rfind("open " + Path("missing") + ":", 0), 0u) << f.error().message();
  EXPECT_EQ(FindErrno(f.error()), ENOENT);
  auto ro = OpenFile(Path("ro"), kReadWrite | kCreate, 0600);
  ASSERT_TRUE(ro.ok());
  auto r = OpenFile(Path("ro"), kReadOnly, 0);
  ASSERT_TRUE(r.ok());
  // The handle is read-only, so the write is refused although the file itself exists.
  Error err = (*r)->WriteAt(Bytes("x"), 0);
  EXPECT_EQ(err.message().rfind("pwrite ", 0), 0u) << err.message();
}

TEST_F(FileTest, LockConflictsBetweenOpensAndTimesOut) {
  auto a = OpenFile(Path("l"), kReadWrite | kCreate, 0600);
  auto b = OpenFile(Path("l"), kReadWrite, 0600);
  ASSERT_TRUE(a.ok() && b.ok());
  // A zero Duration sets no time limit; the lock is free, so the first try takes it.
  ASSERT_FALSE(LockFile(**a, true, Duration()));
  EXPECT_TRUE(Is((*b)->TryLock(false), kErrWouldBlock));
  auto start = std::chrono::steady_clock::now();
  Error err = LockFile(**b, true, Duration::Milliseconds(150));
  EXPECT_TRUE(Is(err, kErrTimeout));
  EXPECT_EQ(err.message(), "timeout");
  // LockFile gives up once less than 50 ms remain, so it may return after about 100 of the 150 ms;
  // 90 leaves some margin.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  // Closing another descriptor of the file does not drop the lock.
  {
    auto c = OpenFile(Path("l"), kReadOnly, 0);
    ASSERT_TRUE(c.ok());
  }
  EXPECT_TRUE(Is((*b)->TryLock(true), kErrWouldBlock));
  ASSERT_FALSE((*a)->Unlock());
  EXPECT_FALSE(LockFile(**b, false, Duration::Milliseconds(150)));
}

TEST_F(FileTest, FaultFileFailsTheNthCallAndKeepsOnlySyncedData) {
  auto plan = std::make_shared<FaultPlan>();
  auto inner = OpenFile(Path("f"), kReadWrite | kCreate, 0600);
  ASSERT_TRUE(inner.ok());
  FaultFile f(std::move(*inner), plan);
  // Calls are counted from 1 and failed ones count too: "bbbb" is write 2 and "cccc" write 3.
  plan->FailWrite(2);
  plan->FailSync(2);
  ASSERT_FALSE(f.WriteAt(Bytes("aaaa"), 0));
  EXPECT_EQ(FindErrno(f.WriteAt(Bytes("bbbb"), 4)), EIO);
  ASSERT_FALSE(f.Sync());
  ASSERT_FALSE(f.WriteAt(Bytes("cccc"), 4));
  EXPECT_TRUE(f.Sync());  // the second sync fails: "cccc" is not durable
  EXPECT_EQ(plan->CrashImage(), std::vector<uint8_t>({'a', 'a', 'a', 'a'}));
  // Keeps two bytes of the unsynced write after the synced "aaaa", like a write torn by the crash.
  std::vector<uint8_t> torn = plan->CrashImage(2);
  EXPECT_EQ(std::string(torn.begin(), torn.end()), "aaaacc");
  EXPECT_EQ(plan->writes(), 3);
  EXPECT_EQ(plan->syncs(), 2);
}

}  // namespace
}  // namespace quarn::sys
