/*
 * Bridges OpenSSL to a non-blocking socket through a custom BIO whose two directions work
 * differently. Writes go out with send() inside the OpenSSL call, while reads only drain the
 * buffer in Io and ask for a retry when it is empty. Finish turns that retry into a want, on which
 * Drive borrows buffer space with ReceiveSpace, commits the bytes with Received and runs the same
 * attempt again. ClearErrors must come before an attempt and Finish right after each OpenSSL call,
 * because both depend on the thread's error queue and on send_errno.
 */
#include "internal/http/tls_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/http/sink_bio.h"

namespace quarn::http {

struct TlsSocket::Io {
  int fd = -1;
  int send_errno = 0;  // of the last send that failed for good
  // Received bytes that OpenSSL has not taken: [begin, end) of `in`.
  std::unique_ptr<char[]> in;
  size_t begin = 0;
  size_t end = 0;
  // Set from ReceiveSpace until Received. Two receives at once would fill the same bytes at `end`.
  bool receiving = false;
  bool eof = false;
};

namespace {

// A whole record of the largest size with its header, and some room.
constexpr size_t kInCapacity = 17 * 1024 + 512;

TlsSocket::Io* IoOf(BIO* b) { return static_cast<TlsSocket::Io*>(BIO_get_data(b)); }

// Returning 0 with the retry flag surfaces as SSL_ERROR_WANT_READ; without it, after eof, OpenSSL
// sees the end of the stream.
int IoRead(BIO* b, char* out, size_t len, size_t* got) {
  TlsSocket::Io* io = IoOf(b);
  BIO_clear_retry_flags(b);
  *got = 0;
  size_t avail = io->end - io->begin;
  if (avail == 0) {
    if (!io->eof) BIO_set_retry_read(b);
    return 0;
  }
  size_t n = std::min(len, avail);
  std::memcpy(out, io->in.get() + io->begin, n);
  io->begin += n;
  // Rewinding an emptied buffer spares ReceiveSpace the memmove.
  if (io->begin == io->end) io->begin = io->end = 0;
  *got = n;
  return 1;
}

int IoWrite(BIO* b, const char* data, size_t len, size_t* put) {
  TlsSocket::Io* io = IoOf(b);
  BIO_clear_retry_flags(b);
  *put = 0;
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error, not a SIGPIPE.
    ssize_t r = ::send(io->fd, data, len, MSG_NOSIGNAL);
    if (r >= 0) {
      *put = static_cast<size_t>(r);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      // Saved here because later calls may overwrite errno before Finish looks at it.
      io->send_errno = errno;
    }
    return 0;
  }
}

long IoCtrl(BIO* b, int cmd, long, void*) {
  TlsSocket::Io* io = IoOf(b);
  switch (cmd) {
    // Nothing is buffered on the way out, so a flush has nothing to do, but it must report success
    // or the handshake would fail.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      // `io` is null until the constructor has called BIO_set_data.
      return io ? static_cast<long>(io->end - io->begin) : 0;
    case BIO_CTRL_EOF:
      return io && io->eof && io->begin == io->end ? 1 : 0;
    default:
      return 0;
  }
}

const BIO_METHOD* IoMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = NewSinkBioMethod("quarn tls socket");
    if (m == nullptr) return m;
    BIO_meth_set_read_ex(m, IoRead);
    BIO_meth_set_write_ex(m, IoWrite);
    BIO_meth_set_ctrl(m, IoCtrl);
    return m;
  }();
  return method;
}

}  // namespace

TlsSocket::TlsSocket(Socket sock, SSL_CTX* ctx) : sock_(std::move(sock)), io_(std::make_unique<Io>()) {
  boost::system::error_code ec;
  // IoWrite calls send() directly, so a blocking descriptor would stall the loop thread.
  sock_.non_blocking(true, ec);
  io_->fd = static_cast<int>(sock_.native_handle());
  const BIO_METHOD* method = IoMethod();
  BIO* bio = method && !ec ? BIO_new(method) : nullptr;
  ssl_ = bio ? SSL_new(ctx) : nullptr;
  if (ssl_ == nullptr) {
    if (bio) BIO_free(bio);
    ERR_clear_error();
    return;  // every operation fails with bad_descriptor
  }
  BIO_set_data(bio, io_.get());
  // With the same BIO for both directions SSL_set_bio takes over a single reference, so SSL_free
  // releases it.
  SSL_set_bio(ssl_, bio, bio);
  // Idle connections give OpenSSL's record buffers back, as they did over
  // asio's stream.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

// The BIO keeps pointing at the same heap-allocated Io, and the null `ssl_` left in `other`
// prevents a second SSL_free.
TlsSocket::TlsSocket(TlsSocket&& other) noexcept
    : sock_(std::move(other.sock_)), io_(std::move(other.io_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

TlsSocket::~TlsSocket() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // with its BIO, before the Io it points to
}

void TlsSocket::ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
  io_->send_errno = 0;
}

boost::asio::mutable_buffer TlsSocket::ReceiveSpace() {
  Io& io = *io_;
  if (io.receiving) return {};
  if (!io.in) io.in = std::make_unique<char[]>(kInCapacity);
  // Moves unread bytes to the front: with begin 100 and end 300, 200 bytes move and 17920 - 200 =
  // 17720 are free.
  if (io.begin > 0) {
    std::memmove(io.in.get(), io.in.get() + io.begin, io.end - io.begin);
    io.end -= io.begin;
    io.begin = 0;
  }
  if (io.end == kInCapacity) return {};
  io.receiving = true;
  return {io.in.get() + io.end, kInCapacity - io.end};
}

bool TlsSocket::Received(boost::system::error_code* ec, size_t n) {
  // Cleared on failure too, or no later receive would get space.
  io_->receiving = false;
  if (*ec == boost::asio::error::eof) {
    // OpenSSL tells a close_notify from a truncation.
    io_->eof = true;
    *ec = {};
    // Counts as success so that the attempt runs again and OpenSSL can consume what is still
    // buffered before it meets the end.
    return true;
  }
  if (*ec) return false;
  io_->end += n;
  return true;
}

void TlsSocket::Finish(int ok, size_t n, Outcome* o) {
  o->want = Want::kDone;
  o->n = n;
  if (ok == 1) return;
  switch (SSL_get_error(ssl_, ok)) {
    case SSL_ERROR_WANT_READ:
      o->want = Want::kRead;
      return;
    case SSL_ERROR_WANT_WRITE:
      o->want = Want::kWrite;
      return;
    case SSL_ERROR_ZERO_RETURN:
      o->ec = boost::asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL: {
      unsigned long queued = ERR_get_error();
      // A failed send is the most specific cause, so it wins over the queue.
      if (io_->send_errno != 0) {
        o->ec = boost::system::error_code(io_->send_errno, boost::system::system_category());
      } else if (queued != 0) {
        o->ec = boost::system::error_code(static_cast<int>(queued), boost::asio::error::get_ssl_category());
      } else {
        o->ec = boost::asio::ssl::error::stream_truncated;  // the peer went without a close_notify
      }
      break;
    }
    case SSL_ERROR_SSL: {
      unsigned long queued = ERR_get_error();
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        o->ec = boost::asio::ssl::error::stream_truncated;
      } else {
        o->ec = boost::system::error_code(static_cast<int>(queued), boost::asio::error::get_ssl_category());
      }
      break;
    }
    default:
      o->ec = boost::asio::ssl::error::unexpected_result;
      break;
  }
  ERR_clear_error();
}

}  // namespace quarn::http
