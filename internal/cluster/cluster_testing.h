// Fixtures of the cluster tests: temporary directories, change records of
// every type, polling with a deadline, and a cluster of TestNodes.
#ifndef QUARN_INTERNAL_CLUSTER_CLUSTER_TESTING_H_
#define QUARN_INTERNAL_CLUSTER_CLUSTER_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/cluster/relay.h"
#include "internal/cluster/testnode.h"
#include "internal/db/change.h"
#include "internal/db/enclave_testing.h"
#include "key/secret_key.h"
#include "tarrow/test_util.h"

namespace quarn::cluster::testing {

// The store's scratch directory and the database tests' check of API errors
// serve these tests as they are.
using tarrow::testing::TempDir;
using db::testing::ExpectAPIError;

// Polls `pred` every 10 ms until it holds or `timeout` passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

inline std::unique_ptr<db::CreateEnclave> NewEnclave(const std::string& name) {
  auto c = std::make_unique<db::CreateEnclave>();
  c->msg().set_name(name);
  auto k = key::GenerateSecretKey(key::SecretKeyType::kAES256);
  EXPECT_FALSE(k->MarshalPB(c->msg().mutable_enclave()->mutable_key()));
  return c;
}

inline zorvasrv::kms::SecretKeyVersion NewVersion() {
  zorvasrv::kms::SecretKeyVersion v;
  EXPECT_FALSE(key::GenerateSecretKey(key::SecretKeyType::kAES256)->MarshalPB(v.mutable_key()));
  v.mutable_hmackey()->set_key(std::string(32, 'm'));
  v.mutable_hmackey()->set_hash(1);
  return v;
}

inline std::unique_ptr<db::CreateSecretKey> NewKey(const std::string& enclave, const std::string& name) {
  auto c = std::make_unique<db::CreateSecretKey>();
  c->msg().set_enclave(enclave);
  c->msg().set_name(name);
  *c->msg().mutable_key() = NewVersion();
  return c;
}

// A cluster of nodes on loopback, each behind its own relay.
class ClusterFixture : public ::testing::Test {
 protected:
  struct Slot {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Relay> relay;
    std::unique_ptr<TestNode> node;
  };

  void SetUp() override {
    auto k = SharedKeys::New();
    ASSERT_TRUE(k.ok()) << k.error().message();
    keys_ = *k;
  }
  void TearDown() override {
    for (auto& s : slots_) {
      if (s.node) s.node->Close();
    }
    slots_.clear();
  }

  // Adds a slot (directory and relay) without a node; returns its index.
  size_t AddSlot() {
    Slot s;
    s.dir = std::make_unique<TempDir>();
    auto r = Relay::New();
    EXPECT_TRUE(r.ok());
    s.relay = std::move(*r);
    slots_.push_back(std::move(s));
    return slots_.size() - 1;
  }
  Addr AddrOf(size_t i) const { return Addr("127.0.0.1", std::to_string(slots_[i].relay->port())); }

  // Starts `n` nodes whose membership is all of them.
  void StartCluster(size_t n, NodeOptions opts = {}) {
    for (size_t i = 0; i < n; ++i) AddSlot();
    Cluster::Map m;
    for (size_t i = 0; i < n; ++i) m[static_cast<int>(i)] = AddrOf(i);
    opts.membership = Cluster(m);
    for (size_t i = 0; i < n; ++i) StartNode(i, opts);
  }
  void StartNode(size_t i, NodeOptions opts = {}) {
    auto node = TestNode::Start(keys_, slots_[i].dir->path(), slots_[i].relay.get(), opts);
    ASSERT_TRUE(node.ok()) << node.error().message();
    slots_[i].node = std::move(*node);
  }
  void StopNode(size_t i) {
    slots_[i].node->Close();
    slots_[i].node.reset();
  }
  TestNode& node(size_t i) { return *slots_[i].node; }
  Relay& relay(size_t i) { return *slots_[i].relay; }

  // The running nodes of the slots in `among` (all when empty).
  std::vector<size_t> Running(std::vector<size_t> among = {}) {
    if (among.empty()) {
      for (size_t i = 0; i < slots_.size(); ++i) among.push_back(i);
    }
    std::vector<size_t> out;
    for (size_t i : among) {
      if (slots_[i].node && !slots_[i].node->LoopEnded()) out.push_back(i);
    }
    return out;
  }

  // Waits until one of `among` leads and every other one follows it; its
  // slot, or -1.
  int WaitForLeader(std::vector<size_t> among = {}) {
    int leader = -1;
    bool ok = Eventually([&] {
      auto nodes = Running(among);
      leader = -1;
      for (size_t i : nodes) {
        if (node(i).state().IsLeader()) {
          if (leader >= 0) return false;
          leader = static_cast<int>(i);
        }
      }
      if (leader < 0) return false;
      int leader_id = node(static_cast<size_t>(leader)).ID();
      for (size_t i : nodes) {
        if (node(i).LeaderID() != leader_id) return false;
      }
      return true;
    });
    return ok ? leader : -1;
  }

  // Waits until every running node in `among` holds commit `n`.
  bool WaitForCommit(uint64_t n, std::vector<size_t> among = {}) {
    return Eventually([&] {
      for (size_t i : Running(among)) {
        if (node(i).Commit() != n) return false;
      }
      return true;
    });
  }

  size_t Follower(int leader) const { return leader == 0 ? 1 : 0; }

  SharedKeys keys_;
  std::vector<Slot> slots_;
};

}  // namespace quarn::cluster::testing

#endif  // QUARN_INTERNAL_CLUSTER_CLUSTER_TESTING_H_
