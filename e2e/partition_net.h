// A network for partition tests: every node in a network namespace of its
// own, made by the test and gone with it, and a relay for each direction of
// each pair of nodes. All nodes advertise 127.0.0.1 addresses; inside node
// j's namespace the port of node i is a relay that carries j's calls to i,
// so cutting that one relay fails exactly the calls j makes to i. The
// test's own namespace holds a relay to every node that is never cut, so
// clients and probes always reach each side of a partition.
#ifndef QUARN_E2E_PARTITION_NET_H_
#define QUARN_E2E_PARTITION_NET_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/testing/socket_relay.h"

namespace quarn::e2e {

// A fresh network namespace with its loopback interface up. One thread of
// its own lives inside it for the namespace's whole life: a child forked
// there stays in the namespace, and since a child of the harness dies with
// the thread that forked it, that thread must outlive the child.
class NetNamespace {
 public:
  static Result<std::unique_ptr<NetNamespace>> New();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Runs `fn` on the namespace's thread and waits for it.
  void Run(const std::function<void()>& fn);
  // An open handle of the namespace, for setns.
  int fd() const { return fd_; }

 private:
  NetNamespace() = default;
  void loop();

  int fd_ = -1;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Listens on 127.0.0.1:`port` inside `from` (null: the test's namespace)
// and relays every connection to 127.0.0.1:`port` inside `to`. While cut,
// open connections are closed and new ones closed at once, so the caller
// fails fast instead of waiting for a time-out.
class Link {
 public:
  static Result<std::unique_ptr<Link>> New(const NetNamespace* from, const NetNamespace& to, uint16_t port);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void Cut();
  void Heal() { cut_.store(false); }
  bool cut() const { return cut_.load(); }

 private:
  explicit Link(uint16_t port);

  const uint16_t port_;
  std::atomic<bool> cut_{false};
  test_support::SocketRelay relay_;  // last: its threads read the fields above
};

// `ports.size()` nodes, node i reached at 127.0.0.1:ports[i] from every
// namespace, the test's included.
class PartitionNet {
 public:
  static Result<std::unique_ptr<PartitionNet>> New(const std::vector<uint16_t>& ports);

  NetNamespace& ns(int i) { return *namespaces_[static_cast<size_t>(i)]; }
  int size() const { return static_cast<int>(namespaces_.size()); }

  // Calls from node `from` to node `to` fail; the other direction is kept.
  void Cut(int from, int to) { link(from, to).Cut(); }
  // Both directions between `a` and `b`.
  void CutBoth(int a, int b) {
    Cut(a, b);
    Cut(b, a);
  }
  // Node `i` reaches no other node and none reaches it.
  void Isolate(int i);
  void HealAll();

 private:
  PartitionNet() = default;
  Link& link(int from, int to) {
    return *links_[static_cast<size_t>(from) * namespaces_.size() + static_cast<size_t>(to)];
  }

  std::vector<std::unique_ptr<NetNamespace>> namespaces_;
  std::vector<std::unique_ptr<Link>> links_;  // [from * n + to]; null where from == to
  std::vector<std::unique_ptr<Link>> entries_;  // from the test's namespace to each node
};

}  // namespace quarn::e2e

#endif  // QUARN_E2E_PARTITION_NET_H_
