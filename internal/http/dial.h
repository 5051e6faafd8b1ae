// DialFunc is the hook through which a caller supplies the connections of an
// http::Client instead of the built-in dialer (direct TCP, or an HTTP CONNECT
// tunnel through a proxy from the environment).
//
// Contract:
//  - The hook is called once per new connection, on a thread of the client's
//    own (never on the caller's request thread and never with a client lock
//    held), with the request's context and the target host and port taken
//    from the request URL (a literal IPv6 host without brackets).
//  - It returns a connected stream socket file descriptor: a plain TCP
//    connection to the target or the far end of a tunnel (HTTP CONNECT or
//    SOCKS5) that already leads there. No byte may have been read from it
//    that belongs to the server. The client takes ownership: it closes the
//    descriptor on every path, also when its own TLS handshake fails.
//  - The client performs the TLS handshake over it (server name, ALPN, trust
//    and client certificate from the client's settings), so the hook never
//    deals with TLS towards the target. (A caller that runs the handshake
//    itself hands over established sessions through ClientConfig::dial_tls
//    instead.)
//  - Proxy settings of the client are not applied to hooked connections: the
//    hook decides the whole path.
//  - An error from the hook fails the request with that error (wrapped as
//    "dial host:port: <error>"); a cancelled context should end a pending
//    dial promptly with kErrCanceled.
#ifndef QUARN_INTERNAL_HTTP_DIAL_H_
#define QUARN_INTERNAL_HTTP_DIAL_H_

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quarn::http {

// A connected socket whose ownership passes to whoever holds it.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.Release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

using DialFunc = std::function<Result<OwnedFd>(const Context& ctx, const std::string& host, uint16_t port)>;

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_DIAL_H_
