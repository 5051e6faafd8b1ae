/*
 * Drives the profiler through its public functions and judges the result with the external pprof
 * tool. The profile tests do recognisable work in a noinline function, take the encoded profile,
 * let PprofTop turn it into text and search that text for the function's name. Parked lets one
 * thread hold another in a condition wait while a profile is taken. Profiler settings are
 * process-wide, so the tests that switch on block or mutex recording set it back to 0.
 */
#include "internal/pprof/pprof.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/pprof/profile.h"

namespace quarn::pprof {
namespace {

constexpr char kPprof[] = "/opt/quarn-deps/bin/pprof";

// Runs Google's pprof with -top on the profile; the test fails when the
// tool is missing or refuses the file.
std::string PprofTop(const std::string& profile, const std::string& options = "") {
  // The process ID keeps test processes running side by side apart. Calls within one process reuse
  // the path, one after another.
  const std::string path = ::testing::TempDir() + "quarn-pprof-" + std::to_string(::getpid()) + ".pb.gz";
  {
    // The inner scope closes the stream, which flushes the file before the tool opens it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(profile.data(), static_cast<std::streamsize>(profile.size()));
  }
  // Both directories point into the test's temporary one, so the tool does not depend on the
  // user's home. Standard error is joined to the output so that a refusal shows up in the failure
  // message.
  const std::string cmd = std::string("HOME=") + ::testing::TempDir() + " PPROF_TMPDIR=" + ::testing::TempDir() +
                          " " + kPprof + " -top -nodecount=200 " + options + " " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << kPprof;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the shell and returns a wait status, not an exit code, hence the WIFEXITED
  // and WEXITSTATUS macros.
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << out;
  std::remove(path.c_str());
  return out;
}

std::string MustWrite(std::string_view name) {
  // A failure is recorded without ending the test; the caller then goes on with an empty profile.
  auto p = WriteProfile(name);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? *p : "";
}

int64_t ThreadCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::atomic<uint64_t> g_sink{0};

// Burns CPU time of the calling thread, not wall time, so 300 ms should bring about 30 samples at
// 100 a second however busy the machine is. The function must stay out of line for its name to
// appear as a frame.
__attribute__((noinline)) void BurnCpuInTest(int64_t nanos) {
  const int64_t end = ThreadCpuNanos() + nanos;
  uint64_t x = 1;
  while (ThreadCpuNanos() < end) {
    for (int i = 0; i < 10000; i++) x = x * 6364136223846793005ull + 1442695040888963407ull;
  }
  // Using the result keeps the compiler from dropping the loop above.
  g_sink += x;
}

TEST(PprofTest, CpuProfileOfThreadsBeforeAndAfterTheStart) {
  std::string profile;
  // A thread that exists before the start, and one started after it.
  std::atomic<bool> go{false};
  std::thread before([&] {
    while (!go.load()) std::this_thread::yield();
    BurnCpuInTest(300000000);
  });
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the start
  // succeeded.
  ASSERT_FALSE(StartCPUProfile([&](std::span<const uint8_t> d) {
    profile.assign(reinterpret_cast<const char*>(d.data()), d.size());
    return Error();
  }));
  EXPECT_TRUE(CPUProfileRunning());
  EXPECT_TRUE(StartCPUProfile(nullptr)) << "a second run at the same time";
  go = true;
  std::thread after([] { BurnCpuInTest(300000000); });
  BurnCpuInTest(100000000);
  // Both threads finish their work before the stop, so their full 300 ms each falls inside the
  // profile.
  before.join();
  after.join();
  ASSERT_FALSE(StopCPUProfile());
  EXPECT_FALSE(CPUProfileRunning());
  EXPECT_FALSE(StopCPUProfile()) << "stopping a stopped profiler does nothing";
  ASSERT_FALSE(profile.empty());
  std::string top = PprofTop(profile);
  EXPECT_NE(top.find("BurnCpuInTest"), std::string::npos) << top;
  EXPECT_NE(top.find("Type: cpu"), std::string::npos) << top;
  // About 700 ms of CPU time at 100 samples a second.
  EXPECT_NE(top.find("Duration:"), std::string::npos) << top;
}

// No timer is left after a stop, however starts and stops meet.
TEST(PprofTest, RacingStartsAndStopsLeaveNoTimer) {
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        // Half of the threads start while the other half stop, and each thread swaps roles every
        // turn. A start may fail because another run is active, so only successes are counted.
        if ((i + t) % 2 == 0) {
          if (!StartCPUProfile(nullptr)) started++;
        } else {
          EXPECT_FALSE(StopCPUProfile());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(started.load(), 0);
  // Threads with an odd t end on a start (19 + 1 = 20 is even), so a run may still be active here.
  ASSERT_FALSE(StopCPUProfile());
  EXPECT_FALSE(CPUProfileRunning());
  std::ifstream timers("/proc/self/timers");
  std::string all((std::istreambuf_iterator<char>(timers)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("SIGPROF"), std::string::npos) << all;
}

// The blocks are handed back to the caller, so they are still live when the first heap profile is
// taken.
__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> AllocateForHeapTest() {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 8192; i++) {
    blocks.emplace_back(new char[4096]);
    blocks.back()[0] = static_cast<char>(i);
  }
  return blocks;
}

TEST(PprofTest, HeapProfileShowsLiveAllocations) {
  auto blocks = AllocateForHeapTest();  // 32 MiB: about 64 samples
  std::string top = PprofTop(MustWrite("heap"), "-sample_index=inuse_space");
  EXPECT_NE(top.find("AllocateForHeapTest"), std::string::npos) << top;
  // Freed blocks leave inuse_space but still count in alloc_space, which totals allocations
  // whether or not they were freed.
  blocks.clear();
  top = PprofTop(MustWrite("heap"), "-sample_index=alloc_space");
  EXPECT_NE(top.find("AllocateForHeapTest"), std::string::npos) << top;
}

// A two-way handshake: the parked thread sets waiting, the test sets release. Both directions
// share one condition variable, so each side signals all and rechecks its own flag in a loop.
struct Parked {
  Mutex mu;
  CondVar cv;
  bool waiting GUARDED_BY(mu) = false;
  bool release GUARDED_BY(mu) = false;
};

__attribute__((noinline)) void ParkedInner(Parked* p) {
  // The lock is held from setting waiting until Wait gives it up, so WaitUntilWaiting cannot see
  // the flag before this thread has entered its wait.
  MutexLock lock(&p->mu);
  p->waiting = true;
  p->cv.SignalAll();
  while (!p->release) p->cv.Wait(&p->mu);
}

__attribute__((noinline)) void ParkedOuterForTasksTest(Parked* p) {
  ParkedInner(p);
  // Work after the call keeps it from becoming a tail call, which would take this frame off the
  // stack.
  g_sink++;
}

void WaitUntilWaiting(Parked* p) {
  MutexLock lock(&p->mu);
  while (!p->waiting) p->cv.Wait(&p->mu);
}

void Release(Parked* p) {
  MutexLock lock(&p->mu);
  p->release = true;
  p->cv.SignalAll();
}

TEST(PprofTest, TasksProfileHoldsTheStackOfEveryThread) {
  Parked p;
  std::thread parked([&] { ParkedOuterForTasksTest(&p); });
  WaitUntilWaiting(&p);
  // The profile must be taken before Release, while the other thread is still inside ParkedInner.
  std::string top = PprofTop(MustWrite("goroutine"));
  Release(&p);
  parked.join();
  EXPECT_NE(top.find("ParkedOuterForTasksTest"), std::string::npos) << top;
  EXPECT_NE(top.find("Type: goroutine"), std::string::npos) << top;
}

__attribute__((noinline)) void SpawnForThreadCreateTest() {
  std::thread t([] { g_sink++; });
  // The thread has ended before the profile is written, so the test also needs creation stacks to
  // outlive their threads.
  t.join();
}

TEST(PprofTest, ThreadCreateProfileNamesTheCreator) {
  SpawnForThreadCreateTest();
  std::string top = PprofTop(MustWrite("threadcreate"));
  EXPECT_NE(top.find("SpawnForThreadCreateTest"), std::string::npos) << top;
}

__attribute__((noinline)) void WaitForSignalInBlockTest(Parked* p) {
  ParkedInner(p);
  g_sink += 2;  // unlike the other caller, so the two are not folded into one
}

TEST(PprofTest, BlockProfileCountsConditionWaits) {
  // At a rate of 1 a wait of one nanosecond or more is recorded, which leaves nothing to chance.
  SetBlockProfileRate(1);
  Parked p;
  std::thread waiter([&] { WaitForSignalInBlockTest(&p); });
  WaitUntilWaiting(&p);
  Release(&p);
  waiter.join();
  SetBlockProfileRate(0);
  std::string top = PprofTop(MustWrite("block"));
  EXPECT_NE(top.find("WaitForSignalInBlockTest"), std::string::npos) << top;
}

// The state letter of thread `tid` in /proc ('S' while it sleeps).
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to count from. In "12 (a) b) S 1" the state is two characters after it. An unreadable
  // file gives '?'.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

__attribute__((noinline)) void ContendInMutexTest(Mutex* mu) {
  MutexLock lock(mu);
  g_sink++;
}

TEST(PprofTest, MutexProfileCountsContendedLocks) {
  // Expects recording to be off beforehand, so no earlier test may leave a fraction set.
  EXPECT_EQ(SetMutexProfileFraction(1), 0);
  EXPECT_EQ(SetMutexProfileFraction(-1), 1);
  Mutex mu;
  std::atomic<pid_t> tid{0};
  // Taken before the contender exists, so its first attempt finds the mutex held.
  mu.Lock();
  std::thread contender([&] {
    tid = static_cast<pid_t>(::gettid());
    ContendInMutexTest(&mu);
  });
  // Unlock once the contender sleeps in the lock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A tid of 0 means the contender has not started yet, and the short circuit then skips the /proc
  // lookup. The deadline keeps the test from hanging if the sleep is never seen.
  while (std::chrono::steady_clock::now() < deadline && (tid == 0 || ThreadState(tid) != 'S')) {
    std::this_thread::yield();
  }
  mu.Unlock();
  contender.join();
  SetMutexProfileFraction(0);
  std::string top = PprofTop(MustWrite("mutex"));
  EXPECT_NE(top.find("ContendInMutexTest"), std::string::npos) << top;
}

TEST(PprofTest, UnknownProfileName) {
  // The CPU profile is not a snapshot that can be asked for by name.
  EXPECT_FALSE(IsProfile("cpu"));
  EXPECT_TRUE(IsProfile("heap"));
  EXPECT_FALSE(WriteProfile("nothing").ok());
}

}  // namespace
}  // namespace quarn::pprof
