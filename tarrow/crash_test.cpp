// Crash and fault tests: failing writes, syncs and truncates in the middle
// of commits, power-loss images (only what was synced survives, with a
// torn meta page), and a child process killed in the middle of commits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "internal/sys/fault_file.h"
#include "tarrow/errors.h"
#include "tarrow/test_util.h"

namespace quarn::tarrow {
namespace {

using testing::CheckText;
using testing::MustOpen;
using testing::TempDir;

Options FaultOptions(std::shared_ptr<sys::FaultPlan> plan) {
  Options opts;
  opts.FreelistType = "hashmap";
  opts.OpenFile = [plan](const std::string& name, int flags, uint32_t mode) -> Result<std::unique_ptr<sys::File>> {
    auto f = sys::OpenFile(name, flags, mode);
    if (!f.ok()) return f.error();
    return std::unique_ptr<sys::File>(new sys::FaultFile(std::move(*f), plan));
  };
  return opts;
}

// Commit `n` puts keys "<n>/0".."<n>/<k-1>" and "last" = n in one
// transaction, with values large enough to grow the file.
Error CommitN(DB& db, int n, int k = 20) {
  return db.Update([&](Tx& tx) -> Error {
    QUARN_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("c"));
    for (int i = 0; i < k; i++) {
      QUARN_RETURN_IF_ERROR(b->Put(std::to_string(n) + "/" + std::to_string(i), std::string(2000, static_cast<char>('a' + n % 26))));
    }
    return b->Put("last", std::to_string(n));
  });
}

// The last commit number in the database, after checking that every commit
// up to it is there whole and nothing after it is there at all.
int VerifyCommits(DB& db, int k = 20) {
  int last = 0;
  Error err = db.View([&](Tx& tx) -> Error {
    Bucket* b = tx.Bucket("c");
    if (b == nullptr) return Error();
    auto v = b->Get("last");
    if (!v) return Error::New("no last");
    last = std::stoi(std::string(*v));
    for (int n = 1; n <= last + 1; n++) {
      for (int i = 0; i < k; i++) {
        auto got = b->Get(std::to_string(n) + "/" + std::to_string(i));
        if (n <= last && got != std::string(2000, static_cast<char>('a' + n % 26))) return Errorf("commit %d key %d missing", n, i);
        if (n > last && got) return Errorf("commit %d half there", n);
      }
    }
    return Error();
  });
  EXPECT_FALSE(err) << err.message();
  return last;
}

TEST(CrashTest, FailedWritesSyncsAndTruncatesKeepTheLastCommit) {
  struct Kind {
    const char* name;
    void (sys::FaultPlan::*fail)(int);
    int (sys::FaultPlan::*count)();
    bool enters_failed_state;
  } kinds[] = {
      {"write", &sys::FaultPlan::FailWrite, &sys::FaultPlan::writes, false},
      {"sync", &sys::FaultPlan::FailSync, &sys::FaultPlan::syncs, true},
      {"truncate", &sys::FaultPlan::FailTruncate, &sys::FaultPlan::truncates, false},
  };
  for (const Kind& kind : kinds) {
    for (int nth = 1; nth <= 6; nth++) {
      SCOPED_TRACE(std::string(kind.name) + " #" + std::to_string(nth));
      TempDir dir;
      auto plan = std::make_shared<sys::FaultPlan>();
      auto db = MustOpen(dir.File("f.db"), FaultOptions(plan));
      ASSERT_FALSE(CommitN(*db, 1));
      ((*plan).*kind.fail)(((*plan).*kind.count)() + nth);
      // Commit 2 grows the file, so it maps, truncates, writes and syncs.
      Error err = CommitN(*db, 2);
      bool meta_written = false;
      if (err) {
        Error next = CommitN(*db, 2);  // the retry
        bool failed_state = Is(next, kErrFailed);
        // The meta write itself failing also stops writes.
        if (kind.enters_failed_state) {
          EXPECT_TRUE(failed_state) << next.message();
        }
        if (!failed_state) {
          EXPECT_FALSE(next) << next.message();
        }
        // Reads go on either way.
        int seen = VerifyCommits(*db);
        EXPECT_GE(seen, 1);
        meta_written = failed_state && seen == 2;
      }
      // Power loss now: the image holds what was synced.
      std::string image = dir.File("image.db");
      ASSERT_FALSE(plan->WriteCrashImage(image));
      db.reset();
      for (const std::string& path : {image, dir.File("f.db")}) {
        auto re = MustOpen(path);
        ASSERT_TRUE(re);
        int last = VerifyCommits(*re);
        if (!err || !meta_written) {
          EXPECT_TRUE(last == 1 || last == 2) << last;
        }
        EXPECT_EQ(CheckText(*re), "") << path;
      }
    }
  }
}

// A commit that needs a larger mapping and cannot grow the file fails, and
// the DB goes on with the mapping it had: reads, then the next commit.
TEST(CrashTest, FailedGrowthKeepsTheMapping) {
  TempDir dir;
  auto plan = std::make_shared<sys::FaultPlan>();
  auto db = MustOpen(dir.File("f.db"), FaultOptions(plan));
  ASSERT_FALSE(CommitN(*db, 1));
  plan->FailTruncate(plan->truncates() + 1);
  const int big = 200;  // 400 KB: past the mapping of a new file
  Error err = CommitN(*db, 2, big);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("ftruncate"), std::string::npos) << err.message();
  EXPECT_EQ(VerifyCommits(*db), 1);
  ASSERT_FALSE(CommitN(*db, 2, big));
  EXPECT_EQ(VerifyCommits(*db), 2);
  EXPECT_EQ(CheckText(*db), "");
  db.reset();
  auto re = MustOpen(dir.File("f.db"));
  EXPECT_EQ(VerifyCommits(*re), 2);
}

