// A server-side TLS session over a TCP socket, driven by the socket's event
// loop. Unlike asio::ssl::stream it has no memory BIO pair: OpenSSL sends
// its records straight to the kernel and takes received bytes from one
// buffer that the loop fills, so a record is copied once on the way in and
// never on the way out, and each operation costs one loop hop instead of
// several. One loop thread drives each socket; a read and a write may be
// pending at once, as OpenSSL allows.
#ifndef QUARN_INTERNAL_HTTP_TLS_SOCKET_H_
#define QUARN_INTERNAL_HTTP_TLS_SOCKET_H_

#include <cstddef>
#include <memory>
#include <utility>

#include "internal/base/openssl.h"
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>

namespace quarn::http {

class TlsSocket {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;

  // Takes `sock` and starts a server session of `ctx` on it.
  TlsSocket(Socket sock, SSL_CTX* ctx);
  // Only while no operation is pending.
  TlsSocket(TlsSocket&& other) noexcept;
  TlsSocket& operator=(TlsSocket&&) = delete;
  ~TlsSocket();

  executor_type get_executor() { return sock_.get_executor(); }
  Socket& lowest_layer() { return sock_; }
  Socket& next_layer() { return sock_; }
  SSL* native_handle() { return ssl_; }

  // Runs the server handshake; `h(ec)`.
  template <typename Handler>
  void async_handshake(Handler h) {
    Drive([this](Outcome* o) { Finish(SSL_do_handshake(ssl_), 0, o); },
          [h = std::move(h)](const boost::system::error_code& ec, size_t) mutable { h(ec); });
  }

  // Reads what is there, at least one byte; `h(ec, n)`.
  template <typename Handler>
  void async_read_some(boost::asio::mutable_buffer buf, Handler h) {
    Drive(
        [this, buf](Outcome* o) {
          size_t n = 0;
          int ok = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
          Finish(ok, n, o);
        },
        std::move(h));
  }

  // Writes all of `buf`, which must stay as it is until `h(ec, n)` runs.
  template <typename Handler>
  void async_write(boost::asio::const_buffer buf, Handler h) {
    Drive(
        [this, buf, done = size_t{0}](Outcome* o) mutable {
          while (done < buf.size()) {
            size_t n = 0;
            int ok = SSL_write_ex(ssl_, static_cast<const char*>(buf.data()) + done, buf.size() - done, &n);
            Finish(ok, n, o);
            if (o->want != Want::kDone || o->ec) break;
            done += n;
          }
          o->n = done;
        },
        std::move(h));
  }

  // What OpenSSL's BIO reads from and writes to; stays put when the
  // socket moves.
  struct Io;

 private:
  enum class Want { kDone, kRead, kWrite };
  struct Outcome {
    Want want = Want::kDone;
    boost::system::error_code ec;
    size_t n = 0;
  };

  // What the last OpenSSL call (returning `ok`, having moved `n` bytes)
  // means for the operation.
  void Finish(int ok, size_t n, Outcome* o);

  // A stale entry in this thread's error queue (a handler's crypto runs on
  // the loop thread) would make SSL_get_error report a failure.
  void ClearErrors();

  // Room for received bytes, after what OpenSSL has not taken yet; empty
  // while another operation is receiving.
  boost::asio::mutable_buffer ReceiveSpace();
  // `n` bytes arrived (or, with `ec`, the receive ended); false when the
  // operation has failed with `*ec`.
  bool Received(boost::system::error_code* ec, size_t n);

  // Tries `attempt` and waits on the socket for as long as it asks to,
  // then gives `h` the outcome. A result at the first try is posted, so a
  // handler never runs inside the call that started it.
  template <typename Attempt, typename Handler>
  void Drive(Attempt attempt, Handler h, bool first = true) {
    Outcome o;
    if (!sock_.is_open() || ssl_ == nullptr) {
      o.ec = boost::asio::error::bad_descriptor;  // a closed socket's number may be another's now
    } else {
      ClearErrors();
      attempt(&o);
    }
    if (o.want == Want::kRead && !o.ec) {
      boost::asio::mutable_buffer space = ReceiveSpace();
      if (space.size() > 0) {
        // The receive tries the socket at once and waits in the loop only
        // when nothing is there.
        sock_.async_read_some(space, [this, attempt = std::move(attempt), h = std::move(h)](
                                         boost::system::error_code ec, size_t n) mutable {
          if (!Received(&ec, n)) {
            h(ec, size_t{0});
            return;
          }
          Drive(std::move(attempt), std::move(h), false);
        });
        return;
      }
    }
    if (o.want != Want::kDone && !o.ec) {
      sock_.async_wait(o.want == Want::kRead ? Socket::wait_read : Socket::wait_write,
                       [this, attempt = std::move(attempt), h = std::move(h)](const boost::system::error_code& ec) mutable {
                         if (ec) {
                           h(ec, size_t{0});
                           return;
                         }
                         Drive(std::move(attempt), std::move(h), false);
                       });
      return;
    }
    if (!first) {
      h(o.ec, o.n);
      return;
    }
    boost::asio::post(sock_.get_executor(), [h = std::move(h), ec = o.ec, n = o.n]() mutable { h(ec, n); });
  }

  Socket sock_;
  std::unique_ptr<Io> io_;
  SSL* ssl_ = nullptr;
};

// Writes all of `buf` on an asio stream or a TlsSocket, for code that
// serves both.
template <typename Stream, typename Handler>
void AsyncWriteAll(Stream& s, boost::asio::const_buffer buf, Handler h) {
  boost::asio::async_write(s, buf, std::move(h));
}
template <typename Handler>
void AsyncWriteAll(TlsSocket& s, boost::asio::const_buffer buf, Handler h) {
  s.async_write(buf, std::move(h));
}

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_TLS_SOCKET_H_
