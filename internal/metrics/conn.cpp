#include "internal/metrics/conn.h"

#include <netinet/in.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with the byte counts
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/http/dial_internal.h"
#include "internal/metrics/metrics.h"

namespace quarn::metrics {
namespace {

// The socket's inode: unique among live sockets, so a descriptor that was
// closed and handed to another socket shows a different one.
uint64_t SocketInode(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

}  // namespace

Conn::Conn(const ConnSeries& series, int fd)
    : series_(series), started_at_(std::chrono::steady_clock::now()), fd_(fd) {
  inode_ = SocketInode(fd);
  if (series_.total) series_.total->Add(1);
  if (series_.open) series_.open->Add(1);
}

void Conn::Read(int64_t n) {
  if (n > 0 && series_.read_n) series_.read_n->Add(static_cast<double>(n));
}

void Conn::Wrote(int64_t n) {
  if (n > 0 && series_.write_n) series_.write_n->Add(static_cast<double>(n));
}

bool Conn::SampleLocked() {
  if (inode_ == 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  const bool read = ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
  // The descriptor may have been closed and reused between the checks:
  // the reading counts only when the same socket is there after it.
  if (!read || SocketInode(fd_) != inode_) {
    inode_ = 0;
    return false;
  }
  if (len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    if (info.tcpi_bytes_received > received_) {
      Read(static_cast<int64_t>(info.tcpi_bytes_received - received_));
      received_ = info.tcpi_bytes_received;
    }
    if (info.tcpi_bytes_acked > sent_) {
      Wrote(static_cast<int64_t>(info.tcpi_bytes_acked - sent_));
      sent_ = info.tcpi_bytes_acked;
    }
  }
  return true;
}

bool Conn::Sample() {
  if (closed()) return false;
  MutexLock l(&mu_);
  return SampleLocked();
}

void Conn::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  {
    MutexLock l(&mu_);
    (void)SampleLocked();
    inode_ = 0;
    fd_ = -1;
  }
  const double ms = std::round(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_at_).count());
  if (series_.duration) series_.duration->Observe(ms / 1000.0);
  if (series_.open) series_.open->Add(-1);
}

std::shared_ptr<Conn> ConnSet::Open(int fd, bool owned) {
  auto c = std::make_shared<Conn>(series_, fd);
  // The caller's handle closes the connection when the caller lets go,
  // while the socket is still there to be sampled: an exposition that holds
  // the connection at that moment would otherwise close it only after the
  // socket is gone, and lose its last bytes.
  std::shared_ptr<Conn> handle = c;
  if (owned) handle = std::shared_ptr<Conn>(c.get(), [c](Conn* conn) { conn->Close(); });
  bool sweep = false;
  {
    MutexLock l(&mu_);
    if (owned) {
      owned_.push_back(c);
    } else {
      kept_.push_back(c);
    }
    // Without expositions nothing would forget closed connections: sweep
    // whenever the lists have doubled since the last sweep.
    if (owned_.size() + kept_.size() >= sweep_at_) {
      sweep = true;
      sweep_at_ = std::numeric_limits<size_t>::max();
    }
  }
  if (sweep) {
    Sample();
    MutexLock l(&mu_);
    sweep_at_ = std::max<size_t>(64, 2 * (owned_.size() + kept_.size()));
  }
  return handle;
}

void ConnSet::Sample() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    MutexLock l(&mu_);
    std::erase_if(owned_, [&](const std::weak_ptr<Conn>& w) {
      std::shared_ptr<Conn> c = w.lock();
      if (!c || c->closed()) return true;
      live.push_back(std::move(c));
      return false;
    });
    std::erase_if(kept_, [&](const std::shared_ptr<Conn>& c) {
      if (c->closed()) return true;
      live.push_back(c);
      return false;
    });
  }
  // Sampled outside the set's lock; a kept connection whose socket is gone
  // is counted out here.
  for (const auto& c : live) {
    if (!c->Sample()) c->Close();
  }
  MutexLock l(&mu_);
  std::erase_if(kept_, [](const std::shared_ptr<Conn>& c) { return c->closed(); });
}

void ConnSets::Track(std::shared_ptr<ConnSet> set) {
  MutexLock l(&mu_);
  sets_.push_back(std::move(set));
}

void ConnSets::Untrack(const ConnSet* set) {
  MutexLock l(&mu_);
  std::erase_if(sets_, [set](const std::shared_ptr<ConnSet>& s) { return s.get() == set; });
}

void ConnSets::Sample() {
  std::vector<std::shared_ptr<ConnSet>> sets;
  {
    MutexLock l(&mu_);
    sets = sets_;
  }
  for (const auto& set : sets) set->Sample();
}

namespace {

std::weak_ptr<ConnSets> TrackIn(Metrics& m, std::shared_ptr<ConnSet> set) {
  m.conn_sets()->Track(std::move(set));
  return m.conn_sets();
}

void UntrackFrom(const std::weak_ptr<ConnSets>& sets, const ConnSet* set) {
  if (auto s = sets.lock()) s->Untrack(set);
}

}  // namespace

Listener::Listener(Metrics& m) : set_(std::make_shared<ConnSet>(m.ConnSeriesOf("in"))) { sets_ = TrackIn(m, set_); }

Listener::~Listener() { UntrackFrom(sets_, set_.get()); }

Dialer::Dialer(Metrics& m) : set_(std::make_shared<ConnSet>(m.ConnSeriesOf("out"))) { sets_ = TrackIn(m, set_); }

Dialer::~Dialer() { UntrackFrom(sets_, set_.get()); }

Result<Dialer::Dialed> Dialer::DialContext(const Context& ctx, const std::string& network,
                                           const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Errorf("dial %s %s: unknown network %s", network, address, network);
  }
  // "host:port", the host of an IPv6 address in brackets.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("dial %s %s: missing port in address", network, address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port_text = address.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return Errorf("dial %s %s: invalid port %q", network, address, port_text);
  }
  QUARN_ASSIGN_OR_RETURN(http::OwnedFd fd,
                         http::DialTCP(ctx, host, static_cast<uint16_t>(port), connect_timeout, keep_alive));
  std::shared_ptr<Conn> conn = set_->Open(fd.get());
  return Dialed{std::move(fd), std::move(conn)};
}

http::DialFunc Dialer::Func() {
  std::weak_ptr<ConnSet> set = set_;
  const Duration timeout = connect_timeout, keep = keep_alive;
  return [set, timeout, keep](const Context& ctx, const std::string& host, uint16_t port) -> Result<http::OwnedFd> {
    QUARN_ASSIGN_OR_RETURN(http::OwnedFd fd, http::DialTCP(ctx, host, port, timeout, keep));
    // The client owns the descriptor and closes it unseen: the set keeps
    // the Conn and counts it out once the socket is gone.
    if (auto s = set.lock()) (void)s->Open(fd.get(), /*owned=*/false);
    return fd;
  };
}

}  // namespace quarn::metrics