TEST(CrashTest, EverySyncedCommitSurvivesPowerLoss) {
  TempDir dir;
  auto plan = std::make_shared<sys::FaultPlan>();
  auto db = MustOpen(dir.File("p.db"), FaultOptions(plan));
  for (int n = 1; n <= 12; n++) {
    ASSERT_FALSE(CommitN(*db, n, 30));
    ASSERT_FALSE(plan->WriteCrashImage(dir.File("image.db")));
    auto re = MustOpen(dir.File("image.db"));
    EXPECT_EQ(VerifyCommits(*re, 30), n);
    EXPECT_EQ(CheckText(*re), "");
  }
  // Stopped in the middle of the page writes of commit 13: the image is
  // commit 12.
  plan->FailWritesFrom(plan->writes() + 3);
  EXPECT_TRUE(CommitN(*db, 13, 30));
  ASSERT_FALSE(plan->WriteCrashImage(dir.File("image.db")));
  auto re = MustOpen(dir.File("image.db"));
  EXPECT_EQ(VerifyCommits(*re, 30), 12);
}

TEST(CrashTest, TornMetaPageFallsBackToThePreviousCommit) {
  // The meta record lies at bytes 16 to 79 of its page; the commit's data
  // pages were synced before the meta write.
  for (int64_t tear : {0, 8, 16, 40, 79, 80, 4096}) {
    SCOPED_TRACE(tear);
    TempDir dir;
    auto plan = std::make_shared<sys::FaultPlan>();
    auto db = MustOpen(dir.File("t.db"), FaultOptions(plan));
    ASSERT_FALSE(CommitN(*db, 1, 5));
    // Commit 2 syncs its pages, writes the meta page and fails the last sync.
    plan->FailSync(plan->syncs() + 2);
    ASSERT_TRUE(CommitN(*db, 2, 5));
    ASSERT_FALSE(plan->WriteCrashImage(dir.File("torn.db"), tear));
    db.reset();
    auto re = MustOpen(dir.File("torn.db"));
    ASSERT_TRUE(re);
    EXPECT_EQ(VerifyCommits(*re, 5), tear >= 80 ? 2 : 1);
    EXPECT_EQ(CheckText(*re), "");
  }
}

TEST(CrashTest, KilledWriterLosesNothingItReported) {
  TempDir dir;
  std::string path = dir.File("k.db");
  std::mt19937 rng(7);
  int total_reported = 0;
  for (int round = 0; round < 12; round++) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int start = 0;
    {
      auto db = MustOpen(path);
      start = VerifyCommits(*db, 5);
      EXPECT_EQ(CheckText(*db), "");
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto db = DB::Open(path, 0600, nullptr);
      if (!db.ok()) ::_exit(2);
      for (int n = start + 1;; n++) {
        if (CommitN(**db, n, 5)) ::_exit(3);
        if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(4);
      }
    }
    ::close(fds[1]);
    ::usleep(static_cast<useconds_t>(20000 + rng() % 60000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited " << WEXITSTATUS(status);
    int reported = start, n;
    while (::read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    ::close(fds[0]);
    total_reported += reported - start;
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    int last = VerifyCommits(*db, 5);
    // Every reported commit is there; at most the one in flight besides.
    EXPECT_GE(last, reported);
    EXPECT_LE(last, reported + 1);
    EXPECT_EQ(CheckText(*db), "");
  }
  EXPECT_GT(total_reported, 0);
}

}  // namespace
}  // namespace quarn::tarrow
