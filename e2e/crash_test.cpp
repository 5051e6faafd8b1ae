// Crash loops: a server killed with SIGKILL in the middle of a stream of
// acknowledged writes, over and over. After every kill its database passes
// the store's consistency check; after every restart each acknowledged
// write is there, and every write that is there is whole (a write in flight
// at the kill may be there or not). The same for a follower of a
// three-node cluster killed while the leader replicates to it: it rejoins,
// catches up and holds every acknowledged write; and for the leader.
//
// QUARN_E2E_CRASH_LOOPS sets the number of kills (default 100 for the
// single server, a fifth of it for the follower, a tenth for the leader)
// for longer runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "internal/base/eof.h"
#include "kms/error.h"
#include "kms/iter.h"

namespace quarn::e2e {
namespace {

using ::testing::IsEmpty;

constexpr const char* kEnclave = "crash";

const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

int Loops(int fallback) {
  const char* v = std::getenv("QUARN_E2E_CRASH_LOOPS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Writes keys one after the other through `client` until stopped, and
// records which were acknowledged and which were only sent.
class Writer {
 public:
  Writer(std::unique_ptr<kms::Client> client, std::string prefix)
      : client_(std::move(client)), prefix_(std::move(prefix)), thread_([this] { Run(); }) {}
  ~Writer() { Stop(); }

  // Waits until `n` writes of this writer are acknowledged.
  bool WaitAcked(size_t n, Duration deadline) {
    return Eventually([&] { return Acked().size() >= n; }, deadline);
  }
  // Waits until a write failed.
  bool WaitFailure(Duration deadline) {
    return Eventually(
        [&] {
          std::lock_guard<std::mutex> lock(mu_);
          return failures_ > 0;
        },
        deadline);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Acked() {
    std::lock_guard<std::mutex> lock(mu_);
    return acked_;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  void Run() {
    for (int i = 0; !stop_.load(); i++) {
      const std::string name = prefix_ + std::to_string(i);
      {
        std::lock_guard<std::mutex> lock(mu_);
        sent_.push_back(name);
      }
      Error err = client_->CreateKey(Ctx(), kEnclave, kms::CreateKeyRequest{name});
      {
        std::lock_guard<std::mutex> lock(mu_);
        (err ? failures_++ : (acked_.push_back(name), 0));
      }
      // The server is gone or refuses: do not spin on it.
      if (err) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::unique_ptr<kms::Client> client_;
  std::string prefix_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> sent_, acked_;
  int failures_ = 0;
  std::thread thread_;
};

// Every key name of the enclave on `host`.
Result<std::set<std::string>> ListKeys(kms::Client& client) {
  std::set<std::string> names;
  kms::Iter<kms::KeyStatusResponse> it(
      [&](const Context& c, const kms::ListRequest& r) { return client.ListKeys(c, r); });
  Result<kms::KeyStatusResponse> k = it.SeekTo(Ctx(), {kEnclave, "", "", 0});
  for (; k.ok(); k = it.Next(Ctx())) names.insert(k->name);
  if (!Is(k.error(), kErrEOF)) return k.error();
  return names;
}

// Each of `names` is a whole key on `client`'s node: its status reads and
// a data key made with it decrypts to the same plaintext.
std::vector<std::string> Unusable(kms::Client& client, const std::vector<std::string>& names) {
  std::vector<std::string> bad;
  if (names.empty()) return bad;
  std::vector<kms::GenerateKeyRequest> gen;
  for (const std::string& n : names) gen.push_back(kms::GenerateKeyRequest{n, 0, "ad", 0});
  auto keys = client.GenerateKey(Ctx(), kEnclave, gen);
  if (!keys.ok()) return {"generate: " + Describe(keys.error())};
  std::vector<kms::DecryptRequest> dec;
  for (size_t i = 0; i < names.size(); i++) {
    dec.push_back(kms::DecryptRequest{names[i], (*keys)[i].version, (*keys)[i].ciphertext, "ad"});
  }
  auto plain = client.Decrypt(Ctx(), kEnclave, dec);
  if (!plain.ok()) return {"decrypt: " + Describe(plain.error())};
  for (size_t i = 0; i < names.size(); i++) {
    auto a = (*plain)[i].plaintext.span();
    auto b = (*keys)[i].plaintext.span();
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) bad.push_back(names[i]);
  }
  return bad;
}

TEST(E2ECrashTest, ServerKilledDuringWrites) {
  const int loops = Loops(100);
  TempDir root;
  ClusterKeys keys = ClusterKeys::New(root.path());
  ServerProcess node(keys, root.Path("node"));
  ASSERT_TRUE(node.Start()) << node.log();
  ASSERT_FALSE(NewClient(keys, {node.host()})->CreateEnclave(Ctx(), kms::CreateEnclaveRequest{kEnclave}));

  std::set<std::string> acked, sent;  // over all rounds
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < loops; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> round_acked, round_sent;
    {
      // Three streams at once, so that several writes are in flight when
      // the kill lands: after a few acknowledged ones, a different number
      // each round.
      std::vector<std::unique_ptr<Writer>> writers;
      for (int w = 0; w < 3; w++) {
        writers.push_back(std::make_unique<Writer>(NewClient(keys, {node.host()}),
                                                   "r" + std::to_string(round) + "-" + std::to_string(w) + "-"));
      }
      ASSERT_TRUE(writers[0]->WaitAcked(1 + static_cast<size_t>(round % 4), Duration::Seconds(20)))
          << node.run_log();
      node.Kill();
      for (auto& writer : writers) {
        writer->Stop();
        for (const std::string& n : writer->Acked()) round_acked.push_back(n);
        for (const std::string& n : writer->Sent()) round_sent.push_back(n);
      }
    }
    acked.insert(round_acked.begin(), round_acked.end());
    sent.insert(round_sent.begin(), round_sent.end());
    ASSERT_EQ(CheckDatabase(node.db_path()), "");

    ASSERT_TRUE(node.Start()) << node.run_log();
    auto client = NewClient(keys, {node.host()});
    Result<std::set<std::string>> held = ListKeys(*client);
    ASSERT_TRUE(held.ok()) << Describe(held.error());
    std::vector<std::string> lost, unknown;
    for (const std::string& name : acked) {
      if (held->count(name) == 0) lost.push_back(name);
    }
    for (const std::string& name : *held) {
      if (sent.count(name) == 0) unknown.push_back(name);
    }
    ASSERT_THAT(lost, IsEmpty()) << "acknowledged writes lost";
    ASSERT_THAT(unknown, IsEmpty()) << "keys nobody wrote";
    // This round's keys, the one in flight at the kill included when it
    // made it, are whole.
    std::vector<std::string> fresh;
    for (const std::string& name : round_sent) {
      if (held->count(name) > 0) fresh.push_back(name);
    }
    ASSERT_THAT(Unusable(*client, fresh), IsEmpty());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d kills, %zu acknowledged writes, %.1f s\n", loops, acked.size(), seconds);
  node.Stop(SIGINT);
  EXPECT_EQ(CheckDatabase(node.db_path()), "");
}

// Writes through node `via` until a few writes are acknowledged, kills
// node `victim`, and waits for the refusal that follows, so that the kill
// lands inside replication or right before it. The acknowledged names join
// `acked`.
void WriteThenKill(TestCluster& cluster, int via, int victim, const std::string& prefix, int round,
                   std::vector<std::string>* acked) {
  Writer writer(NewClient(cluster.keys(), {cluster.node(via).host()}), prefix);
  ASSERT_TRUE(writer.WaitAcked(1 + static_cast<size_t>(round % 4), Duration::Seconds(20))) << cluster.Logs();
  cluster.node(victim).Kill();
  ASSERT_TRUE(writer.WaitFailure(Duration::Seconds(10)));
  writer.Stop();
  std::vector<std::string> a = writer.Acked();
  acked->insert(acked->end(), a.begin(), a.end());
}

// Whether the three members soon report the same last commit.
bool OneCommitEverywhere(TestCluster& cluster) {
  return Eventually(
      [&] {
        auto a = cluster.Commit(0), b = cluster.Commit(1), c = cluster.Commit(2);
        return a && b && c && *a == *b && *b == *c;
      },
      Duration::Seconds(10));
}

TEST(E2ECrashTest, FollowerKilledDuringReplication) {
  const int loops = std::max(1, Loops(100) / 5);
  TestCluster cluster(3);
  ASSERT_TRUE(cluster.Form());
  ASSERT_FALSE(NewClient(cluster.keys(), cluster.hosts())->CreateEnclave(Ctx(), kms::CreateEnclaveRequest{kEnclave}));

  std::vector<std::string> acked;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < loops; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int leader = cluster.WaitLeader();
    ASSERT_GE(leader, 0) << cluster.Logs();
    const int follower = (leader + 1 + round % 2) % 3;
    // Without the follower no write can be acknowledged.
    ASSERT_NO_FATAL_FAILURE(WriteThenKill(cluster, leader, follower, "f" + std::to_string(round) + "-", round, &acked));
    ASSERT_EQ(CheckDatabase(cluster.node(follower).db_path()), "");
    ASSERT_TRUE(cluster.node(follower).Start()) << cluster.node(follower).run_log();
    ASSERT_GE(cluster.WaitLeader(), 0) << cluster.Logs();

    // The follower caught up: the same last commit as the others, and every
    // acknowledged write read on it alone.
    ASSERT_TRUE(OneCommitEverywhere(cluster));
    auto client = NewClient(cluster.keys(), {cluster.node(follower).host()});
    Result<std::set<std::string>> held = ListKeys(*client);
    ASSERT_TRUE(held.ok()) << Describe(held.error());
    std::vector<std::string> lost;
    for (const std::string& name : acked) {
      if (held->count(name) == 0) lost.push_back(name);
    }
    ASSERT_THAT(lost, IsEmpty()) << "acknowledged writes missing on the follower";
    // No member holds a key that another lacks.
    for (int i = 0; i < 3; i++) {
      if (i == follower) continue;
      Result<std::set<std::string>> other = ListKeys(*NewClient(cluster.keys(), {cluster.node(i).host()}));
      ASSERT_TRUE(other.ok()) << Describe(other.error());
      ASSERT_EQ(*other, *held) << "node " << i << " and the follower differ";
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d follower kills, %zu acknowledged writes, %.1f s\n", loops, acked.size(), seconds);
  for (int i = 0; i < 3; i++) {
    cluster.node(i).Stop(SIGINT);
    EXPECT_EQ(CheckDatabase(cluster.node(i).db_path()), "") << "node " << i;
  }
}

// The leader is killed while it replicates. Until it returns no write is
// taken (no candidate gets every vote); after its return a leader is
// elected, every member holds every acknowledged write and all agree on
// the keys, also on a change the leader committed but never handed on.
TEST(E2ECrashTest, LeaderKilledDuringReplication) {
  const int loops = std::max(1, Loops(100) / 10);
  TestCluster cluster(3);
  ASSERT_TRUE(cluster.Form());
  ASSERT_FALSE(NewClient(cluster.keys(), cluster.hosts())->CreateEnclave(Ctx(), kms::CreateEnclaveRequest{kEnclave}));

  std::vector<std::string> acked;
  for (int round = 0; round < loops; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int leader = cluster.WaitLeader();
    ASSERT_GE(leader, 0) << cluster.Logs();
    // Through a follower, which forwards to the leader.
    ASSERT_NO_FATAL_FAILURE(
        WriteThenKill(cluster, (leader + 1) % 3, leader, "l" + std::to_string(round) + "-", round, &acked));
    ASSERT_EQ(CheckDatabase(cluster.node(leader).db_path()), "");
    ASSERT_TRUE(cluster.node(leader).Start()) << cluster.node(leader).run_log();
    ASSERT_GE(cluster.WaitLeader(), 0) << cluster.Logs();
    ASSERT_TRUE(OneCommitEverywhere(cluster));
    std::optional<std::set<std::string>> first;
    for (int i = 0; i < 3; i++) {
      Result<std::set<std::string>> held = ListKeys(*NewClient(cluster.keys(), {cluster.node(i).host()}));
      ASSERT_TRUE(held.ok()) << Describe(held.error());
      std::vector<std::string> lost;
      for (const std::string& name : acked) {
        if (held->count(name) == 0) lost.push_back(name);
      }
      ASSERT_THAT(lost, IsEmpty()) << "acknowledged writes missing on node " << i;
      if (first) {
        ASSERT_EQ(*first, *held) << "node " << i << " differs from node 0";
      }
      first = *held;
    }
  }
}

}  // namespace
}  // namespace quarn::e2e
