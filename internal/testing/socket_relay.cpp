/*
 * Relays TCP connections from a loopback port to a target port, with hooks that choose the target,
 * refuse clients and pass on the bytes. Listen must succeed before Start, whose thread accepts
 * clients and gives each connection a pump thread of its own. A pump runs until either side ends,
 * a hook says stop, the generation moves on or the relay is destroyed. The destructor joins all
 * these threads before it closes the listener.
 */
#include "internal/testing/socket_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace quarn::test_support {
namespace {

// How often a quiet connection looks whether it was dropped.
constexpr int kPollMillis = 20;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// The caller owns the returned descriptor; -1 means that nothing is left open.
int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Turns off Nagle's algorithm, so small pieces are sent on at once instead of waiting for
// acknowledgements.
void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

// On false, part of the data may already have been sent.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; SIGPIPE would by default
    // end the process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

SocketRelay::SocketRelay(Hooks hooks) : hooks_(std::move(hooks)) {}

SocketRelay::~SocketRelay() {
  stop_.store(true);
  // The accept loop polls without a time limit, so the flag alone would not wake it; this byte
  // does.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (accept_.joinable()) accept_.join();
  // With the accept thread joined, no new pump can appear. The list is swapped out so that the
  // joins run without holding the mutex.
  std::list<std::thread> pumps;
  {
    MutexLock l(&mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

Error SocketRelay::Listen(uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Error::FromErrno("socket", "", errno);
  // SO_REUSEADDR has to be set before bind; it lets a port be taken again while old connections
  // linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = loopback(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listen_fd_, 128) != 0) {
    return Error::FromErrno("listen", "127.0.0.1:" + std::to_string(port), errno);
  }
  // For port 0 the kernel picks the port, so the real one is read back.
  socklen_t len = sizeof(sa);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  return Error();
}

// Runs prepare on the accept thread, so per-thread state it sets applies to the loop, and blocks
// until its result is known.
Error SocketRelay::Start(const std::function<Error()>& prepare) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno("pipe", "", errno);
  std::promise<Error> ready;
  accept_ = std::thread([this, &prepare, &ready] {
    Error err = prepare ? prepare() : Error();
    // Read before the move, which may leave err without its value.
    const bool ok = !err;
    ready.set_value(std::move(err));
    if (ok) acceptLoop();
  });
  return ready.get_future().get();  // on an error the destructor joins the thread
}

void SocketRelay::acceptLoop() {
  while (!stop_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake byte is never read, so the pipe stays readable once written.
    if (fds[1].revents) break;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The kernel has already completed the handshake, so a refused client sees a connection that
    // closes, not a failed connect.
    if (hooks_.refuse()) {
      ::close(client);
      continue;
    }
    // Asked anew for each client, so the target may change between connections.
    int target = connectLoopback(hooks_.target());
    if (target < 0) {
      ::close(client);
      continue;
    }
    noDelay(client);
    noDelay(target);
    open_.fetch_add(1);
    accepted_.fetch_add(1);
    MutexLock l(&mu_);
    // The generation of the accept, not of the pump's start: a drop in
    // between ends this connection too.
    const uint64_t generation = generation_.load();
    pumps_.emplace_back([this, client, target, generation] { pump(client, target, generation); });
  }
}

// Owns both sockets and closes them at the end. The poll times out after 20 ms, so a quiet
// connection still notices a stop or a new generation.
void SocketRelay::pump(int client, int target, uint64_t generation) {
  std::vector<char> buf(65536);
  const int fds_of[2][2] = {{client, target}, {target, client}};  // [dir] = {from, to}
  bool closed = false;
  while (!closed && !stop_.load() && generation_.load() == generation) {
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    int n = ::poll(fds, 2, kPollMillis);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int dir = 0; dir < 2 && !closed; ++dir) {
      // Hang-ups and errors also go to recv, which reports them as r <= 0; that is tested first,
      // so a negative r is never cast to a size.
      if (!(fds[dir].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::recv(fds_of[dir][0], buf.data(), buf.size(), 0);
      // Checked after the bytes arrived: whatever was sent after
      // DropConnections returned is never passed on.
      closed = r <= 0 || generation_.load() != generation ||
               !hooks_.forward(dir, buf.data(), static_cast<size_t>(r), fds_of[dir][1]);
    }
  }
  ::close(client);
  ::close(target);
  // Lowered last, after both sockets are closed.
  open_.fetch_sub(1);
}

}  // namespace quarn::test_support
