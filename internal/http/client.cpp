/*
 * Sends HTTP requests over pooled connections, with Beast parsing HTTP/1.1 and nghttp2 handling
 * HTTP/2. Client::Do runs on the caller's thread: it fills a ClientExchange, takes a connection
 * from the pool or dials one, posts the exchange to that connection's strand and waits for the
 * reply head. The exchange is what both sides share: its pipes carry the bodies, its mutex guards
 * the head and the outcome. Protocol state stays on the strand, while atomics let the pool judge a
 * connection from other threads.
 */
#include "internal/http/client.h"

#include "internal/base/secret.h"

#include "internal/base/openssl.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/http/arm_timer.h"
#include "internal/http/beast_body.h"
#include "internal/http/dial_internal.h"
#include "internal/http/h2_core.h"
#include "internal/http/pipe.h"
#include "internal/http/read_all.h"

namespace quarn::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

namespace {

const Error kErrConnClosed = Error::New("http: server closed the connection");
// The mark Do looks for before it retries. Other errors are wrapped around it so that their own
// message is kept.
const Error kErrConnUnused = Error::New("http: connection closed before the request was sent");

constexpr size_t kReqPipe = 256 << 10;
// 1048576 bytes. HTTP/2 announces it as the initial stream window and HTTP/1.1 stops reading at
// it, so a slow caller holds the server back under both protocols.
constexpr size_t kRespWindow = 1 << 20;
// Tested before each append, so a batch can pass it by one read of up to 16384 bytes plus chunk
// framing.
constexpr size_t kMaxWriteBatch = 64 << 10;  // HTTP/1.1 writes
constexpr size_t kMaxHeaderBytes = 1 << 20;  // a reply's header lines

// Host goes as :authority on HTTP/2.
bool ConnectionSpecific(std::string_view name) { return H2ConnectionSpecific(name) || EqualFold(name, "host"); }


}  // namespace

// --- ClientExchange: one request between a caller and a connection -------

class ClientExchange {
 public:
  ClientExchange() : req_body(kReqPipe), resp_body(kRespWindow) {}

  // Do fills the fields up to tls before it posts the exchange and does not change them
  // afterwards, so the connection reads them without the lock.
  std::string method, target, authority;
  Header header;
  bool has_body = false;
  // -1 means unknown: for a request with a body HTTP/1.1 then sends chunks, and HTTP/2 adds no
  // content-length of its own.
  int64_t req_length = -1;
  std::shared_ptr<const TlsState> tls;

  Pipe req_body;   // caller writes, connection sends
  Pipe resp_body;  // connection pushes, caller reads

  Mutex mu;
  CondVar cv;
  bool head_done GUARDED_BY(mu) = false;
  // Set at most once, and only while head_done is false. Once the head is there, failures reach
  // the caller through resp_body.
  Error err GUARDED_BY(mu);
  bool sent_any GUARDED_BY(mu) = false;
  int status GUARDED_BY(mu) = 0;
  std::string reason GUARDED_BY(mu);  // HTTP/1.1 only
  Header resp_header GUARDED_BY(mu);
  int64_t resp_length GUARDED_BY(mu) = -1;
  // Installed by the connection in Submit; it posts the cancellation to the strand, so it can be
  // called from any thread.
  std::function<void()> cancel_io GUARDED_BY(mu);
  bool cancelled GUARDED_BY(mu) = false;

  void SetHead(int code, Header h, int64_t length, std::string reason_phrase = std::string()) {
    MutexLock lock(&mu);
    // The first outcome wins: a head that arrives after a failure or a cancellation is dropped.
    if (head_done || err) return;
    head_done = true;
    status = code;
    reason = std::move(reason_phrase);
    resp_header = std::move(h);
    resp_length = length;
    cv.SignalAll();
  }

  // Called in Submit before the first byte is written. From then on a broken connection is
  // reported as it is, since the server may have acted on the request.
  void MarkSent() {
    MutexLock lock(&mu);
    sent_any = true;
  }

  // The connection failed the exchange.
  void Fail(const Error& e) {
    {
      MutexLock lock(&mu);
      // Before MarkSent the message is kept but wrapped around kErrConnUnused, which allows Do to
      // try again.
      if (!head_done && !err) err = sent_any ? e : Error::Wrap(e.message(), kErrConnUnused);
      cv.SignalAll();
    }
    // The pipes get the error too: after the head is done they are how the caller learns that the
    // body was cut off.
    resp_body.Close(e);
    req_body.CloseRead(e);
  }

  // The caller gave up (context or Close).
  void Cancel(const Error& e) {
    std::function<void()> io;
    {
      MutexLock lock(&mu);
      if (!head_done && !err) err = e;
      // Remembered for a Submit that has not run yet. In that case cancel_io is still empty and
      // SetCancel returns false later, so the connection cancels the request itself.
      cancelled = true;
      // Copied under the lock and called after it is released, so the hook does not run with mu
      // held.
      io = cancel_io;
      cv.SignalAll();
    }
    resp_body.Close(e);
    req_body.CloseRead(e);
    if (io) io();
  }

  // Connection side: installs how a cancellation reaches it; false when the
  // caller already gave up.
  bool SetCancel(std::function<void()> fn) {
    MutexLock lock(&mu);
    cancel_io = std::move(fn);
    return !cancelled;
  }

  Error WaitHead() {
    MutexLock lock(&mu);
    while (!head_done && !err) cv.Wait(&mu);
    // A head that arrived counts as success even if the exchange failed afterwards; the body read
    // then shows the error.
    return head_done ? Error() : err;
  }
};

// --- Connections ---------------------------------------------------------

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  virtual ~ClientConn() = default;
  // Posted to the strand before the connection is handed out, so it runs ahead of the first
  // Submit.
  virtual void Start() = 0;
  // Runs on the connection's strand.
  virtual void Submit(std::shared_ptr<ClientExchange> ex) = 0;
  // Runs on the strand like Submit; CloseAll posts it there.
  virtual void Close(const Error& why) = 0;
  // Thread-safe: may carry one more request now.
  virtual bool Available() const = 0;
  virtual bool Idle() const = 0;

  bool h2() const { return h2_; }
  const std::string& key() const { return key_; }
  const std::shared_ptr<const TlsState>& tls() const { return tls_; }
  virtual asio::any_io_executor executor() = 0;

 protected:
  ClientConn(Client::Impl* impl, std::string key, std::shared_ptr<const TlsState> tls, bool h2)
      : impl_(impl), key_(std::move(key)), tls_(std::move(tls)), h2_(h2) {}

  // Not owned. A response keeps the Impl alive through its State for as long as it refers to a
  // connection.
  Client::Impl* const impl_;
  const std::string key_;
  const std::shared_ptr<const TlsState> tls_;
  const bool h2_;
};

