/*
 * Builds network namespaces on threads of their own and connects them with relays that a test can
 * cut. PartitionNet::New makes all namespaces first, because each Link needs the descriptors of
 * the ones it joins. Work reaches a namespace's thread through a queue guarded by mu_, whereas a
 * Link enters namespaces with setns. Cut and Heal only flip an atomic flag that the relay asks
 * about, and Cut also drops the open connections.
 */
#include "e2e/partition_net.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace quarn::e2e {

namespace {

Error bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", "", errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // errno is turned into an Error before close runs, since close may change it.
  Error err;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = Error::FromErrno("ioctl SIOCGIFFLAGS", "lo", errno);
  } else {
    // SIOCSIFFLAGS replaces the whole set of flags, so the current ones are read first and
    // extended.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = Error::FromErrno("ioctl SIOCSIFFLAGS", "lo", errno);
  }
  ::close(fd);
  return err;
}

}  // namespace

Result<std::unique_ptr<NetNamespace>> NetNamespace::New() {
  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  // Carries the set-up result out of the thread; New waits for it, so capturing this local by
  // reference holds.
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
    // thread-self matters: /proc/self would give the namespace of the main thread, which unshare
    // did not move.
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
      // An empty queue here means stop_ is set. Tasks still queued at that point run first, so no
      // Run is left waiting for its promise.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so other threads can queue work meanwhile.
    task();
  }
}

void NetNamespace::Run(const std::function<void()>& fn) {
  std::promise<void> done;
  {
    MutexLock l(&mu_);
    // The references to `fn` and `done` stay valid because Run waits below. Calling Run from the
    // namespace's own thread would wait for itself forever.
    tasks_.push_back([&] {
      fn();
      done.set_value();
    });
  }
  cv_.SignalAll();
  done.get_future().wait();
}

Link::Link(uint16_t port)
    : port_(port),
      relay_({
          .refuse = [this] { return cut_.load(); },
          .target = [this] { return port_; },
          .forward = [](int, const char* data, size_t n, int to) { return test_support::WriteAll(to, data, n); },
      }) {}

Result<std::unique_ptr<Link>> Link::New(const NetNamespace* from, const NetNamespace& to, uint16_t port) {
  std::unique_ptr<Link> link(new Link(port));
  const int from_fd = from != nullptr ? from->fd() : -1;
  Error err = link->relay_.Start([&link, from_fd, to_fd = to.fd(), port]() -> Error {
    // The listening socket belongs to the namespace it was made in; the
    // thread then moves on, so that the sockets it connects are made in the
    // target's namespace.
    if (from_fd >= 0 && ::setns(from_fd, CLONE_NEWNET) != 0) return Error::FromErrno("setns", "", errno);
    QUARN_RETURN_IF_ERROR(link->relay_.Listen(port));
    if (::setns(to_fd, CLONE_NEWNET) != 0) return Error::FromErrno("setns", "", errno);
    return Error();
  });
  if (err) return err;  // the destructor joins the accept thread
  return link;
}

void Link::Cut() {
  // The flag is set first; in the other order, a connection accepted between the two steps would
  // outlive the cut.
  cut_.store(true);
  relay_.DropConnections();
}

Result<std::unique_ptr<PartitionNet>> PartitionNet::New(const std::vector<uint16_t>& ports) {
  std::unique_ptr<PartitionNet> net(new PartitionNet());
  const size_t n = ports.size();
  for (size_t i = 0; i < n; i++) {
    QUARN_ASSIGN_OR_RETURN(std::unique_ptr<NetNamespace> ns, NetNamespace::New());
    net->namespaces_.push_back(std::move(ns));
  }
  // With three nodes, the link from 2 to 0 sits at 2 * 3 + 0 = 6, and slots 0, 4 and 8 stay null.
  net->links_.resize(n * n);
  for (size_t to = 0; to < n; to++) {
    // The same port can be listened on in several namespaces, as each has its own ports; the
    // target's own namespace gets no relay, which leaves the port to its server.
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
    // Skips the null diagonal. A link that was not cut is unaffected by Heal.
    if (l != nullptr) l->Heal();
  }
}

}  // namespace quarn::e2e
