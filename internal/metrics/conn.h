// Counting of network connections: how many were opened, how long they
// lived, how many are open and the bytes they carried, per direction
// ("in" for accepted, "out" for dialled connections).
//
// The HTTPS engine owns its sockets, so a connection is counted from its
// file descriptor: Listener::Accepted and Dialer::DialContext count it as
// opened and hand out a Conn that counts it closed when it is released.
// Bytes come from the kernel's own per-socket counts (TCP_INFO), read
// whenever the set is sampled (before every exposition) and when the Conn
// closes; a Conn whose socket has gone (its descriptor closed or reused)
// is closed at the next sampling, so a connection that nobody releases is
// still counted out.
//
//   metrics::Listener listener(*m);   // outlived by the Metrics
//   server_config.on_connection = [&](int fd) -> std::shared_ptr<void> {
//     return listener.Accepted(fd);   // released just before the socket closes
//   };
//   metrics::Dialer dialer(*m);
//   client_config.dial = dialer.Func();  // connect 15 s, keep-alive 10 s
#ifndef QUARN_INTERNAL_METRICS_CONN_H_
#define QUARN_INTERNAL_METRICS_CONN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/http/dial.h"
#include "internal/metrics/registry.h"

namespace quarn::metrics {

// The five series of one direction, resolved once.
struct ConnSeries {
  Counter* total = nullptr;     // connections opened
  Histogram* duration = nullptr;  // lifetime in seconds
  Counter* read_n = nullptr;    // bytes received
  Counter* write_n = nullptr;   // bytes sent
  Gauge* open = nullptr;        // connections open now
  std::shared_ptr<const void> owner;  // keeps the series alive
};

// One counted connection.
class Conn {
 public:
  // Counts the connection as opened. `fd` (-1: none) is the socket whose
  // byte counts Sample reads.
  Conn(const ConnSeries& series, int fd);
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Exact byte counts from a caller that sees the reads and writes (use
  // these or the socket's counts, not both).
  void Read(int64_t n);
  void Wrote(int64_t n);

  // Adds what the socket sent and received since the last sampling; false
  // once the socket is gone.
  bool Sample();
  // The first call samples a last time, observes the lifetime (in seconds,
  // rounded to the millisecond) and lowers the open gauge; later calls do
  // nothing.
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  bool SampleLocked() REQUIRES(mu_);

  const ConnSeries series_;
  const std::chrono::steady_clock::time_point started_at_;
  std::atomic<bool> closed_{false};
  Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  uint64_t inode_ GUARDED_BY(mu_) = 0;  // the socket's identity, to tell a reused descriptor
  uint64_t received_ GUARDED_BY(mu_) = 0;
  // The kernel counts the handshake's SYN among the acknowledged bytes.
  uint64_t sent_ GUARDED_BY(mu_) = 1;
};

// The open connections of one direction.
class ConnSet {
 public:
  explicit ConnSet(ConnSeries series) : series_(series) {}

  // Counts a new connection on `fd`. The caller holds the Conn for the
  // connection's life, and letting go of its last copy closes it (release
  // it before the socket closes); when `owned` is false the set keeps it and
  // closes it once its socket is gone.
  std::shared_ptr<Conn> Open(int fd, bool owned = true);
  // Samples every open connection and forgets the closed ones.
  void Sample();
  const ConnSeries& series() const { return series_; }

 private:
  const ConnSeries series_;
  Mutex mu_;
  std::vector<std::weak_ptr<Conn>> owned_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Conn>> kept_ GUARDED_BY(mu_);
  size_t sweep_at_ GUARDED_BY(mu_) = 64;
};

// The connection sets of one Metrics, sampled before every exposition.
class ConnSets {
 public:
  void Track(std::shared_ptr<ConnSet> set);
  void Untrack(const ConnSet* set);
  void Sample();

 private:
  Mutex mu_;
  std::vector<std::shared_ptr<ConnSet>> sets_ GUARDED_BY(mu_);
};

class Metrics;

// The accepting side: io "in". It and its connections may outlive the
// Metrics.
class Listener {
 public:
  explicit Listener(Metrics& m);
  ~Listener();
  // Counts a connection the server accepted.
  std::shared_ptr<Conn> Accepted(int fd) { return set_->Open(fd); }
  ConnSet& set() { return *set_; }

 private:
  std::weak_ptr<ConnSets> sets_;  // the Metrics'
  std::shared_ptr<ConnSet> set_;
};

// The dialling side: io "out", with the dialer's settings. It and its
// connections may outlive the Metrics.
class Dialer {
 public:
  explicit Dialer(Metrics& m);
  ~Dialer();

  Duration connect_timeout = Duration::Seconds(15);
  Duration keep_alive = Duration::Seconds(10);  // TCP keep-alive period; 0: off

  struct Dialed {
    http::OwnedFd fd;
    std::shared_ptr<Conn> conn;
  };
  // Connects to "host:port" over "tcp" (also "tcp4", "tcp6"); a failure
  // counts nothing.
  Result<Dialed> DialContext(const Context& ctx, const std::string& network, const std::string& address);
  // The engine client's dial hook: each connection is counted, and counted
  // out once its socket is gone.
  http::DialFunc Func();
  ConnSet& set() { return *set_; }

 private:
  std::weak_ptr<ConnSets> sets_;  // the Metrics'
  std::shared_ptr<ConnSet> set_;
};

}  // namespace quarn::metrics

#endif  // QUARN_INTERNAL_METRICS_CONN_H_
