#include "e2e/partition_net.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace quarn::e2e {

namespace {

constexpr int kPollMillis = 20;

Error bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", "", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  Error err;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = Error::FromErrno("ioctl SIOCGIFFLAGS", "lo", errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = Error::FromErrno("ioctl SIOCSIFFLAGS", "lo", errno);
  }
  ::close(fd);
  return err;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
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

Result<std::unique_ptr<NetNamespace>> NetNamespace::New() {
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  std::promise<Error> made;
  NetNamespace* self = ns.get();
  ns->thread_ = std::thread([self, &made] {
    // A network namespace is a property of the thread: unsharing it here
    // moves this thread alone.
    if (::unshare(CLONE_NEWNET) != 0) {
      made.set_value(Error::FromErrno("unshare CLONE_NEWNET", "", errno));
      return;
    }
    if (Error err = bringLoopbackUp()) {
      made.set_value(err);
      return;
    }
    self->fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (self->fd_ < 0) {
      made.set_value(Error::FromErrno("open", "/proc/thread-self/ns/net", errno));
      return;
    }
    made.set_value(Error());
    self->loop();
  });
  Error err = made.get_future().get();
  if (err) {
    ns->thread_.join();
    return err;
  }
  return ns;
}

NetNamespace::~NetNamespace() {
  {
    MutexLock l(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void NetNamespace::loop() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock l(&mu_);
      while (!stop_ && tasks_.empty()) cv_.Wait(&mu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void NetNamespace::Run(const std::function<void()>& fn) {
  std::promise<void> done;
  {
    MutexLock l(&mu_);
    tasks_.push_back([&] {
      fn();
      done.set_value();
    });
  }
  cv_.SignalAll();
  done.get_future().wait();
}

Result<std::unique_ptr<Link>> Link::New(const NetNamespace* from, const NetNamespace& to, uint16_t port) {
  std::unique_ptr<Link> link(new Link());
  link->port_ = port;
  if (::pipe2(link->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Error::FromErrno("pipe", "", errno);
  std::promise<Error> ready;
  Link* self = link.get();
  const int from_fd = from != nullptr ? from->fd() : -1;
  link->accept_ = std::thread(
      [self, from_fd, to_fd = to.fd(), &ready] { self->acceptLoop(from_fd, to_fd, [&](Error e) { ready.set_value(e); }); });
  if (Error err = ready.get_future().get()) return err;  // the destructor joins the loop
  return link;
}

Link::~Link() {
  stop_.store(true);
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (accept_.joinable()) accept_.join();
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

void Link::Cut() {
  cut_.store(true);
  generation_.fetch_add(1);
}

void Link::acceptLoop(int from_fd, int to_fd, std::function<void(Error)> ready) {
  // The listening socket belongs to the namespace it was made in; the
  // thread then moves on, so that the sockets it connects are made in the
  // target's namespace.
  if (from_fd >= 0 && ::setns(from_fd, CLONE_NEWNET) != 0) return ready(Error::FromErrno("setns", "", errno));
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return ready(Error::FromErrno("socket", "", errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = loopback(port_);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listen_fd_, 128) != 0) {
    return ready(Error::FromErrno("listen", "127.0.0.1:" + std::to_string(port_), errno));
  }
  if (::setns(to_fd, CLONE_NEWNET) != 0) return ready(Error::FromErrno("setns", "", errno));
  ready(Error());

  while (!stop_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (cut_.load()) {
      ::close(client);
      continue;
    }
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(port_);
    if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      if (target >= 0) ::close(target);
      ::close(client);
      continue;
    }
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    MutexLock l(&mu_);
    pumps_.emplace_back([this, client, target] { pump(client, target); });
  }
}

void Link::pump(int client, int target) {
  const uint64_t generation = generation_.load();
  std::vector<char> buf(65536);
  const int fds_of[2][2] = {{client, target}, {target, client}};  // [dir] = {from, to}
  bool closed = false;
  while (!closed && !stop_.load() && generation_.load() == generation) {
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    int n = ::poll(fds, 2, kPollMillis);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int dir = 0; dir < 2 && !closed; ++dir) {
      if (!(fds[dir].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::recv(fds_of[dir][0], buf.data(), buf.size(), 0);
      // Checked after the bytes arrived: whatever was sent after a Cut
      // returned is never passed on.
      closed = r <= 0 || generation_.load() != generation ||
               !writeAll(fds_of[dir][1], buf.data(), static_cast<size_t>(r));
    }
  }
  ::close(client);
  ::close(target);
}

Result<std::unique_ptr<PartitionNet>> PartitionNet::New(const std::vector<uint16_t>& ports) {
  std::unique_ptr<PartitionNet> net(new PartitionNet());
  const size_t n = ports.size();
  for (size_t i = 0; i < n; i++) {
    QUARN_ASSIGN_OR_RETURN(std::unique_ptr<NetNamespace> ns, NetNamespace::New());
    net->namespaces_.push_back(std::move(ns));
  }
  net->links_.resize(n * n);
  for (size_t to = 0; to < n; to++) {
    QUARN_ASSIGN_OR_RETURN(std::unique_ptr<Link> entry, Link::New(nullptr, *net->namespaces_[to], ports[to]));
    net->entries_.push_back(std::move(entry));
    for (size_t from = 0; from < n; from++) {
      if (from == to) continue;
      QUARN_ASSIGN_OR_RETURN(net->links_[from * n + to],
                             Link::New(net->namespaces_[from].get(), *net->namespaces_[to], ports[to]));
    }
  }
  return net;
}

void PartitionNet::Isolate(int i) {
  for (int j = 0; j < size(); j++) {
    if (j != i) CutBoth(i, j);
  }
}

void PartitionNet::HealAll() {
  for (auto& l : links_) {
    if (l != nullptr) l->Heal();
  }
}

}  // namespace quarn::e2e
