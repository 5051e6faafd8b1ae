// SocketRelay is the machinery of a TCP relay on loopback for tests: one
// thread accepts on the listening socket and connects each client to the
// target, and one thread per connection copies both ways until either side
// closes, the relay stops, or DropConnections ends it. What becomes of the
// traffic (passed on, held back, thrown away, refused) is up to the hooks
// of the relay that owns it, so each kind of fault lives with its owner.
#ifndef QUARN_INTERNAL_TESTING_SOCKET_RELAY_H_
#define QUARN_INTERNAL_TESTING_SOCKET_RELAY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace quarn::test_support {

class SocketRelay {
 public:
  struct Hooks {
    // Whether a new connection is closed at once instead of relayed.
    std::function<bool()> refuse;
    // The loopback port a new connection is relayed to.
    std::function<uint16_t()> target;
    // Hands on `n` bytes read in direction `dir` (0: what the client sent,
    // 1: what the target answered) to the socket `to`; false ends the
    // connection.
    std::function<bool(int dir, const char* data, size_t n, int to)> forward;
  };

  // The hooks run on the relay's threads until its destructor returns: an
  // owner declares its SocketRelay after everything the hooks touch.
  explicit SocketRelay(Hooks hooks);
  ~SocketRelay();
  SocketRelay(const SocketRelay&) = delete;
  SocketRelay& operator=(const SocketRelay&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port) in the network namespace
  // of the calling thread.
  Error Listen(uint16_t port);
  // Starts the accept thread. `prepare`, when given, runs on that thread
  // first (it may call Listen, and move the thread into the namespace the
  // targets are connected in); its error is Start's, and then no
  // connection is accepted.
  Error Start(const std::function<Error()>& prepare = nullptr);

  uint16_t port() const { return port_; }
  // Ends every open connection; bytes read after this are not handed on.
  void DropConnections() { generation_.fetch_add(1); }
  size_t connections() const { return open_.load(); }
  // Connections relayed since the start: what DropConnections ended is
  // dialled again as new ones.
  uint64_t accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  // Copies until the relay stops or DropConnections moves on from `generation`.
  void pump(int client, int target, uint64_t generation);

  const Hooks hooks_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<uint64_t> generation_{0};  // DropConnections moves it on
  std::atomic<bool> stop_{false};
  std::atomic<size_t> open_{0};
  std::atomic<uint64_t> accepted_{0};
  Mutex mu_;
  std::list<std::thread> pumps_ GUARDED_BY(mu_);
  std::thread accept_;
};

// Writes all `n` bytes to the socket; false when it fails first.
bool WriteAll(int fd, const char* data, size_t n);

}  // namespace quarn::test_support

#endif  // QUARN_INTERNAL_TESTING_SOCKET_RELAY_H_
