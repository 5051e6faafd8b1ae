/*
 * Builds blocking reads, writes and dials on non-blocking sockets by polling each socket together
 * with an eventfd. TCPConn's calls loop through WaitReady, which looks at the closed flag and the
 * deadline again after every wake-up, so other threads must store the new state first and wake
 * second. DialConn resolves the name, tries the addresses one by one with ConnectOne and hands the
 * connected socket to a TCPConn. Deadlines are absolute steady-clock nanoseconds, so one value
 * bounds lookup and connecting together.
 */
#include "internal/http/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/mutex.h"

#include "internal/http/host_port.h"
#include "internal/base/format.h"

namespace quarn::http {

const Error kErrIOTimeout = Error::New("i/o timeout");

namespace {

const Error kErrClosed = Error::New("use of closed network connection");

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Conn::Clock::now().time_since_epoch()).count();
}

// The eventfd stays readable until drained, so a wake sent just before the other thread enters
// poll is not lost. A failed write is harmless: a full counter is readable already.
void Wake(int wake_fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
}

void Drain(int wake_fd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof(v));
}

// Poll time-out in milliseconds until `deadline_ns` (rounded up), -1 for none.
int PollTimeout(int64_t deadline_ns) {
  if (deadline_ns == 0) return -1;
  int64_t left = deadline_ns - NowNs();
  if (left <= 0) return 0;
  // Rounding up keeps a positive remainder from becoming 0, which ConnectOne takes for expired: 1
  // ns gives 1 ms, 1,500,000 ns gives 2 ms. The cap keeps the value within int.
  return static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1 << 30));
}

}  // namespace

Error ReadFull(Conn* conn, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> n = conn->Read(buf.subspan(got));
    if (!n.ok()) {
      // With a 4-byte buffer, an end after 3 bytes is unexpected; an end after 0 is passed on as
      // plain EOF.
      if (Is(n.error(), kErrEOF) && got > 0) return kErrUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return Error();
}

// Non-blocking mode matters because readiness can be gone by the time of the call; a blocking recv
// would then ignore deadline and Close.
TCPConn::TCPConn(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

TCPConn::~TCPConn() {
  if (!released_) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool TCPConn::WaitReady(short events, Error* err) {
  for (;;) {
    if (closed_.load()) {
      *err = kErrClosed;
      return false;
    }
    // Loaded afresh on each pass, so a deadline changed during the poll takes effect at once.
    int64_t deadline = deadline_ns_.load();
    if (deadline != 0 && NowNs() >= deadline) {
      *err = kErrIOTimeout;
      return false;
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, wake_fd_ >= 0 ? PollTimeout(deadline) : std::min(PollTimeout(deadline), 50));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = Error::FromErrno("poll", "", errno);
      return false;
    }
    if (wake_fd_ >= 0 && (fds[1].revents & POLLIN)) Drain(wake_fd_);
    // Error and hang-up events count as ready too; the recv or send that follows reports the
    // actual cause.
    if (fds[0].revents != 0) return true;
  }
}

Result<size_t> TCPConn::Read(std::span<uint8_t> buf) {
  // A recv of zero bytes returns 0, which would be taken for the end of the stream.
  if (buf.empty()) return size_t{0};
  for (;;) {
    Error err;
    if (!WaitReady(POLLIN, &err)) return Errorf("read tcp: %w", err);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return kErrEOF;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    if (closed_.load()) return Errorf("read tcp: %w", kErrClosed);
    return Error::FromErrno("read tcp", "", errno);
  }
}

Error TCPConn::WaitReadable() {
  Error err;
  if (!WaitReady(POLLIN, &err)) return Errorf("read tcp: %w", err);
  return Error();
}

// Each send may take only part of the data, so the loop resumes at `done`. After an error, a
// prefix may already be on its way; the caller is not told how much.
Error TCPConn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    Error err;
    if (!WaitReady(POLLOUT, &err)) return Errorf("write tcp: %w", err);
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    if (closed_.load()) return Errorf("write tcp: %w", kErrClosed);
    return Error::FromErrno("write tcp", "", errno);
  }
  return Error();
}

void TCPConn::SetDeadline(Clock::time_point deadline) {
  // 0 is reserved for "no deadline", so any other time point is raised to at least 1 and counts as
  // long expired.
  int64_t ns = deadline == Clock::time_point()
                   ? 0
                   : std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              deadline.time_since_epoch())
                                              .count());
  deadline_ns_.store(ns);
  if (wake_fd_ >= 0) Wake(wake_fd_);
}

// Setting closed_ also turns a later Close into a no-op, so it cannot shut down the socket that
// now belongs to the caller; released_ keeps the destructor from closing it.
int TCPConn::Release() {
  closed_.store(true);
  int fd = fd_;
  released_ = true;
  return fd;
}

