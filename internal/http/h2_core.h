// H2Core is the HTTP/2 machinery that the client's and the server's
// connections share: one nghttp2 session over one TLS stream, the loop that
// reads from the socket and writes what the session has queued (many frames
// per socket write), and the body plumbing of each stream. Bytes received go
// into the stream's inbound Pipe and their flow-control credit returns as
// the reader drains it, or at once when nobody will read them, or when the
// stream closes with bytes left unread; bytes sent are taken from its
// outbound Pipe as nghttp2 asks for them.
//
// A connection derives from H2Core<Conn> (Conn is itself) and supplies the
// protocol side, all called on the connection's thread:
//   int OnH2BeginHeaders(const nghttp2_frame*);
//   int OnH2Header(const nghttp2_frame*, std::string_view name, std::string_view value);
//   int OnH2FrameRecv(const nghttp2_frame*);
//   int OnH2FrameSend(const nghttp2_frame*);
//   void OnH2StreamClose(int32_t id, uint32_t error_code);  // after its credit is returned
//   H2Body* FindBody(int32_t id);                           // nullptr when not ours
//   void OnH2ReadError();                  // the socket read failed or ended
//   void OnH2ProtocolError(int code);      // nghttp2 refused what the peer sent
//   void OnH2SendError(int code);          // nghttp2 failed to produce frames
//   void OnH2WriteError();                 // the socket write failed
//   void OnH2Quiet();                      // nothing left to write
// and shared_from_this(), which keeps it alive across socket operations.
#ifndef QUARN_INTERNAL_HTTP_H2_CORE_H_
#define QUARN_INTERNAL_HTTP_H2_CORE_H_

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/header.h"
#include "internal/http/pipe.h"
#include "internal/http/tls_socket.h"

namespace quarn::http {

// Headers that belong to one HTTP/1.1 hop and must not be sent on HTTP/2.
inline bool H2ConnectionSpecific(std::string_view name) {
  return EqualFold(name, "connection") || EqualFold(name, "keep-alive") || EqualFold(name, "proxy-connection") ||
         EqualFold(name, "transfer-encoding") || EqualFold(name, "upgrade");
}

inline std::string H2Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A header block to submit: name and value pairs copied into storage that
// stays put while nghttp2 reads the array.
class H2Fields {
 public:
  void Add(std::string_view name, std::string_view value) {
    const std::string& n = store_.emplace_back(name);
    const std::string& v = store_.emplace_back(value);
    nva_.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                              NGHTTP2_NV_FLAG_NONE});
  }
  const nghttp2_nv* data() const { return nva_.data(); }
  size_t size() const { return nva_.size(); }

 private:
  std::deque<std::string> store_;
  std::vector<nghttp2_nv> nva_;
};

// The body side of one stream.
struct H2Body {
  Pipe* in = nullptr;   // what the peer sends; null: nothing is read
  Pipe* out = nullptr;  // what is sent
  size_t unacked = 0;   // bytes in `in` whose credit has not gone back
  bool deferred = false;  // nghttp2 waits for `out` to have data
};

// The settings a connection starts its session with.
struct H2SessionOptions {
  bool server = false;
  std::vector<nghttp2_settings_entry> settings;
  int32_t connection_window = 16 << 20;
  size_t max_header_bytes = 1 << 20;
  size_t max_deflate_table = 0;  // 0: nghttp2's default
};

template <typename Conn, typename Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>
class H2Core {
 protected:
  using TlsStream = Stream;
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxWriteBatch = 64 << 10;

  explicit H2Core(TlsStream stream) : stream_(std::move(stream)) {}
  ~H2Core() { DeleteSession(); }

  void DeleteSession() {
    if (session_) nghttp2_session_del(session_);
    session_ = nullptr;
  }

  // CONTINUATION frames accepted for one header block: enough for a block
  // of twice the header limit in default-sized frames, so that a block over
  // the limit can be answered rather than ending the connection.
  static size_t MaxContinuations(size_t max_header_bytes) { return 2 * max_header_bytes / 16384 + 16; }

