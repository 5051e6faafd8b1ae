/*
 * Turns a Conn into a plain descriptor. A TCPConn just gives up its socket; any other stream gets
 * a socket pair and two threads that copy bytes in each direction until either side ends. Finished
 * bridges are collected by the next ToFd that needs a bridge, or by Close.
 */
#include "internal/http/conn_bridge.h"

#include <sys/socket.h>

#include <cerrno>

namespace quarn::http {

struct ConnBridges::Bridge {
  std::shared_ptr<Conn> far;   // the stream
  std::shared_ptr<Conn> near;  // our end of the socket pair
  std::atomic<int> running{2};
  std::thread up, down;

  void Shut() {
    far->Close();
    near->Close();
  }
  void Join() {
    if (up.joinable()) up.join();
    if (down.joinable()) down.join();
  }
};

void PumpConn(Conn* from, Conn* to) {
  uint8_t buf[16384];
  for (;;) {
    Result<size_t> n = from->Read(buf);
    if (!n.ok() || to->Write(std::span<const uint8_t>(buf, *n))) break;
  }
  // Closing both ends makes the opposite pump's pending call return, so the two directions end
  // together.
  from->Close();
  to->Close();
}

namespace {

// One direction of a bridge; the bridge has ended once both have.
void Pump(Conn* from, Conn* to, std::atomic<int>* running) {
  PumpConn(from, to);
  running->fetch_sub(1);
}

}  // namespace

ConnBridges::ConnBridges() = default;
ConnBridges::~ConnBridges() { Close(); }

// The caller must hold mu_. Joining is brief here, because a count of 0 means both threads are
// past their last copy.
void ConnBridges::Reap() {
  for (auto it = bridges_.begin(); it != bridges_.end();) {
    if ((*it)->running.load() == 0) {
      (*it)->Join();
      it = bridges_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<OwnedFd> ConnBridges::ToFd(std::unique_ptr<Conn> conn) {
  if (auto* tcp = dynamic_cast<TCPConn*>(conn.get())) return OwnedFd(tcp->Release());
  MutexLock lock(&mu_);
  if (closed_) {
    conn->Close();
    return Error::New("use of closed network connection");
  }
  Reap();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    conn->Close();
    return Error::FromErrno("socketpair", "", errno);
  }
  auto b = std::make_unique<Bridge>();
  b->far = std::move(conn);
  b->near = std::make_shared<TCPConn>(sv[1]);
  Bridge* raw = b.get();
  // The raw pointers stay valid because the Bridge lives on the heap and is destroyed only after
  // both threads are joined.
  raw->up = std::thread(Pump, raw->far.get(), raw->near.get(), &raw->running);
  raw->down = std::thread(Pump, raw->near.get(), raw->far.get(), &raw->running);
  bridges_.push_back(std::move(b));
  return OwnedFd(sv[0]);
}

void ConnBridges::Close() {
  std::list<std::unique_ptr<Bridge>> all;
  {
    MutexLock lock(&mu_);
    closed_ = true;
    all.swap(bridges_);
  }
  // Shutting every bridge before joining any lets them wind down in parallel, outside the lock.
  for (auto& b : all) b->Shut();
  for (auto& b : all) b->Join();
}

size_t ConnBridges::active() const {
  MutexLock lock(&mu_);
  size_t n = 0;
  for (const auto& b : bridges_) n += b->running.load() > 0 ? 1 : 0;
  return n;
}

}  // namespace quarn::http