class Client::Impl {
 public:
  // The work guard keeps run from returning while no operation is pending; without it the threads
  // would end before the first connection.
  explicit Impl(ClientConfig c) : config(std::move(c)), work(asio::make_work_guard(ioc)) {}
  ~Impl() {
    CloseAll(false);
    work.reset();
    // stop makes run return even with operations pending. The pools are cleared after the joins,
    // when no loop thread can reach them any more.
    ioc.stop();
    for (auto& t : threads) t.join();
    MutexLock lock(&mu);
    h2.clear();
    idle.clear();
  }

  // A pooled connection with room for a request, else a new one (always a
  // new one with `fresh`).
  // Where a request's connection goes: TLS to the URL's host (through a
  // CONNECT tunnel when the proxy says so), or plain TCP for http:// URLs,
  // to the host or to a forward proxy that takes absolute-form requests.
  struct Route {
    bool plain = false;
    std::optional<Url> forward_proxy;
  };

  Result<std::shared_ptr<ClientConn>> Get(const Context& ctx, const Url& u, const std::string& key, const Route& r,
                                          bool fresh);
  Result<std::shared_ptr<ClientConn>> Dial(const Context& ctx, const Url& u, const std::string& key, const Route& r);
  // A connection from `dial_tls`: its TLS session already stands.
  Result<std::shared_ptr<ClientConn>> DialEstablished(const Context& ctx, const Url& u, const std::string& key);
  // Takes a connected socket into the client's loop.
  Result<asio::ip::tcp::socket> Adopt(OwnedFd& fd);

  void PutIdle(const std::shared_ptr<ClientConn>& c) {
    bool close = false;
    {
      MutexLock lock(&mu);
      auto& list = idle[c->key()];
      // Both limits count idle connections. A max_idle_total of 0 means no total limit, but a
      // max_idle_per_host of 0 keeps none at all.
      if (list.size() >= config.max_idle_per_host || (config.max_idle_total > 0 && idle_total >= config.max_idle_total)) {
        close = true;
      } else {
        list.push_back(c);
        idle_total++;
      }
    }
    // Close calls Remove, which locks mu, so it has to wait until the lock is released.
    if (close) c->Close(Error());
  }

  // Does nothing for a connection in neither map, so closing may call it in any state. idle_total
  // drops by the number of entries erased, which keeps it equal to the sum of the lists.
  void Remove(ClientConn* c) {
    MutexLock lock(&mu);
    if (auto it = h2.find(c->key()); it != h2.end()) {
      auto& v = it->second;
      v.erase(std::remove_if(v.begin(), v.end(), [c](const auto& p) { return p.get() == c; }), v.end());
      if (v.empty()) h2.erase(it);
    }
    if (auto it = idle.find(c->key()); it != idle.end()) {
      auto& d = it->second;
      size_t before = d.size();
      d.erase(std::remove_if(d.begin(), d.end(), [c](const auto& p) { return p.get() == c; }), d.end());
      idle_total -= before - d.size();
      if (d.empty()) idle.erase(it);
    }
  }

  void CloseAll(bool idle_only) {
    std::vector<std::shared_ptr<ClientConn>> all;
    {
      MutexLock lock(&mu);
      for (auto& [k, v] : h2) {
        for (auto& c : v) {
          // An HTTP/2 connection stays in its map while in use, hence the check. The idle map
          // holds HTTP/1.1 connections between requests, so all of it is taken; a busy one is in
          // neither map.
          if (!idle_only || c->Idle()) all.push_back(c);
        }
      }
      for (auto& [k, d] : idle) all.insert(all.end(), d.begin(), d.end());
    }
    // Close works on state that belongs to the strand, so it is posted there. The captured pointer
    // keeps the connection alive until it has run.
    for (auto& c : all) asio::post(c->executor(), [c] { c->Close(Error()); });
  }

  ClientConfig config;
  std::shared_ptr<ClientTlsContext> tls;
  std::shared_ptr<ssl::context> asio_ctx;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;

  Mutex mu;
  // HTTP/2 connections are shared and stay listed while they carry requests; an HTTP/1.1
  // connection leaves idle for the length of one request.
  std::map<std::string, std::vector<std::shared_ptr<ClientConn>>> h2 GUARDED_BY(mu);
  std::map<std::string, std::deque<std::shared_ptr<ClientConn>>> idle GUARDED_BY(mu);
  size_t idle_total GUARDED_BY(mu) = 0;
};

namespace {

// --- HTTP/2 --------------------------------------------------------------

// Over the client's own TLS stream, or over a plain socket that carries an
// established TLS session's plaintext (TlsDialFunc).
template <typename S>
class H2ClientConn : public ClientConn, public H2Core<H2ClientConn<S>, S> {
  using Core = H2Core<H2ClientConn<S>, S>;
  using Core::closed_;
  using Core::DeleteSession;
  using Core::Flush;
  using Core::InitSession;
  using Core::Provider;
  using Core::ReadLoop;
  using Core::Resume;
  using Core::ReturnCredit;
  using Core::session_;
  using Core::stream_;
  using Core::write_started_;
  using Core::writing_;

 public:
  // tick_ is built from stream_ after Core has taken the stream over, so its handlers run on the
  // connection's strand.
  H2ClientConn(Client::Impl* impl, S stream, std::string key, std::shared_ptr<const TlsState> tls)
      : ClientConn(impl, std::move(key), std::move(tls), true), Core(std::move(stream)), tick_(stream_.get_executor()) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }
  ~H2ClientConn() override { DeleteSession(); }