  void InitSession(const H2SessionOptions& o) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, BeginHeadersCb);
    nghttp2_session_callbacks_set_on_header_callback(cbs, HeaderCb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, FrameRecvCb);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, FrameSendCb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, DataChunkCb);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, StreamCloseCb);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Credit returns as readers drain the pipes, not as bytes arrive.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    if (o.max_deflate_table > 0) nghttp2_option_set_max_deflate_dynamic_table_size(opt, o.max_deflate_table);
    nghttp2_option_set_max_continuations(opt, MaxContinuations(o.max_header_bytes));
    void* user = static_cast<Conn*>(this);
    if (o.server) {
      nghttp2_session_server_new2(&session_, cbs, user, opt);
    } else {
      nghttp2_session_client_new2(&session_, cbs, user, opt);
    }
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, o.settings.data(), o.settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, o.connection_window);
  }

  // The data source of a stream's outbound body.
  static nghttp2_data_provider Provider(H2Body* body) {
    nghttp2_data_provider prd;
    prd.source.ptr = body;
    prd.read_callback = ReadBodyCb;
    return prd;
  }

  // The reader of `body->in` drained some: its credit goes back.
  void ReturnCredit(int32_t id, H2Body* body) {
    size_t n = std::min(body->in->TakeConsumed(), body->unacked);
    body->unacked -= n;
    if (n > 0) nghttp2_session_consume(session_, id, n);
    Flush();
  }

  // `body->out` has data (or its end) for a stream nghttp2 put aside.
  void Resume(int32_t id, H2Body* body) {
    if (body->deferred) {
      body->deferred = false;
      nghttp2_session_resume_data(session_, id);
    }
  }

  void ReadLoop() {
    if (closed_) return;
    auto self = conn().shared_from_this();
    stream_.async_read_some(boost::asio::buffer(rbuf_), [self, this](const boost::system::error_code& ec, size_t n) {
      if (closed_) return;
      if (ec) {
        conn().OnH2ReadError();
        return;
      }
      ssize_t rv = nghttp2_session_mem_recv(session_, rbuf_.data(), n);
      if (rv < 0) {
        conn().OnH2ProtocolError(static_cast<int>(rv));
        return;
      }
      Flush();
      ReadLoop();
    });
  }

  // Writes what the session has queued, one batch at a time.
  void Flush() {
    if (closed_ || writing_) return;
    while (wbuf_.size() < kMaxWriteBatch) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        conn().OnH2SendError(static_cast<int>(n));
        return;
      }
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (wbuf_.empty()) {
      conn().OnH2Quiet();
      return;
    }
    writing_ = true;
    write_started_ = Clock::now();
    auto self = conn().shared_from_this();
    AsyncWriteAll(stream_, boost::asio::buffer(wbuf_),
                             [self, this](const boost::system::error_code& ec, size_t) {
                               writing_ = false;
                               wbuf_.clear();
                               if (ec) {
                                 conn().OnH2WriteError();
                                 return;
                               }
                               Flush();
                             });
  }

  TlsStream stream_;
  nghttp2_session* session_ = nullptr;
  std::atomic<bool> closed_{false};
  bool writing_ = false;
  Clock::time_point write_started_;

 private:
  Conn& conn() { return *static_cast<Conn*>(this); }
  static Conn* Of(void* user) { return static_cast<Conn*>(user); }

  static int BeginHeadersCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return Of(user)->OnH2BeginHeaders(frame);
  }
  static int HeaderCb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    return Of(user)->OnH2Header(frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
                                std::string_view(reinterpret_cast<const char*>(value), valuelen));
  }
  static int FrameRecvCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return Of(user)->OnH2FrameRecv(frame);
  }
  static int FrameSendCb(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return Of(user)->OnH2FrameSend(frame);
  }
  static int DataChunkCb(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    H2Body* body = Of(user)->FindBody(id);
    if (body && body->in && body->in->Push(std::string_view(reinterpret_cast<const char*>(data), len))) {
      body->unacked += len;
    } else {
      // Nobody will read these bytes: their credit goes back now, or the
      // connection's window would shrink for good.
      nghttp2_session_consume(session, id, len);
    }
    return 0;
  }
  static int StreamCloseCb(nghttp2_session* session, int32_t id, uint32_t code, void* user) {
    if (H2Body* body = Of(user)->FindBody(id)) {
      // Bytes nobody read still hold connection credit.
      if (body->unacked > 0) nghttp2_session_consume_connection(session, body->unacked);
      body->unacked = 0;
    }
    Of(user)->OnH2StreamClose(id, code);
    return 0;
  }
  static ssize_t ReadBodyCb(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* body = static_cast<H2Body*>(source->ptr);
    bool done = false;
    Error err;
    size_t n = body->out->TryRead(reinterpret_cast<char*>(buf), length, &done, &err);
    if (n > 0) return static_cast<ssize_t>(n);
    if (done) {
      if (err) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    body->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  std::array<uint8_t, 16384> rbuf_;
  std::string wbuf_;
};

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_H2_CORE_H_
