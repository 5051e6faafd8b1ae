// Relay is a TCP relay on loopback for tests: it stands between a node and
// its peers and breaks the link on demand, so that partitions, slow links
// and lost replies can be made without touching the node. Each direction
// can be passed, delayed, blackholed (bytes read and thrown away, the
// connection held open) or dropped (connections closed at once).
#ifndef QUARN_INTERNAL_CLUSTER_RELAY_H_
#define QUARN_INTERNAL_CLUSTER_RELAY_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/testing/socket_relay.h"

namespace quarn::cluster::testing {

class Relay {
 public:
  enum class Mode { kPass, kDelay, kBlackhole, kDrop };
  enum class Direction {
    kBoth,
    kToTarget,    // what the connecting side sends
    kFromTarget,  // what the target answers
  };

  // Listens on 127.0.0.1 at a port of its own and relays to `target_port`.
  static Result<std::unique_ptr<Relay>> New(uint16_t target_port = 0);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t port() const { return relay_.port(); }
  // New connections go to this port.
  void SetTarget(uint16_t port) { target_.store(port); }
  void Set(Mode mode, Direction dir = Direction::kBoth, Duration delay = Duration());
  void Heal() { Set(Mode::kPass); }
  // Closes every open connection (new ones are relayed as the modes say).
  void DropConnections() { relay_.DropConnections(); }
  size_t connections() const { return relay_.connections(); }
  uint64_t accepted() const { return relay_.accepted(); }

 private:
  Relay();
  // Passes on, holds back or throws away what was read in direction `dir`.
  bool forward(int dir, const char* data, size_t n, int to);
  Mode mode(int dir) const { return static_cast<Mode>(mode_[dir].load()); }

  std::atomic<uint16_t> target_{0};
  std::atomic<int> mode_[2] = {0, 0};
  std::atomic<int64_t> delay_ns_[2] = {0, 0};
  test_support::SocketRelay relay_;  // last: its threads read the fields above
};

}  // namespace quarn::cluster::testing

#endif  // QUARN_INTERNAL_CLUSTER_RELAY_H_