void TCPConn::Close() {
  if (closed_.exchange(true)) return;
  // The descriptor itself is released by the destructor, so that a thread
  // still polling it never sees a reused number.
  ::shutdown(fd_, SHUT_RDWR);
  if (wake_fd_ >= 0) Wake(wake_fd_);
}

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Connects one socket to `ai` before `deadline`, aborting when ctx ends.
Result<int> ConnectOne(const Context& ctx, const addrinfo* ai, int64_t deadline_ns, int wake_fd) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Error::FromErrno("socket", "", errno);
  auto fail = [&](Error e) -> Result<int> {
    ::close(fd);
    return e;
  };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return fail(Error::FromErrno("connect", "", errno));
  for (;;) {
    // Checked before each poll. A cancellation that arrives after the check still writes to
    // wake_fd, so the poll returns and the next pass sees it.
    if (ctx.Done()) return fail(ctx.Err());
    int timeout = PollTimeout(deadline_ns);
    if (timeout == 0) return fail(kErrIOTimeout);
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::FromErrno("poll", "", errno));
    }
    if (fds[1].revents & POLLIN) Drain(wake_fd);
    if (fds[0].revents != 0) break;
  }
  // Writable only means that the attempt has finished; SO_ERROR tells whether it succeeded.
  int soerr = 0;
  socklen_t len = sizeof(soerr);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return fail(Error::FromErrno("connect", "", soerr));
  return fd;
}

// A name lookup on a thread of its own, so that a cancelled dial (a lost
// race) need not wait for a slow resolver; the thread frees what it finds
// when nobody waits for it any more.
struct Lookup {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  int sys_errno GUARDED_BY(mu) = 0;
  addrinfo* res GUARDED_BY(mu) = nullptr;
  ~Lookup() {
    if (res != nullptr) freeaddrinfo(res);
  }
};

Result<AddrList> Resolve(const Context& ctx, const std::string& host, const std::string& port,
                         int64_t deadline_ns) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
    return AddrList(res);  // a literal address: no lookup
  }
  auto st = std::make_shared<Lookup>();
  // Everything is captured by value because this detached thread may outlive the call.
  std::thread([st, host, port] {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_NUMERICSERV;
    addrinfo* r = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &h, &r);
    // Saved before the lock is taken, since later calls may overwrite errno; it is used for
    // EAI_SYSTEM.
    int e = errno;
    MutexLock lock(&st->mu);
    st->rc = rc;
    st->sys_errno = e;
    st->res = r;
    st->done = true;
    st->cv.SignalAll();
  }).detach();
  // Taking the mutex keeps the signal from falling between the waiter's ctx.Done() check and its
  // wait, where it would be lost and the cancellation noticed only at the deadline.
  Context::Registration reg = ctx.OnDone([st] {
    MutexLock lock(&st->mu);
    st->cv.SignalAll();
  });
  MutexLock lock(&st->mu);
  while (!st->done) {
    if (ctx.Done()) return Errorf("dial tcp: lookup %s: %w", host, ctx.Err());
    int64_t left = deadline_ns - NowNs();
    if (left <= 0) return Errorf("dial tcp: lookup %s: %w", host, kErrIOTimeout);
    st->cv.WaitFor(&st->mu, std::chrono::nanoseconds(left));
  }
  if (st->rc != 0) {
    return Errorf("dial tcp: lookup %s: %s", host,
                  st->rc == EAI_SYSTEM ? std::strerror(st->sys_errno) : gai_strerror(st->rc));
  }
  addrinfo* out = st->res;
  // Ownership moves to the AddrList; without this, ~Lookup would free the list a second time.
  st->res = nullptr;
  return AddrList(out);
}

}  // namespace

Result<std::unique_ptr<Conn>> DialConn(const Context& ctx, std::string_view address,
                                      const TCPDialOptions& options) {
  std::string host, port;
  if (Error e = SplitHostPort(address, &host, &port)) return Errorf("dial tcp %s: %w", address, e);
  if (ctx.Done()) return Errorf("dial tcp %s: %w", address, ctx.Err());
  // One budget for the lookup and all addresses: with a 10 s connect time-out and a context that
  // ends in 3 s, everything together gets 3 s.
  int64_t deadline = NowNs() + options.connect_timeout.nanos();
  if (auto d = ctx.Deadline()) {
    deadline = std::min<int64_t>(
        deadline, std::chrono::duration_cast<std::chrono::nanoseconds>(d->time_since_epoch()).count());
  }
  QUARN_ASSIGN_OR_RETURN(AddrList list, Resolve(ctx, host, port, deadline));

  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return Error::FromErrno("eventfd", "", errno);
  Error first;
  int fd = -1;
  {
    // The enclosing block ends this registration before wake_fd is closed, as the callback writes
    // to that descriptor.
    Context::Registration reg = ctx.OnDone([wake_fd] { Wake(wake_fd); });
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
      Result<int> r = ConnectOne(ctx, ai, deadline, wake_fd);
      if (r.ok()) {
        fd = *r;
        break;
      }
      if (!first) first = r.error();
      // The deadline is shared, so after a time-out the remaining addresses would have no time
      // left.
      if (ctx.Done() || Is(r.error(), kErrIOTimeout)) break;
    }
  }
  ::close(wake_fd);
  if (fd < 0) {
    if (!first) first = Error::New("no addresses");
    return Errorf("dial tcp %s: %w", address, first);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (options.keep_alive.nanos() > 0) {
    // Whole seconds, at least 1: 1500 ms becomes 1, and 500 ms would become 0, which the kernel
    // rejects. The value serves as both idle time and probe interval.
    int secs = static_cast<int>(std::max<int64_t>(1, options.keep_alive.nanos() / 1000000000));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
  }
  return std::unique_ptr<Conn>(new TCPConn(fd));
}

}  // namespace quarn::http