  void Start() override {
    H2SessionOptions o;
    o.settings = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kRespWindow)},
    };
    o.max_header_bytes = kMaxHeaderBytes;
    InitSession(o);
    // Without this the first Tick would measure from the clock's epoch and could take the new
    // connection for a long idle one.
    last_frame_ = last_active_ = Clock::now();
    ReadLoop();
    Flush();
    Tick();
  }

  // Only a hint for the pool: the state can change before Submit runs, which is why Submit tests
  // closed_ and goaway_ again.
  bool Available() const override {
    return !closed_.load(std::memory_order_acquire) && !goaway_.load(std::memory_order_acquire) &&
           active_.load(std::memory_order_acquire) < max_streams_.load(std::memory_order_acquire);
  }
  bool Idle() const override { return active_.load(std::memory_order_acquire) == 0; }

  void Submit(std::shared_ptr<ClientExchange> ex) override {
    if (closed_ || goaway_) {
      // Fails before MarkSent, so Do sees an unused connection and dials a new one.
      ex->Fail(kErrConnClosed);
      return;
    }
    auto st = std::make_unique<Stream>();
    st->ex = ex;
    st->body.in = &ex->resp_body;
    st->body.out = &ex->req_body;
    H2Fields f;
    f.Add(":method", ex->method);
    // HTTP/2 is chosen only from the ALPN result of a TLS session, so the scheme is fixed.
    f.Add(":scheme", "https");
    f.Add(":authority", ex->authority);
    f.Add(":path", ex->target);
    bool has_length = false;
    for (const auto& hf : ex->header.fields()) {
      // Do has already refused invalid fields; what this mainly drops is Host and the fields that
      // HTTP/2 forbids.
      if (ConnectionSpecific(hf.name) || !ValidFieldName(hf.name) || !ValidFieldValue(hf.value)) continue;
      if (EqualFold(hf.name, "content-length")) has_length = true;
      // HTTP/2 requires field names in lower case.
      f.Add(H2Lowered(hf.name), hf.value);
    }
    // A POST or PUT without a body sends content-length 0, a GET without a body sends none, and an
    // unknown length of -1 is left out.
    if (!has_length && ex->req_length >= 0 && (ex->has_body || ex->method == "POST" || ex->method == "PUT")) {
      f.Add("content-length", std::to_string(ex->req_length));
    }
    // Without a body a null provider is passed, and nghttp2 ends the stream with the header frame.
    nghttp2_data_provider prd = Provider(&st->body);
    int32_t id = nghttp2_submit_request(session_, nullptr, f.data(), f.size(), ex->has_body ? &prd : nullptr,
                                        st.get());
    if (id < 0) {
      ex->Fail(Error::New(std::string("http2: ") + nghttp2_strerror(id)));
      return;
    }
    st->id = id;
    // Weak, because the exchange stores these callbacks: a strong pointer would form a cycle
    // through streams_ and the exchange back to the connection.
    std::weak_ptr<ClientConn> weak = weak_from_this();
    // Turns a method into a callback for any thread: it hops to the strand and passes the stream
    // id, not a pointer, as the stream may be gone by then. The methods look the id up again.
    auto post = [weak, id](void (H2ClientConn::*fn)(int32_t)) {
      return [weak, id, fn] {
        if (auto c = weak.lock()) {
          auto* h2 = static_cast<H2ClientConn*>(c.get());
          asio::post(h2->executor(), [c, h2, id, fn] { (h2->*fn)(id); });
        }
      };
    };
    ex->req_body.set_on_readable(post(&H2ClientConn::OnReqData));
    ex->resp_body.set_on_consumed(post(&H2ClientConn::OnConsumed));
    bool live = ex->SetCancel(post(&H2ClientConn::OnCancel));
    // Entered before the cancellation check and the flush, since OnCancel and the session
    // callbacks find the stream through this map.
    streams_[id] = std::move(st);
    active_.fetch_add(1, std::memory_order_acq_rel);
    ex->MarkSent();
    // The caller gave up before the hook was in place, so the stream is reset right here.
    if (!live) OnCancel(id);
    Flush();
  }

  void Close(const Error& why) override { Terminate(why ? why : kErrConnClosed); }

  // --- the session's protocol side (see H2Core) ---

  int OnH2BeginHeaders(const nghttp2_frame*) { return 0; }

  int OnH2Header(const nghttp2_frame* frame, std::string_view n, std::string_view v) {
    Stream* st = Find(frame->hd.stream_id);
    // Fields that come after the head, such as trailers, are ignored.
    if (!st || st->head_done || frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Each field costs 32 bytes beyond its text, so many tiny ones hit the limit too: 20000 fields
    // of 21 bytes count as 1060000, over 1048576.
    st->header_bytes += n.size() + v.size() + 32;
    if (st->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    if (n == ":status") {
      // from_chars leaves the status unchanged on bad input, so a value that is not a number stays
      // 0.
      std::from_chars(v.data(), v.data() + v.size(), st->status);
    } else if (!n.empty() && n[0] != ':') {
      st->header.Add(n, v);
    }
    return 0;
  }

  int OnH2FrameRecv(const nghttp2_frame* frame) {
    // Any frame is a sign of life and puts off the next ping.
    last_frame_ = Clock::now();
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ping_sent_.reset();
    if (frame->hd.type == NGHTTP2_GOAWAY) goaway_.store(true, std::memory_order_release);
    if (frame->hd.type == NGHTTP2_SETTINGS) {
      uint32_t max = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
      // A server that announces 4294967295 gives 1000 here. Cast without the cap it would become
      // -1, and Available would stay false.
      max_streams_.store(static_cast<int>(std::min<uint32_t>(max, 1000)), std::memory_order_release);
    }
    Stream* st = Find(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->head_done) {
      // The fields of an interim head are thrown away so that the final head starts empty.
      // header_bytes is not reset, so the limit covers all heads of the stream together.
      if (st->status >= 100 && st->status < 200) {  // interim reply
        st->status = 0;
        st->header = Header();
      } else {
        st->head_done = true;
        int64_t len = -1, n;
        // A missing or unparsable value leaves the length at -1, unknown.
        if (ParseContentLength(st->header.Get("content-length"), &n)) len = n;
        st->ex->SetHead(st->status, std::move(st->header), len);
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      // With the request sent too, the stream is over: the connection is
      // idle before the caller sees the end, as an HTTP/1.1 connection is
      // back in the pool by then, so closing idle connections right after
      // a reply finds it.
      if (nghttp2_session_get_stream_local_close(session_, st->id) == 1) CountOut(st);
      st->ex->resp_body.Close();
    }
    return 0;
  }

  int OnH2FrameSend(const nghttp2_frame*) { return 0; }

  void OnH2StreamClose(int32_t id, uint32_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream* st = it->second.get();
    // The end-of-stream flag closes resp_body before this runs, so a body still open here means
    // the reply was cut short, even with a code of no error.
    if (!st->ex->resp_body.closed() || code != NGHTTP2_NO_ERROR) {
      Error err = code == NGHTTP2_NO_ERROR
                      ? Error::New("http2: stream closed before the reply ended")
                      : Errorf("http2: stream error: stream ID %d; %s", id, nghttp2_http2_strerror(code));
      // With this code the server states that it did not process the request, so it is marked for
      // a retry although it was sent.
      if (code == NGHTTP2_REFUSED_STREAM) err = Error::Wrap(err.message(), kErrConnUnused);
      st->ex->Fail(err);
    }
    // The reply is over; the connection will take no more of the request body.
    st->ex->req_body.CloseRead(Error());
    CountOut(st);
    streams_.erase(it);
  }


  H2Body* FindBody(int32_t id) {
    Stream* st = Find(id);
    return st ? &st->body : nullptr;
  }

  void OnH2ReadError() { Terminate(kErrConnClosed); }
  void OnH2ProtocolError(int code) { Terminate(Error::New(std::string("http2: ") + nghttp2_strerror(code))); }
  void OnH2SendError(int code) { Terminate(Error::New(std::string("http2: ") + nghttp2_strerror(code))); }
  void OnH2WriteError() { Terminate(kErrConnClosed); }
  void OnH2Quiet() {
    // After a GOAWAY the streams under way may finish; the connection closes once the last one is
    // gone.
    if (goaway_ && streams_.empty()) Terminate(Error());
  }

 private:
  struct Stream {
    int32_t id = 0;
    std::shared_ptr<ClientExchange> ex;
    H2Body body;
    bool head_done = false;
    bool counted_out = false;  // no longer among the active streams
    int status = 0;
    Header header;
    size_t header_bytes = 0;
  };

  // Returns null for stream 0, which carries frames such as SETTINGS and PING, and for streams
  // already erased.
  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The stream no longer keeps the connection busy; once per stream.
  void CountOut(Stream* st) {
    // Called at the end of the reply and again at stream close; the flag keeps active_ from being
    // lowered twice.
    if (st->counted_out) return;
    st->counted_out = true;
    active_.fetch_sub(1, std::memory_order_acq_rel);
    last_active_ = Clock::now();
  }

  void OnReqData(int32_t id) {
    Stream* st = Find(id);
    if (!st || closed_) return;
    Resume(id, &st->body);
    Flush();
  }

  void OnConsumed(int32_t id) {
    Stream* st = Find(id);
    if (!st || closed_) return;
    ReturnCredit(id, &st->body);
  }

  void OnCancel(int32_t id) {
    if (!Find(id) || closed_) return;
    // Resets this one stream, so other requests on the connection go on.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    Flush();
  }

  // Health and idle checks.
  void Tick() {
    const ClientConfig& c = impl_->config;
    // The checks run at a quarter of the shortest enabled timeout, between 1 ms and 1 s: 2 s gives
    // 500 ms, 100 ms gives 25 ms, and 2 ms would give 0.5 ms and is raised to 1 ms.
    Duration period = Duration::Seconds(1);
    for (Duration d : {c.read_idle_timeout, c.ping_timeout, c.write_timeout}) {
      if (d.nanos() > 0 && d / 4 < period) period = d / 4;
    }
    if (period.nanos() < 1000000) period = Duration::Milliseconds(1);
    // The handler owns the connection until the timer fires or Terminate cancels it.
    auto self = shared_from_this();
    ArmTimer(tick_, period, [self, this] {
      if (closed_) return;
      const ClientConfig& cfg = impl_->config;
      auto now = Clock::now();
      auto ns = [](Duration d) { return std::chrono::nanoseconds(d.nanos()); };
      // One ping is outstanding at a time. It is cleared by its acknowledgement, not by other
      // frames.
      if (ping_sent_ && cfg.ping_timeout.nanos() > 0 && now - *ping_sent_ > ns(cfg.ping_timeout)) {
        Terminate(Error::New("http2: ping timeout; connection closed"));
        return;
      }
      if (writing_ && cfg.write_timeout.nanos() > 0 && now - write_started_ > ns(cfg.write_timeout)) {
        Terminate(Error::New("http2: timed out writing to the server; connection closed"));
        return;
      }
      if (!ping_sent_ && cfg.read_idle_timeout.nanos() > 0 && now - last_frame_ > ns(cfg.read_idle_timeout)) {
        ping_sent_ = now;
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        Flush();
      }
      // Idle time counts from the end of the last stream, or from Start if there was none.
      if (active_.load() == 0 && cfg.idle_conn_timeout.nanos() > 0 && now - last_active_ > ns(cfg.idle_conn_timeout)) {
        Terminate(Error());
        return;
      }
      Tick();
    });
  }

  void Terminate(const Error& why) {
    // The exchange lets the first caller through and turns later or nested calls into no-ops.
    if (closed_.exchange(true)) return;
    // Remove may drop the pool's reference, possibly the last one; self keeps the object alive to
    // the end of this method.
    auto self = shared_from_this();
    impl_->Remove(this);
    // The callbacks this sets off only post to the strand, so streams_ does not change under the
    // loop.
    for (auto& [id, st] : streams_) st->ex->Fail(why ? why : kErrConnClosed);
    streams_.clear();
    active_.store(0);
    tick_.cancel();
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

  asio::steady_timer tick_;
  Clock::time_point last_frame_;
  Clock::time_point last_active_;
  std::optional<Clock::time_point> ping_sent_;
  // These three are atomic because the pool reads them through Available and Idle from other
  // threads.
  std::atomic<bool> goaway_{false};
  std::atomic<int> active_{0};
  // Holds until the server's first SETTINGS frame replaces it.
  std::atomic<int> max_streams_{100};
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
};

// --- HTTP/1.1 ------------------------------------------------------------

// Over TLS, or over plain TCP for http:// URLs.
template <typename Stream>
class H1ClientConn : public ClientConn {
 public:
  H1ClientConn(Client::Impl* impl, Stream stream, std::string key, std::shared_ptr<const TlsState> tls)
      : ClientConn(impl, std::move(key), std::move(tls), false), stream_(std::move(stream)), timer_(stream_.get_executor()) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  // Reads even before the first request, so that a close by the server on an idle connection is
  // noticed.
  void Start() override { DoRead(); }

  bool Available() const override { return !closed_.load(std::memory_order_acquire) && !busy_.load(); }
  bool Idle() const override { return !busy_.load(); }

  void Submit(std::shared_ptr<ClientExchange> ex) override {
    // HTTP/1.1 carries one request at a time. Failing before MarkSent lets Do move to a new
    // connection.
    if (closed_ || ex_) {
      ex->Fail(kErrConnClosed);
      return;
    }
    busy_ = true;
    // Stops the idle timer that MaybeFinish armed.
    timer_.cancel();
    ex_ = ex;
    req_done_ = resp_done_ = false;
    // A Beast parser handles one message, so each request gets a new one.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // Beast's default limit would fail large replies. The response window bounds what is held in
    // memory instead.
    parser_->body_limit(boost::none);
    parser_->get().body() = &ex->resp_body;
    // A reply to HEAD may state a length but sends no body; without this the parser would wait for
    // bytes that do not come.
    if (ex->method == "HEAD") parser_->skip(true);
    chunked_ = ex->has_body && ex->req_length < 0;
    wbuf_ = ex->method + " " + ex->target + " HTTP/1.1\r\nHost: " + ex->authority + "\r\n";
    bool has_length = false;
    for (const auto& f : ex->header.fields()) {
      if (!ValidFieldName(f.name) || !ValidFieldValue(f.value)) continue;
      // Host and the framing are written by this method; a copy from the caller could contradict
      // them.
      if (EqualFold(f.name, "host") || EqualFold(f.name, "transfer-encoding") || EqualFold(f.name, "connection")) continue;
      if (EqualFold(f.name, "content-length")) has_length = true;
      wbuf_ += f.name + ": " + f.value + "\r\n";
    }
    // A body of unknown length goes out in chunks, an empty POST gets a Content-Length of 0, and a
    // GET without a body gets neither field.
    if (chunked_) {
      wbuf_ += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length && (ex->has_body || ex->method == "POST" || ex->method == "PUT")) {
      wbuf_ += "Content-Length: " + std::to_string(std::max<int64_t>(ex->req_length, 0)) + "\r\n";
    }
    wbuf_ += "\r\n";
    if (!ex->has_body) req_done_ = true;
    std::weak_ptr<ClientConn> weak = weak_from_this();
    std::weak_ptr<ClientExchange> wex = ex;
    auto post = [weak, wex](void (H1ClientConn::*fn)()) {
      return [weak, wex, fn] {
        if (auto c = weak.lock()) {
          auto* h1 = static_cast<H1ClientConn*>(c.get());
          asio::post(h1->executor(), [c, h1, wex, fn] {
            auto e = wex.lock();
            // A late callback of a finished exchange must not act on the request that uses the
            // connection now, hence the comparison with ex_.
            if (e && e == h1->ex_) (h1->*fn)();
          });
        }
      };
    };
    ex->req_body.set_on_readable(post(&H1ClientConn::Pump));
    ex->resp_body.set_on_consumed(post(&H1ClientConn::OnConsumed));
    bool live = ex->SetCancel(post(&H1ClientConn::OnCancel));
    ex->MarkSent();
    if (!live) {
      OnCancel();
      return;
    }
    Pump();
    Parse();
  }

  void Close(const Error& why) override {
    // Lets the first call through; self below keeps the object alive when Remove drops the pool's
    // reference.
    if (closed_.exchange(true)) return;
    auto self = shared_from_this();
    impl_->Remove(this);
    if (ex_) ex_->Fail(why ? why : kErrConnClosed);
    ex_.reset();
    timer_.cancel();
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

 private:
  // HTTP/1.1 cannot abandon one request and keep the connection, so a cancellation closes it.
  void OnCancel() { Close(kErrCanceled); }

  void OnConsumed() {
    if (ex_) ex_->resp_body.TakeConsumed();
    // Goes on with bytes left in rbuf_ when the pipe was full, then starts the next read.
    Parse();
  }

  void Pump() {
    // While a write is under way wbuf_ belongs to it: appending could move the buffer it sends
    // from. The write's handler calls Pump again.
    if (closed_ || writing_ || !ex_) return;
    char tmp[16384];
    while (!req_done_ && wbuf_.size() < kMaxWriteBatch) {
      bool done = false;
      Error err;
      size_t n = ex_->req_body.TryRead(tmp, sizeof tmp, &done, &err);
      if (n > 0) {
        if (chunked_) {
          wbuf_ += Format("%x\r\n", n);
          wbuf_.append(tmp, n);
          wbuf_ += "\r\n";
        } else {
          wbuf_.append(tmp, n);
        }
        continue;
      }
      // The pipe is empty but still open: send what there is; the readable callback brings Pump
      // back.
      if (!done) break;
      if (err) {
        // The body source failed: the request must not look complete.
        Close(err);
        return;
      }
      // The chunk of size 0 that ends a chunked body.
      if (chunked_) wbuf_ += "0\r\n\r\n";
      req_done_ = true;
    }
    if (wbuf_.empty()) {
      // Nothing left to send. A reply that was complete earlier may have waited for these last
      // bytes.
      MaybeFinish();
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(stream_, asio::buffer(wbuf_), [self, this](const boost::system::error_code& ec, size_t) {
      writing_ = false;
      wbuf_.clear();
      if (ec) {
        Close(kErrConnClosed);
        return;
      }
      Pump();
    });
  }

  void DoRead() {
    if (closed_ || reading_) return;
    // Leaving bytes in the socket lets TCP slow the server down. OnConsumed starts reading again
    // through Parse.
    if (ex_ && ex_->resp_body.buffered() >= kRespWindow) return;
    reading_ = true;
    auto self = shared_from_this();
    stream_.async_read_some(rbuf_.prepare(16384), [self, this](const boost::system::error_code& ec, size_t n) {
      reading_ = false;
      if (closed_) return;
      if (ec) {
        OnReadEnd(ec);
        return;
      }
      rbuf_.commit(n);
      if (!ex_) {
        // Bytes, or the end, on an idle connection: it cannot be reused.
        Close(Error());
        return;
      }
      Parse();
    });
  }

  // The server closed the connection. A reply without a length ends there
  // (HTTP/1.0, or "Connection: close" with neither a length nor chunks);
  // like other clients, a close without TLS close_notify is taken as that
  // end too, as many servers never send one.
  void OnReadEnd(const boost::system::error_code& ec) {
    bool clean = ec == asio::error::eof || ec == ssl::error::stream_truncated;
    // need_eof holds for a body that ends with the connection. A reply that announced 10 bytes and
    // brought 4 does not pass and fails as a closed connection.
    if (clean && ex_ && head_sent_ && !resp_done_ && rbuf_.size() == 0 && parser_->need_eof()) {
      boost::beast::error_code pec;
      parser_->put_eof(pec);
      if (!pec && parser_->is_done()) {
        resp_done_ = true;
        keep_alive_ = false;
        auto ex = ex_;
        ex->resp_body.Close();
        MaybeFinish();
        return;
      }
    }
    Close(kErrConnClosed);
  }

  void Parse() {
    while (!closed_ && ex_ && !resp_done_ && rbuf_.size() > 0) {
      // The unparsed rest stays in rbuf_ until the caller has read some of the body.
      if (ex_->resp_body.buffered() >= kRespWindow) break;
      boost::beast::error_code ec;
      size_t used = parser_->put(rbuf_.data(), ec);
      rbuf_.consume(used);
      // The parser has taken what it could use; the rest stays in rbuf_ until more bytes arrive.
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        Close(Error::New("http: malformed reply: " + ec.message()));
        return;
      }
      if (parser_->is_header_done() && !head_sent_) {
        auto& msg = parser_->get();
        int code = static_cast<int>(msg.result_int());
        // Interim heads are passed over, but 101 goes to the caller like a final reply.
        if (code >= 100 && code < 200 && code != 101) {
          parser_.emplace();
          parser_->header_limit(kMaxHeaderBytes);
          parser_->body_limit(boost::none);
          parser_->get().body() = &ex_->resp_body;
          continue;
        }
        head_sent_ = true;
        Header h;
        for (const auto& f : msg) h.Add(f.name_string(), f.value());
        int64_t len = -1;
        if (parser_->content_length()) len = static_cast<int64_t>(*parser_->content_length());
        // Beast derives this from the HTTP version and the Connection field; MaybeFinish uses it
        // to decide on reuse.
        keep_alive_ = msg.keep_alive();
        ex_->SetHead(code, std::move(h), len, std::string(msg.reason()));
      }
      if (parser_->is_done()) {
        resp_done_ = true;
        // A reusable connection goes back to the pool before the caller
        // sees the end, so its next request finds it there.
        auto ex = ex_;
        // Bytes beyond the reply belong to no request, so they rule out reuse, as does a request
        // body not yet fully queued.
        if (req_done_ && keep_alive_ && rbuf_.size() == 0) {
          MaybeFinish();
          ex->resp_body.Close();
        } else {
          // MaybeFinish may close the connection here, which fails the exchange, so the clean end
          // of the body is recorded first.
          ex->resp_body.Close();
          MaybeFinish();
        }
        break;
      }
      // No progress: leave the loop rather than spin on the same bytes.
      if (used == 0) break;
    }
    // Does nothing until the reply is complete. The DoRead after it also keeps a read pending on a
    // connection that just became idle.
    MaybeFinish();
    DoRead();
  }

  void MaybeFinish() {
    if (!ex_ || !resp_done_ || closed_) return;
    if (!req_done_) {
      // The server answered before taking the whole body.
      ex_->req_body.CloseRead(Error());
      Close(Error());
      return;
    }
    // The request's last bytes are still being written: the connection is
    // free only once they are out (Pump comes back here), or the next
    // request would be written over them.
    if (writing_) return;
    ex_.reset();
    head_sent_ = false;
    if (!keep_alive_ || rbuf_.size() > 0) {
      Close(Error());
      return;
    }
    // Cleared before PutIdle: once the connection is listed, another thread may pick it and asks
    // Available at once.
    busy_ = false;
    auto self = shared_from_this();
    impl_->PutIdle(self);
    if (impl_->config.idle_conn_timeout.nanos() > 0) {
      ArmTimer(timer_, impl_->config.idle_conn_timeout, [self, this] {
        // A new request may have arrived just as the timer fired; ex_ shows it, and the connection
        // is kept.
        if (!ex_) Close(Error());
      });
    }
  }

  Stream stream_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer rbuf_;
  std::optional<bhttp::response_parser<PipeBody>> parser_;
  std::shared_ptr<ClientExchange> ex_;
  std::string wbuf_;
  bool chunked_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool req_done_ = false;
  bool resp_done_ = false;
  bool head_sent_ = false;
  bool keep_alive_ = true;
  std::atomic<bool> closed_{false};
  // A copy of the in-use state for the pool; ex_ itself is touched only on the strand.
  std::atomic<bool> busy_{false};
};

// Shared by the dialing thread, which waits, and the loop thread, which reports the result of the
// handshake.
struct HandshakeWait {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  boost::system::error_code ec GUARDED_BY(mu);
};

// A connection over an established TLS session: HTTP/2 when the session
// negotiated "h2", HTTP/1.1 otherwise; it starts on its own loop.
template <typename S>
std::shared_ptr<ClientConn> StartTlsConn(Client::Impl* impl, S stream, const std::string& key,
                                         std::shared_ptr<const TlsState> tls) {
  std::shared_ptr<ClientConn> conn;
  if (tls->alpn == "h2") {
    conn = std::make_shared<H2ClientConn<S>>(impl, std::move(stream), key, std::move(tls));
  } else {
    conn = std::make_shared<H1ClientConn<S>>(impl, std::move(stream), key, std::move(tls));
  }
  // Posted from the dialing thread so that the first read and write are started on the strand.
  asio::post(conn->executor(), [conn] { conn->Start(); });
  return conn;
}

}  // namespace

Result<std::shared_ptr<ClientConn>> Client::Impl::Get(const Context& ctx, const Url& u, const std::string& key,
                                                      const Route& route, bool fresh) {
  if (!fresh) {
    MutexLock lock(&mu);
    // HTTP/2 connections come first, since one of them can take the request beside others.
    if (auto it = h2.find(key); it != h2.end()) {
      for (auto& c : it->second) {
        if (c->Available()) return c;
      }
    }
    if (auto it = idle.find(key); it != idle.end()) {
      auto& d = it->second;
      while (!d.empty()) {
        // Takes the connection returned last. Those that closed or became busy in the meantime are
        // dropped on the way.
        auto c = d.back();
        d.pop_back();
        idle_total--;
        if (c->Available()) {
          if (d.empty()) idle.erase(it);
          return c;
        }
      }
      idle.erase(it);
    }
  }
  // Dials without holding mu, as it can block for long. Two callers may therefore dial the same
  // key at once, and each uses its own connection.
  QUARN_ASSIGN_OR_RETURN(auto c, Dial(ctx, u, key, route));
  // An HTTP/2 connection can be shared right away. An HTTP/1.1 connection joins the pool through
  // PutIdle after its first reply.
  if (c->h2()) {
    MutexLock lock(&mu);
    h2[key].push_back(c);
  }
  return c;
}

Result<tcp::socket> Client::Impl::Adopt(OwnedFd& fd) {
  sockaddr_storage ss{};
  socklen_t sslen = sizeof ss;
  // asio needs the address family to adopt a descriptor, and the socket itself is asked for it.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &sslen) != 0) {
    return Error::FromErrno("getsockname", "", errno);
  }
  // One strand per connection: its handlers do not overlap even with several io threads.
  tcp::socket sock(asio::make_strand(ioc));
  boost::system::error_code ec;
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return Error::New("http: adopting connection: " + ec.message());
  // Given up only after asio has taken it; until then a failure leaves it with the caller's
  // OwnedFd.
  fd.Release();
  return sock;
}

Result<std::shared_ptr<ClientConn>> Client::Impl::DialEstablished(const Context& ctx, const Url& u,
                                                                  const std::string& key) {
  const std::string target = u.host_port();
  auto r = config.dial_tls(ctx, u.host, u.effective_port());
  if (!r.ok()) return Errorf("dial %s: %w", target, r.error());
  if (!r->fd.valid()) return Errorf("dial %s: the dialer returned no connection", target);
  QUARN_ASSIGN_OR_RETURN(tcp::socket sock, Adopt(r->fd));
  return StartTlsConn(this, std::move(sock), key, std::make_shared<const TlsState>(std::move(r->tls)));
}

Result<std::shared_ptr<ClientConn>> Client::Impl::Dial(const Context& ctx, const Url& u, const std::string& key,
                                                       const Route& route) {
  // For https URLs this hook comes before dial and the proxy settings.
  if (!route.plain && config.dial_tls) return DialEstablished(ctx, u, key);
  const uint16_t port = u.effective_port();
  const std::string target = u.host_port();
  OwnedFd fd;
  if (route.forward_proxy) {
    const Url& proxy = *route.forward_proxy;
    if (proxy.scheme != "http") return Errorf("unsupported proxy scheme %q", proxy.scheme);
    auto r = DialTCP(ctx, proxy.host, proxy.effective_port(), config.connect_timeout, config.keep_alive);
    if (!r.ok()) return Errorf("proxy %s: %w", proxy.host_port(), r.error());
    fd = std::move(*r);
  } else if (config.dial) {
    // A custom dialer connects to the target itself; the proxy is not asked in this branch.
    auto r = config.dial(ctx, u.host, port);
    if (!r.ok()) return Errorf("dial %s: %w", target, r.error());
    fd = std::move(*r);
    if (!fd.valid()) return Errorf("dial %s: the dialer returned no connection", target);
  } else {
    std::optional<Url> proxy;
    if (config.proxy && !route.plain) {
      auto p = config.proxy(u);
      if (!p.ok()) return p.error();
      proxy = *p;
    }
    if (proxy) {
      if (proxy->scheme != "http") return Errorf("unsupported proxy scheme %q", proxy->scheme);
      auto r = DialTCP(ctx, proxy->host, proxy->effective_port(), config.connect_timeout, config.keep_alive);
      if (!r.ok()) return Errorf("proxy %s: %w", proxy->host_port(), r.error());
      fd = std::move(*r);
      // After CONNECT the socket leads to the target, so the TLS handshake below is made with the
      // target, not with the proxy.
      Error err = ProxyConnect(fd.get(), *proxy, target, ctx, Duration::Seconds(10));
      if (err) return Errorf("proxy %s: %w", proxy->host_port(), err);
    } else {
      QUARN_ASSIGN_OR_RETURN(fd, DialTCP(ctx, u.host, port, config.connect_timeout, config.keep_alive));
    }
  }
  QUARN_ASSIGN_OR_RETURN(tcp::socket sock, Adopt(fd));
  if (route.plain) {
    // ClientResponse::tls dereferences the pointer, so plain connections share one empty state
    // instead of holding null.
    static const auto* kNoTls = new std::shared_ptr<const TlsState>(std::make_shared<const TlsState>());
    std::shared_ptr<ClientConn> conn = std::make_shared<H1ClientConn<tcp::socket>>(this, std::move(sock), key, *kNoTls);
    asio::post(conn->executor(), [conn] { conn->Start(); });
    return conn;
  }
  auto stream = std::make_unique<TlsStream>(std::move(sock), *asio_ctx);
  QUARN_RETURN_IF_ERROR(tls->Prepare(stream->native_handle(), u.host, key));

  auto wait = std::make_shared<HandshakeWait>();
  // A raw pointer is enough: this function keeps the stream and does not return before the
  // handshake handler has run.
  TlsStream* s = stream.get();
  asio::post(s->get_executor(), [s, wait] {
    s->async_handshake(ssl::stream_base::client, [wait](const boost::system::error_code& hec) {
      MutexLock lock(&wait->mu);
      wait->done = true;
      wait->ec = hec;
      wait->cv.SignalAll();
    });
  });
  // A timeout of 0 is replaced by 24 hours, so there is still a deadline to wait for.
  Duration hs = config.tls_handshake_timeout.nanos() > 0 ? config.tls_handshake_timeout : Duration::Hours(24);
  auto deadline = Clock::now() + std::chrono::nanoseconds(hs.nanos());
  Error give_up;
  {
    // Wakes the wait when the context ends. Taking mu first prevents a wake-up between the Done
    // check and the wait from being lost.
    auto reg = ctx.OnDone([wait] {
      MutexLock lock(&wait->mu);
      wait->cv.SignalAll();
    });
    MutexLock lock(&wait->mu);
    while (!wait->done) {
      if (ctx.Done()) {
        give_up = ctx.Err();
        break;
      }
      // A wake-up counts as a timeout only when the clock has really passed the deadline.
      if (!wait->cv.WaitUntil(&wait->mu, deadline) && Clock::now() >= deadline) {
        give_up = Error::New("tls: handshake timeout");
        break;
      }
    }
  }
  if (give_up) {
    // Close the socket on its strand, then wait for the handshake to end.
    asio::post(s->get_executor(), [s] {
      boost::system::error_code ignored;
      s->lowest_layer().close(ignored);
    });
    // The pending handshake still uses the stream that this function owns; returning earlier would
    // destroy it underneath.
    MutexLock lock(&wait->mu);
    while (!wait->done) wait->cv.Wait(&wait->mu);
    return give_up;
  }
  boost::system::error_code hec;
  {
    MutexLock lock(&wait->mu);
    hec = wait->ec;
  }
  if (hec) {
    // The certificate check gives a more precise reason than the handshake error, so it is
    // preferred when there is one.
    Error why = ClientTlsContext::PeerCheckError(s->native_handle());
    std::string text = why ? why.message() : hec.message();
    Error err = why ? Error::Wrap("tls: failed to verify certificate: " + text, why) : Error::New("tls: " + text);
    // The socket is closed by the stream's destructor on this thread; no
    // operation is pending any more.
    return err;
  }
  // Taken from the session before the stream moves into the connection.
  auto tls_state = std::make_shared<const TlsState>(TlsState::FromConnection(s->native_handle()));
  return StartTlsConn(this, std::move(*stream), key, std::move(tls_state));
}

// --- ClientResponse ------------------------------------------------------

struct ClientResponse::State {
  // Declared first and so destroyed last: the connection below depends on the Impl and its
  // io_context.
  std::shared_ptr<Client::Impl> impl;
  std::shared_ptr<ClientConn> conn;
  std::shared_ptr<ClientExchange> ex;
  Context::Registration reg;
  CancelFunc cancel;
  int status = 0;
  std::string reason;
  Header header;
  int64_t length = -1;
  bool eof = false;
  bool closed = false;
};

ClientResponse::ClientResponse(std::unique_ptr<State> st) : st_(std::move(st)) {}
ClientResponse::~ClientResponse() { Close(); }

int ClientResponse::status() const { return st_->status; }
const std::string& ClientResponse::reason() const { return st_->reason; }
const Header& ClientResponse::header() const { return st_->header; }
int64_t ClientResponse::content_length() const { return st_->length; }
int ClientResponse::proto_major() const { return st_->conn->h2() ? 2 : 1; }
const TlsState& ClientResponse::tls() const { return *st_->conn->tls(); }

Result<size_t> ClientResponse::Read(char* buf, size_t n) {
  if (st_->closed) return Error::New("http: read on closed response body");
  // Asking for 0 bytes returns 0 without marking the end of the body.
  if (st_->eof || n == 0) return size_t{0};
  auto r = st_->ex->resp_body.Read(buf, n);
  // The end is remembered, so later reads return 0 and Close does not cancel the exchange.
  if (r.ok() && *r == 0) st_->eof = true;
  return r;
}

Result<std::string> ClientResponse::ReadAll(size_t limit) {
  return ReadToEnd(*this, limit, "http: response body exceeds the limit");
}

void ClientResponse::Close() {
  if (!st_ || st_->closed) return;
  st_->closed = true;
  // Dropped before cancel() ends the context, whose callback would otherwise cancel an exchange
  // that ended normally.
  st_->reg = Context::Registration();
  // For a body not read to its end this resets the HTTP/2 stream or closes the HTTP/1.1 connection
  // if the exchange is still under way. Reading to the end is what allows reuse.
  if (!st_->eof) st_->ex->Cancel(Error::New("http: response body closed"));
  st_->cancel();
}

// --- Client --------------------------------------------------------------

Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
  InitTLS();
  auto impl = std::make_shared<Impl>(std::move(config));
  QUARN_ASSIGN_OR_RETURN(impl->tls, ClientTlsContext::New(impl->config.tls, impl->config.http2));
  // The asio context takes ownership of the handle and frees it, so it needs a reference of its
  // own.
  SSL_CTX_up_ref(impl->tls->native());
  impl->asio_ctx = std::make_shared<ssl::context>(impl->tls->native());
  int n = std::max(1, impl->config.io_threads);
  // A raw pointer, since threads that shared ownership would keep the Impl alive and its
  // destructor, which joins them, would not run.
  Impl* p = impl.get();
  for (int i = 0; i < n; i++) impl->threads.emplace_back([p] { p->ioc.run(); });
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() = default;

void Client::CloseIdleConnections() { impl_->CloseAll(true); }

Result<std::unique_ptr<ClientResponse>> Client::Do(const Context& parent, ClientRequest req) {
  // The body may hold key material: it leaves this call wiped, on every path.
  struct BodyWiper {
    std::string* body;
    ~BodyWiper() { SecureWipe(body->data(), body->size()); }
  } body_wiper{&req.body};
  auto parsed = ParseUrl(req.url);
  if (!parsed.ok()) return parsed.error();
  const Url& u = *parsed;
  if (u.scheme != "https" && u.scheme != "http") return Errorf("http: unsupported protocol scheme %q", u.scheme);
  if (u.host.empty()) return Errorf("http: no host in request URL %q", req.url);
  Impl::Route route;
  route.plain = u.scheme == "http";
  // The proxy for http URLs is chosen here because it changes the request target and the pool key.
  // For https URLs Dial asks for it.
  if (route.plain && !impl_->config.dial && impl_->config.proxy) {
    auto p = impl_->config.proxy(u);
    if (!p.ok()) return Errorf("%s %q: %w", req.method, req.url, p.error());
    route.forward_proxy = *p;
  }
  for (const auto& f : req.header.fields()) {
    // Refused with an error here, as the connections would silently leave such a field out.
    if (!ValidFieldName(f.name) || !ValidFieldValue(f.value)) return Errorf("http: invalid header field %q", f.name);
  }
  // The context lives until the response is closed, so the timeout covers reading the body as
  // well.
  auto [ctx, cancel] = impl_->config.timeout.nanos() > 0 ? Context::WithTimeout(parent, impl_->config.timeout)
                                                          : Context::WithCancel(parent);
  // The port appears only if the URL had one. A bare IPv6 host such as ::1 becomes [::1].
  const std::string authority = u.has_port ? u.host_port() : (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host);
  // Plain connections never mix with TLS ones to the same address, nor
  // sessions a hook established with the client's own; one connection to a
  // forward proxy carries requests for any host.
  const std::string key = !route.plain ? (impl_->config.dial_tls ? "tls-dial://" + u.host_port() : u.host_port())
                          : route.forward_proxy ? "http-proxy://" + route.forward_proxy->host_port()
                                                : "http://" + u.host_port();
  Header header = req.header;
  std::string target = u.request_target();
  if (route.forward_proxy) {
    target = "http://" + authority + target;
    const Url& proxy = *route.forward_proxy;
    // Credentials set by the caller win over those in the proxy URL.
    if (proxy.has_user && !header.Has("Proxy-Authorization")) {
      header.Set("Proxy-Authorization", "Basic " + base64::EncodeStd(proxy.user + ":" + proxy.password));
    }
  }

  // Runs at most twice: the retry below requires attempt 0, and the second pass asks for a fresh
  // connection.
  for (int attempt = 0;; attempt++) {
    auto ex = std::make_shared<ClientExchange>();
    ex->method = req.method;
    ex->target = target;
    ex->authority = authority;
    ex->header = header;
    if (req.body_source) {
      ex->has_body = true;
      ex->req_length = req.content_length;
    } else {
      ex->has_body = !req.body.empty();
      ex->req_length = static_cast<int64_t>(req.body.size());
    }
    auto conn = impl_->Get(ctx, u, key, route, attempt > 0);
    if (!conn.ok()) {
      cancel();
      return Errorf("%s %q: %w", req.method, req.url, conn.error());
    }
    auto st = std::make_unique<ClientResponse::State>();
    st->impl = impl_;
    st->conn = *conn;
    st->ex = ex;
    st->cancel = cancel;
    Context c = ctx;
    // Passes on the context's own error, so the wait for the head and later body reads end with
    // the timeout or cancellation.
    st->reg = ctx.OnDone([ex, c] { ex->Cancel(c.Err()); });
    ex->tls = (*conn)->tls();
    // Submitted before the body is produced, so the connection can drain req_body while the loop
    // below fills it.
    asio::post((*conn)->executor(), [conn = *conn, ex] { conn->Submit(ex); });
    if (req.body_source) {
      char buf[16384];
      for (;;) {
        auto r = req.body_source(buf, sizeof buf);
        if (!r.ok()) {
          // Closing with the error tells the connection that the body is incomplete; HTTP/1.1 then
          // closes instead of ending the request.
          ex->req_body.Close(r.error());
          break;
        }
        if (*r == 0) {
          ex->req_body.Close();
          break;
        }
        if (ex->req_body.Write(std::string_view(buf, *r))) break;  // the stream is gone; its error follows
      }
    } else {
      if (!req.body.empty()) ex->req_body.Push(req.body);
      ex->req_body.Close();
    }
    Error err = ex->WaitHead();
    if (err) {
      st->reg = Context::Registration();
      // A request that a connection never took (closed before it was
      // sent, or refused by the server) is tried once more on a new
      // connection, when the body can be sent again.
      if (Is(err, kErrConnUnused) && attempt == 0 && !req.body_source && !ctx.Done()) continue;
      // When the context has ended, its error replaces whatever the connection reported as a
      // result.
      if (ctx.Done()) err = ctx.Err();
      cancel();
      return Errorf("%s %q: %w", req.method, req.url, err);
    }
    {
      MutexLock lock(&ex->mu);
      st->status = ex->status;
      st->reason = ex->reason;
      st->header = ex->resp_header;
      st->length = ex->resp_length;
    }
    // No body follows a HEAD reply: reads return 0 at once, and Close has nothing to cancel.
    if (req.method == "HEAD") st->eof = true;
    return std::unique_ptr<ClientResponse>(new ClientResponse(std::move(st)));
  }
}

}  // namespace quarn::http
