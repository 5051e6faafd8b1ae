#include "internal/cluster/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quarn::cluster::testing {
namespace {

constexpr int kPollMillis = 20;

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Relay>> Relay::New(uint16_t target_port) {
  std::unique_ptr<Relay> r(new Relay());
  r->target_.store(target_port);
  r->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listen_fd_ < 0) return Error::FromErrno("socket", "", errno);
  int one = 1;
  ::setsockopt(r->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(r->listen_fd_, 128) != 0) {
    return Error::FromErrno("listen", "127.0.0.1:0", errno);
  }
  socklen_t len = sizeof(sa);
  ::getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  r->port_ = ntohs(sa.sin_port);
  if (::pipe2(r->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno("pipe", "", errno);
  Relay* self = r.get();
  r->accept_ = std::thread([self] { self->acceptLoop(); });
  return r;
}

Relay::~Relay() {
  stop_.store(true);
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (accept_.joinable()) accept_.join();
  std::list<std::thread> conns;
  {
    MutexLock l(&mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Relay::Set(Mode m, Direction dir, Duration delay) {
  for (int d = 0; d < 2; ++d) {
    if (dir == Direction::kBoth || static_cast<int>(dir) == d + 1) {
      delay_ns_[d].store(delay.nanos());
      mode_[d].store(static_cast<int>(m));
    }
  }
  if (m == Mode::kDrop) DropConnections();
}

void Relay::DropConnections() { generation_.fetch_add(1); }

void Relay::acceptLoop() {
  while (!stop_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (mode(0) == Mode::kDrop || mode(1) == Mode::kDrop) {
      ::close(client);
      continue;
    }
    int target = connectLoopback(target_.load());
    if (target < 0) {
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    open_.fetch_add(1);
    MutexLock l(&mu_);
    conns_.emplace_back([this, client, target] { pump(client, target); });
  }
}

void Relay::pump(int client, int target) {
  const uint64_t generation = generation_.load();
  std::vector<char> buf(65536);
  const int fds_of[2][2] = {{client, target}, {target, client}};  // [dir] = {from, to}
  while (!stop_.load() && generation_.load() == generation) {
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    int n = ::poll(fds, 2, kPollMillis);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    bool closed = false;
    for (int dir = 0; dir < 2 && !closed; ++dir) {
      if (!(fds[dir].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::recv(fds_of[dir][0], buf.data(), buf.size(), 0);
      if (r <= 0) {
        closed = true;
        break;
      }
      switch (mode(dir)) {
        case Mode::kPass:
          closed = !writeAll(fds_of[dir][1], buf.data(), static_cast<size_t>(r));
          break;
        case Mode::kDelay:
          std::this_thread::sleep_for(std::chrono::nanoseconds(delay_ns_[dir].load()));
          closed = !writeAll(fds_of[dir][1], buf.data(), static_cast<size_t>(r));
          break;
        case Mode::kBlackhole:
          break;
        case Mode::kDrop:
          closed = true;
          break;
      }
    }
    if (closed) break;
  }
  ::close(client);
  ::close(target);
  open_.fetch_sub(1);
}

}  // namespace quarn::cluster::testing
