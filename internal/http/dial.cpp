/*
 * Opens TCP connections with non-blocking sockets, so that a deadline or a cancelled context can
 * end the wait. DialTCP resolves the host and tries its addresses in turn, using WaitFd to wait
 * for each connect. An OwnedFd holds every attempt's socket, which closes it on each path that
 * does not return it.
 */
#include "internal/http/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/format.h"
#include "internal/http/dial_internal.h"
#include "internal/http/url.h"

namespace quarn::http {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Error WaitFd(int fd, short events, const Context& ctx, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error::New("i/o timeout");
    // The cast rounds down, so 0.4 ms left becomes 0 and poll would spin; adding 1 makes it wait 1
    // ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    // Short slices so that a cancelled context ends the wait promptly.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 20)));
    // Ready can also mean an error or hang-up, which poll reports whatever events asks for, so
    // callers must check the outcome themselves.
    if (rc > 0) return Error();
    if (rc < 0 && errno != EINTR) return Error::FromErrno("poll", "", errno);
  }
}

Result<OwnedFd> DialTCP(const Context& ctx, const std::string& host, uint16_t port, Duration timeout,
                        Duration keep_alive) {
  // One deadline covers the whole address list; a timeout of zero or less means 30 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.nanos() > 0 ? timeout.nanos() : int64_t{30} * 1000000000);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Errorf("dial tcp %s: lookup %s: %s", JoinHostPort(host, port), host, gai_strerror(rc));
  Error last = Error::New("no addresses");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    OwnedFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = Error::FromErrno("socket", "", errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Error::FromErrno("connect", "", errno);
      continue;
    }
    // Writable only says that the connect has finished; SO_ERROR below tells whether it succeeded.
    Error err = WaitFd(fd.get(), POLLOUT, ctx, deadline);
    if (!err) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) err = Error::FromErrno("connect", "", soerr);
    }
    if (err) {
      last = err;
      // A context that has ended would fail the remaining addresses too.
      if (ctx.Done()) break;
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keep_alive.nanos() > 0) {
      // The options take whole seconds and refuse 0: 2.5 s becomes 2, and 300 ms is raised to 1.
      int secs = static_cast<int>(std::max<int64_t>(1, keep_alive.nanos() / 1000000000));
      ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    ::freeaddrinfo(res);
    // The socket is handed over still in non-blocking mode.
    return fd;
  }
  ::freeaddrinfo(res);
  // Context errors go back bare, without the dial prefix; otherwise the last address's failure is
  // reported.
  if (Is(last, kErrCanceled) || Is(last, kErrDeadlineExceeded)) return last;
  return Errorf("dial tcp %s: %w", JoinHostPort(host, port), last);
}

}  // namespace quarn::http
