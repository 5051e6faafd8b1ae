// ConnBridges hands Conns to code that wants a socket descriptor (the
// engine's dial hook): a TCP connection gives up its own socket; any other
// stream (a tunnel inside a TLS session to a proxy) gets one end of a socket
// pair that two pump threads bridge to it. The pumps belong to the set: a
// bridge ends when either side closes, and closing the set (or destroying
// it) closes every bridge and joins its threads, so none outlives the
// client that owns the set.
#ifndef QUARN_INTERNAL_HTTP_CONN_BRIDGE_H_
#define QUARN_INTERNAL_HTTP_CONN_BRIDGE_H_

#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/http/conn.h"
#include "internal/http/dial.h"

namespace quarn::http {

class ConnBridges {
 public:
  ConnBridges();
  ~ConnBridges();  // Close()
  ConnBridges(const ConnBridges&) = delete;
  ConnBridges& operator=(const ConnBridges&) = delete;

  // The socket of `conn` for its new owner; fails once the set is closed.
  Result<OwnedFd> ToFd(std::unique_ptr<Conn> conn);
  // Closes every bridge and waits for its pumps; later ToFd calls fail.
  void Close();
  // Bridges whose pumps still run.
  size_t active() const;

 private:
  struct Bridge;
  // Joins the pumps of bridges that have ended.
  void Reap() REQUIRES(mu_);

  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::list<std::unique_ptr<Bridge>> bridges_ GUARDED_BY(mu_);
};

// Copies what `from` reads to `to` until either side ends, then closes
// both, so that the pump of the other direction stops too.
void PumpConn(Conn* from, Conn* to);

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_CONN_BRIDGE_H_
