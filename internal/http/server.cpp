#include "internal/http/server.h"

#include "internal/http/h2_core.h"

#include "internal/base/openssl.h"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/log/logger.h"
#include "internal/http/arm_timer.h"
#include "internal/http/beast_body.h"
#include "internal/http/pipe.h"
#include "internal/http/read_all.h"
#include "internal/http/worker_pool.h"

namespace quarn::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Served connections run TLS straight on their sockets.
using TlsStream = TlsSocket;

const Error kErrBodyTooLarge = Error::WithStatus(413, "request body exceeds request body limit");
const Error kErrConnectionClosed = Error::New("http: connection closed");
const Error kErrShutdownTimeout = Error::New("http: shutdown timed out; connections closed");
const Error kErrServerClosed = Error::New("http: Server closed");

namespace {

const Error kErrAborted = Error::New("http: response aborted");
const Error kErrStreamDeadline = Error::New("http: request deadline exceeded");

constexpr size_t kBodyWindow = 1 << 20;    // request body bytes buffered per request
constexpr size_t kOutCapacity = 256 << 10;  // response bytes buffered per request
constexpr size_t kWriteCoalesce = 16 << 10; // handler writes gathered before they move
constexpr size_t kMaxWriteBatch = 64 << 10;  // HTTP/1.1 writes
constexpr size_t kMaxDiscard = 256 << 10;   // unread request body skipped to keep a connection

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool BodyAllowed(int status, const std::string& method) {
  return method != "HEAD" && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace

// --- Exchange: one request between the I/O side and a handler ------------

class Exchange {
 public:
  Exchange() : body(kBodyWindow), out(kOutCapacity) {}

  // Filled by the I/O side before the handler runs.
  std::string method, target, path, query, host;
  int proto = 1;
  Header header;
  int64_t content_length = -1;
  std::string remote;
  std::shared_ptr<const TlsState> tls;
  Context ctx;
  CancelFunc cancel;

  Pipe body;  // request body: I/O pushes, handler reads
  Pipe out;   // response body: handler writes, I/O takes

  // Posts an event to the connection: headers committed or aborted.
  std::function<void()> notify_io;
  std::function<void(Duration)> set_deadline;

  // Response state; written by the handler, read by the I/O side once
  // `committed` is set.
  Mutex mu;
  Header resp_header GUARDED_BY(mu);
  int status GUARDED_BY(mu) = 0;
  bool committed GUARDED_BY(mu) = false;
  bool aborted GUARDED_BY(mu) = false;
  // Aborted before any status went out: nothing but the reset is sent.
  bool aborted_bare GUARDED_BY(mu) = false;

  // Handler-thread state of the writer. The header lines are final once
  // the handler calls WriteHeader or writes, but they leave with the first
  // body bytes that do (Flush, a full buffer, or the handler's return), so
  // a small reply goes out whole, with its length.
  Header late_header;
  std::string wbuf;
  bool pushed_any = false;
  bool frozen = false;
  int pending_status = 0;

  void Freeze(int code) {
    if (frozen) return;
    frozen = true;
    pending_status = code;
  }

  void Run(const Handler& handler) {
    Request req(this);
    ResponseWriter w(this);
    try {
      if (handler) handler(req, w);
      Finish();
    } catch (...) {
      // A handler must not throw; if one does, the response fails rather
      // than the process.
      Abort();
    }
    cancel();
  }

  // Handler thread: sends the header lines with the status (once).
  void Commit() {
    {
      MutexLock lock(&mu);
      if (committed) return;
      committed = true;
      status = pending_status != 0 ? pending_status : 200;
    }
    notify_io();
  }

  bool IsCommitted() {
    MutexLock lock(&mu);
    return committed;
  }

  // I/O side: takes the response's status and header lines once the
  // handler has committed them (false before), and whether it aborted
  // before any status went out.
  bool TakeHead(int* status_out, Header* header_out, bool* aborted_bare_out) {
    MutexLock lock(&mu);
    if (!committed) return false;
    *status_out = status;
    *header_out = std::move(resp_header);  // the handler is done with it
    *aborted_bare_out = aborted_bare;
    return true;
  }

  Error Write(std::string_view data) {
    if (IsAborted()) return kErrAborted;
    Freeze(200);
    wbuf.append(data);
    if (wbuf.size() >= kWriteCoalesce) return PushBuffered();
    return Error();
  }

  Error PushBuffered() {
    if (wbuf.empty()) return Error();
    Commit();
    pushed_any = true;
    Error err = out.Write(wbuf);
    wbuf.clear();
    return err;
  }

  void Finish() {
    if (IsAborted()) return;
    bool first = false;
    {
      MutexLock lock(&mu);
      if (!committed) {
        first = true;
        committed = true;
        status = pending_status != 0 ? pending_status : 200;
        // Everything the handler wrote is here: send it with a length.
        if (!pushed_any && !resp_header.Has("Content-Length") && BodyAllowed(status, method)) {
          resp_header.Set("Content-Length", std::to_string(wbuf.size()));
        }
      }
    }
    (void)PushBuffered();
    out.Close();
    if (first) notify_io();
  }

  void Abort() {
    // A status the handler has set goes out before the failure, so the
    // client sees the reply fail rather than the request.
    if (frozen && !IsAborted()) Commit();
    {
      MutexLock lock(&mu);
      if (aborted) return;
      aborted = true;
      aborted_bare = !committed;
      committed = true;
      if (status == 0) status = 500;
    }
    wbuf.clear();
    out.Close(kErrAborted);
    notify_io();
  }

  bool IsAborted() {
    MutexLock lock(&mu);
    return aborted;
  }

  // I/O side: the client is gone or the stream was reset.
  void Fail(const Error& err) {
    cancel();
    body.Close(err);
    out.CloseRead(err);
  }
};

// --- Request / ResponseWriter --------------------------------------------

const std::string& Request::method() const { return ex_->method; }
const std::string& Request::target() const { return ex_->target; }
const std::string& Request::path() const { return ex_->path; }
const std::string& Request::query() const { return ex_->query; }
const std::string& Request::host() const { return ex_->host; }
int Request::proto_major() const { return ex_->proto; }
const Header& Request::header() const { return ex_->header; }
int64_t Request::content_length() const { return ex_->content_length; }
const Context& Request::context() const { return ex_->ctx; }
void Request::set_context(Context ctx) { ex_->ctx = std::move(ctx); }
const std::string& Request::remote_address() const { return ex_->remote; }
const TlsState& Request::tls() const { return *ex_->tls; }

void Request::SetBodyLimit(int64_t limit) { limit_ = limit; }

Result<size_t> Request::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (limit_ >= 0) {
    if (read_ >= limit_) {
      // One byte more than the limit tells a full body from a long one.
      char probe;
      QUARN_ASSIGN_OR_RETURN(size_t got, ex_->body.Read(&probe, 1));
      if (got == 0) return size_t{0};
      return kErrBodyTooLarge;
    }
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - read_));
  }
  QUARN_ASSIGN_OR_RETURN(size_t got, ex_->body.Read(buf, n));
  read_ += static_cast<int64_t>(got);
  return got;
}

Result<std::string> Request::ReadAll() { return ReadToEnd(*this); }

Error Request::SetTimeout(Duration d) {
  if (d.nanos() <= 0) return Error();
  ex_->set_deadline(d);
  return Error();
}

Header& ResponseWriter::header() NO_THREAD_SAFETY_ANALYSIS {
  // Once final, the lines belong to the I/O side; later changes go nowhere.
  return ex_->frozen ? ex_->late_header : ex_->resp_header;
}

void ResponseWriter::WriteHeader(int status) {
  if (status < 100 || status > 999) status = 500;
  ex_->Freeze(status);
}

Error ResponseWriter::Write(std::string_view data) { return ex_->Write(data); }

Error ResponseWriter::Flush() {
  if (ex_->IsAborted()) return kErrAborted;
  ex_->Freeze(200);
  ex_->Commit();
  return ex_->PushBuffered();
}

void ResponseWriter::Abort() { ex_->Abort(); }

bool ResponseWriter::header_written() const { return ex_->frozen; }

// --- Server::Impl and connections ----------------------------------------

// The pending-request counter of the loop this thread runs (null on other
// threads).
thread_local std::atomic<int>* tls_loop_pending = nullptr;

// Hands a request to the worker pool, counted on the current loop so that
// the loop expects the reply.
void SubmitToWorkers(WorkerPool& pool, std::function<void()> run) {
  std::atomic<int>* pend = tls_loop_pending;
  if (pend) pend->fetch_add(1, std::memory_order_relaxed);
  pool.Submit([run = std::move(run), pend] {
    run();
    if (pend) pend->fetch_sub(1, std::memory_order_relaxed);
  });
}

// Who runs a loop: the owner's generation (shifted) and whether it is in a
// handler (low bit). A handler that runs too long loses the loop to a new
// owner of the next generation.
struct LoopOwner {
  std::atomic<uint64_t> state{0};
  std::atomic<int64_t> handler_since{0};  // steady-clock nanoseconds
  std::deque<std::function<void()>> ready;  // the owner's alone
  // Connection events that a handler running on the owner's thread raised;
  // run after it, without a trip through the loop's queue.
  Mutex mu;
  std::vector<std::function<void()>> deferred GUARDED_BY(mu);
};
thread_local LoopOwner* tls_loop_owner = nullptr;
thread_local uint64_t tls_loop_gen = 0;

// Delivers an event to a connection of `owner`'s loop: after the current
// handler when it runs on that loop's thread, else through the loop's queue.
void DeferOrPost(LoopOwner* owner, const asio::any_io_executor& exec, std::function<void()> fn) {
  const uint64_t in_handler = tls_loop_gen << 1 | 1;
  if (owner && tls_loop_owner == owner && owner->state.load(std::memory_order_acquire) == in_handler) {
    {
      MutexLock lock(&owner->mu);
      owner->deferred.push_back(std::move(fn));
    }
    // Taken over meanwhile: the new owner may be asleep, wake it.
    if (owner->state.load(std::memory_order_acquire) != in_handler) asio::post(exec, [] {});
    return;
  }
  asio::post(exec, std::move(fn));
}

// The threads that every server of the process gives to handlers that
// block: a loop whose handler has blocked moves to a new thread only while
// fewer than `limit` such threads exist. Past the limit, loops queue the
// handlers they would have run, and a thread whose blocked handler returns
// runs queued handlers before it ends.
struct HandlerThreads {
  struct Task {
    Server::Impl* srv;
    std::function<void()> fn;
  };
  Mutex mu;
  size_t limit GUARDED_BY(mu) = DefaultLimit();
  size_t count GUARDED_BY(mu) = 0;
  std::deque<Task> queue GUARDED_BY(mu);
  // Set while count >= limit: the loops' check for every handler reads
  // this instead of taking the lock.
  std::atomic<bool> saturated{false};

  void Update() REQUIRES(mu) { saturated.store(count >= limit, std::memory_order_release); }

  static size_t DefaultLimit() { return 4 * std::max(1u, std::thread::hardware_concurrency()); }
};

HandlerThreads& Handlers() {
  static auto* h = new HandlerThreads;  // never destroyed: threads may outlive exit paths
  return *h;
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase();
  // Graceful: finish what is open, take nothing new.
  virtual void OnShutdown() = 0;
  // Forced: close at once.
  virtual void OnClose() = 0;
  virtual asio::any_io_executor executor() = 0;

  // What ServerConfig::on_connection gave for this connection's socket;
  // released just before the socket closes.
  std::shared_ptr<void> conn_token;

 protected:
  explicit ConnBase(Server::Impl* srv) : srv_(srv) {}
  template <typename Socket>
  void CloseSocket(Socket& s, boost::system::error_code& ec) {
    conn_token.reset();
    s.close(ec);
  }
  void Register();
  Server::Impl* const srv_;
};

class Server::Impl {
 public:
  Impl(ServerConfig c, int threads)
      : config(std::move(c)),
        workers(std::make_unique<WorkerPool>(std::min(config.max_workers, HandlerThreadLimit()))) {
    for (int i = 0; i < threads; i++) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      pending.push_back(std::make_unique<std::atomic<int>>(0));
      owners.push_back(std::make_unique<LoopOwner>());
      works.push_back(asio::make_work_guard(*iocs.back()));
    }
    acceptor = std::make_unique<tcp::acceptor>(*iocs[0]);
  }

  // Each connection lives on one event loop, run by one thread: no locks
  // between the loops, and no strands.
  asio::io_context& NextLoop() { return *iocs[next_loop.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }

  void Log(std::string msg) {
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    if (config.error_log) {
      config.error_log(msg);
    } else {
      log::Info(msg);
    }
  }

  void Add(ConnBase* c, std::weak_ptr<ConnBase> w) {
    MutexLock lock(&mu);
    conns[c] = std::move(w);
  }
  void Remove(ConnBase* c) {
    MutexLock lock(&mu);
    conns.erase(c);
    cv.SignalAll();
  }
  std::vector<std::shared_ptr<ConnBase>> Snapshot() {
    MutexLock lock(&mu);
    std::vector<std::shared_ptr<ConnBase>> out;
    for (auto& [p, w] : conns) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }
  bool draining() const { return draining_.load(std::memory_order_acquire); }

  void Accept();
  void StopAccepting();
  // Takes no new connection, lets Serve return and runs `end` (OnShutdown
  // or OnClose) for each connection on its loop.
  void Stop(void (ConnBase::*end)());

  ServerConfig config;
  std::unique_ptr<WorkerPool> workers;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  // Per loop: requests of its connections that are with a worker.
  std::vector<std::unique_ptr<std::atomic<int>>> pending;
  std::vector<std::unique_ptr<LoopOwner>> owners;
  // Threads that took over a loop from a blocked handler, and the monitor
  // that hands loops over.
  // They run detached (a long-lived server makes many); the count lets the
  // server wait for them.
  Mutex threads_mu;
  CondVar threads_cv;
  int extra_threads GUARDED_BY(threads_mu) = 0;
  std::thread monitor;
  std::atomic<bool> monitor_stop{false};

  // Runs a handler: on this loop's thread after the current event, or on
  // the worker pool.
  void RunHandler(std::function<void()> run) {
    if (config.handler_handoff.nanos() > 0 && tls_loop_owner) {
      tls_loop_owner->ready.push_back(std::move(run));
      return;
    }
    SubmitToWorkers(*workers, std::move(run));
  }
  void Monitor();

  // Handlers of this server in the process-wide queue or being run from it.
  Mutex queued_mu;
  CondVar queued_cv;
  int queued GUARDED_BY(queued_mu) = 0;
  void QueuedAdd() {
    MutexLock lock(&queued_mu);
    queued++;
  }
  void QueuedDone() {
    MutexLock lock(&queued_mu);
    if (--queued == 0) queued_cv.SignalAll();
  }

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::atomic<size_t> next_loop{0};
  std::vector<std::thread> io_threads;
  std::atomic<bool> draining_{false};

  mutable Mutex mu;
  CondVar cv;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns GUARDED_BY(mu);
  bool serving GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
};

ConnBase::~ConnBase() { srv_->Remove(this); }
void ConnBase::Register() { srv_->Add(this, weak_from_this()); }

namespace {

void FillTarget(Exchange* ex, std::string target) {
  ex->target = std::move(target);
  size_t q = ex->target.find('?');
  if (q == std::string::npos) {
    ex->path = ex->target;
  } else {
    ex->path = ex->target.substr(0, q);
    ex->query = ex->target.substr(q + 1);
  }
}

// --- HTTP/2 --------------------------------------------------------------

class H2Conn : public ConnBase, public H2Core<H2Conn, TlsStream> {
 public:
  H2Conn(Server::Impl* srv, TlsStream stream, std::shared_ptr<const TlsState> tls, std::string remote)
      : ConnBase(srv),
        H2Core<H2Conn, TlsStream>(std::move(stream)),
        idle_timer_(stream_.get_executor()),
        preface_timer_(stream_.get_executor()),
        tls_(std::move(tls)),
        remote_(std::move(remote)) {}

  ~H2Conn() override {
    for (auto& [id, st] : streams_) st->ex->Fail(kErrConnectionClosed);
    DeleteSession();
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void Start() {
    Register();
    H2SessionOptions o;
    o.server = true;
    o.settings = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, srv_->config.max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kBodyWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(srv_->config.max_header_bytes)},
    };
    o.max_header_bytes = srv_->config.max_header_bytes;
    o.max_deflate_table = 4096;
    InitSession(o);
    if (srv_->draining()) OnShutdown();
    ArmIdle();
    ArmPreface();
    ReadLoop();
    Flush();
  }

  void OnShutdown() override {
    if (closed_ || draining_) return;
    draining_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    Flush();
  }

  void OnClose() override { Terminate(kErrConnectionClosed); }

  // --- the session's protocol side (see H2Core) ---

  int OnH2BeginHeaders(const nghttp2_frame* frame) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Handlers of reset streams may still run; a client that keeps opening
    // and resetting streams must not pile up unbounded work.
    if (draining_ || running_->load(std::memory_order_acquire) >= static_cast<int>(srv_->config.max_concurrent_streams)) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto st = std::make_unique<Stream>();
    st->id = frame->hd.stream_id;
    st->ex = std::make_shared<Exchange>();
    st->ex->proto = 2;
    st->ex->remote = remote_;
    st->ex->tls = tls_;
    st->body.in = &st->ex->body;
    st->body.out = &st->ex->out;
    nghttp2_session_set_stream_user_data(session_, st->id, st.get());
    streams_[st->id] = std::move(st);
    idle_timer_.cancel();
    return 0;
  }

  int OnH2Header(const nghttp2_frame* frame, std::string_view n, std::string_view v) {
    Stream* st = Find(frame->hd.stream_id);
    if (!st || st->dispatched || st->too_large) return 0;  // trailers are not offered
    st->header_bytes += n.size() + v.size() + 32;
    if (st->header_bytes > srv_->config.max_header_bytes) {
      // The rest of the block is still decoded (HPACK state is shared by
      // the connection) but not kept; the stream is answered 431.
      st->too_large = true;
      st->ex->header = Header();
      return 0;
    }
    Exchange* ex = st->ex.get();
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") {
        ex->method = v;
      } else if (n == ":path") {
        FillTarget(ex, std::string(v));
      } else if (n == ":authority") {
        ex->host = v;
      }
      return 0;
    }
    ex->header.Add(n, v);
    if (n == "host" && ex->host.empty()) ex->host = v;
    return 0;
  }

  int OnH2FrameRecv(const nghttp2_frame* frame) {
    last_frame_ = std::chrono::steady_clock::now();
    if (!preface_done_) {
      preface_done_ = true;
      preface_timer_.cancel();
    }
    Stream* st = Find(frame->hd.stream_id);
    if (!st) return 0;
    bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->dispatched) {
      if (st->too_large) {
        RefuseHeader(st);
      } else {
        Dispatch(st);
      }
    }
    if (end && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) st->ex->body.Close();
    return 0;
  }

  // A response that ended while the client was still sending its body:
  // the rest is not wanted, and a reset with NO_ERROR tells the client so
  // without failing the response it has received.
  int OnH2FrameSend(const nghttp2_frame* frame) {
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!Find(frame->hd.stream_id)) return 0;
    if (nghttp2_session_get_stream_remote_close(session_, frame->hd.stream_id) == 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  void OnH2StreamClose(int32_t id, uint32_t error_code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream* st = it->second.get();
    // A reset (or a close before the response ended) cancels the handler.
    if (error_code != NGHTTP2_NO_ERROR || !st->ex->out.closed()) st->ex->Fail(kErrConnectionClosed);
    st->ex->body.Close(kErrConnectionClosed);
    if (st->deadline) st->deadline->cancel();
    streams_.erase(it);
    if (streams_.empty()) ArmIdle();
  }

  H2Body* FindBody(int32_t id) {
    Stream* st = Find(id);
    return st ? &st->body : nullptr;
  }

  void OnH2ReadError() { Terminate(kErrConnectionClosed); }
  void OnH2ProtocolError(int code) {
    srv_->Log(Format("http2: server connection error from %s: %s", remote_, nghttp2_strerror(code)));
    Terminate(kErrConnectionClosed);
  }
  void OnH2SendError(int) { Terminate(kErrConnectionClosed); }
  void OnH2WriteError() { Terminate(kErrConnectionClosed); }
  void OnH2Quiet() {
    if ((draining_ && streams_.empty()) ||
        (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      Terminate(Error());
    }
  }

 private:
  struct Stream {
    int32_t id = 0;
    std::shared_ptr<Exchange> ex;
    H2Body body;
    bool dispatched = false;
    bool headers_sent = false;
    bool too_large = false;  // header lines past the limit: answered 431
    size_t header_bytes = 0;
    std::optional<asio::steady_timer> deadline;
  };

  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void Dispatch(Stream* st) {
    st->dispatched = true;
    Exchange* ex = st->ex.get();
    std::string_view cl = ex->header.Get("content-length");
    int64_t n;
    if (!cl.empty() && ParseContentLength(cl, &n)) ex->content_length = n;
    if (ex->method.empty() || ex->path.empty()) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
    auto [ctx, cancel] = Context::WithCancel(srv_->config.base_context);
    ex->ctx = ctx;
    ex->cancel = cancel;
    std::weak_ptr<ConnBase> weak = weak_from_this();
    int32_t id = st->id;
    LoopOwner* owner = tls_loop_owner;
    auto post = [weak, id, owner](void (H2Conn::*fn)(int32_t)) {
      return [weak, id, fn, owner] {
        if (auto c = weak.lock()) {
          auto* h2 = static_cast<H2Conn*>(c.get());
          DeferOrPost(owner, h2->stream_.get_executor(), [c, h2, id, fn] { (h2->*fn)(id); });
        }
      };
    };
    ex->notify_io = post(&H2Conn::OnStreamEvent);
    ex->out.set_on_readable(post(&H2Conn::OnStreamEvent));
    ex->body.set_on_consumed(post(&H2Conn::OnConsumed));
    ex->set_deadline = [weak, id](Duration d) {
      if (auto c = weak.lock()) {
        auto* h2 = static_cast<H2Conn*>(c.get());
        asio::post(h2->stream_.get_executor(), [c, h2, id, d] { h2->ArmDeadline(id, d); });
      }
    };
    std::shared_ptr<Exchange> keep = st->ex;
    running_->fetch_add(1, std::memory_order_acq_rel);
    srv_->RunHandler([keep, conn = shared_from_this(), srv = srv_, running = running_] {
      keep->Run(srv->config.handler);
      running->fetch_sub(1, std::memory_order_acq_rel);
    });
  }

  void ArmDeadline(int32_t id, Duration d) {
    Stream* st = Find(id);
    if (!st) return;
    if (!st->deadline) st->deadline.emplace(stream_.get_executor());
    std::weak_ptr<ConnBase> weak = weak_from_this();
    ArmTimer(*st->deadline, d, [weak, this, id] {
      auto c = weak.lock();
      if (!c || closed_) return;
      Stream* s = Find(id);
      if (!s) return;
      s->ex->Fail(kErrStreamDeadline);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      Flush();
    });
  }

  void OnConsumed(int32_t id) {
    Stream* st = Find(id);
    if (!st || closed_) return;
    ReturnCredit(id, &st->body);
  }

  // A request whose header lines ran past the limit gets 431 and no
  // handler; the connection carries on.
  void RefuseHeader(Stream* st) {
    st->dispatched = true;
    st->headers_sent = true;
    st->ex->out.Close();
    H2Fields f;
    f.Add(":status", "431");
    nghttp2_submit_response(session_, st->id, f.data(), f.size(), nullptr);
  }

  // The client's connection preface (and its SETTINGS) must arrive within
  // the header time-out.
  void ArmPreface() {
    Duration d = srv_->config.read_header_timeout;
    if (d.nanos() <= 0) return;
    std::weak_ptr<ConnBase> weak = weak_from_this();
    ArmTimer(preface_timer_, d, [weak, this] {
      auto c = weak.lock();
      if (!c || closed_ || preface_done_) return;
      srv_->Log(Format("http2: no connection preface from %s within the header time-out", remote_));
      Terminate(kErrConnectionClosed);
    });
  }

  void OnStreamEvent(int32_t id) {
    Stream* st = Find(id);
    if (!st || closed_) return;
    Exchange* ex = st->ex.get();
    if (!st->headers_sent) {
      int status;
      Header h;
      bool aborted;
      if (!ex->TakeHead(&status, &h, &aborted)) return;
      st->headers_sent = true;
      if (aborted) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        Flush();
        return;
      }
      SubmitResponse(st, status, h);
    } else {
      Resume(id, &st->body);
    }
    Flush();
  }

  void SubmitResponse(Stream* st, int status, const Header& h) {
    H2Fields f;
    f.Add(":status", std::to_string(status));
    for (const auto& hf : h.fields()) {
      if (H2ConnectionSpecific(hf.name) || !ValidFieldName(hf.name) || !ValidFieldValue(hf.value)) continue;
      f.Add(H2Lowered(hf.name), hf.value);
    }
    if (!BodyAllowed(status, st->ex->method)) {
      nghttp2_submit_response(session_, st->id, f.data(), f.size(), nullptr);
      st->ex->out.CloseRead(Error());
      return;
    }
    nghttp2_data_provider prd = Provider(&st->body);
    nghttp2_submit_response(session_, st->id, f.data(), f.size(), &prd);
  }

  void ArmIdle() {
    Duration d = srv_->config.idle_timeout;
    if (d.nanos() <= 0 || closed_) return;
    std::weak_ptr<ConnBase> weak = weak_from_this();
    ArmTimer(idle_timer_, d, [weak, this] {
      auto c = weak.lock();
      if (!c || closed_ || !streams_.empty()) return;
      draining_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      Flush();
    });
  }

  void Terminate(const Error& err) {
    if (closed_.exchange(true)) return;
    for (auto& [id, st] : streams_) {
      st->ex->Fail(err ? err : kErrConnectionClosed);
      if (st->deadline) st->deadline->cancel();
    }
    streams_.clear();
    idle_timer_.cancel();
    preface_timer_.cancel();
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    CloseSocket(stream_.lowest_layer(), ignored);
  }

  asio::steady_timer idle_timer_;
  asio::steady_timer preface_timer_;
  bool preface_done_ = false;
  std::shared_ptr<const TlsState> tls_;
  std::string remote_;
  bool draining_ = false;
  std::chrono::steady_clock::time_point last_frame_;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  // Handlers of this connection still running, reset streams included.
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// --- HTTP/1.1 ------------------------------------------------------------

class H1Conn : public ConnBase {
 public:
  using Clock = std::chrono::steady_clock;

  H1Conn(Server::Impl* srv, TlsStream stream, std::shared_ptr<const TlsState> tls, std::string remote)
      : ConnBase(srv),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        deadline_(stream_.get_executor()),
        tls_(std::move(tls)),
        remote_(std::move(remote)) {}

  // A connection that ends with a request open leaves no handler waiting
  // on its body.
  ~H1Conn() override {
    if (ex_) ex_->Fail(kErrConnectionClosed);
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void Start() {
    Register();
    NewRequest();
    DoRead();
  }

  void OnShutdown() override {
    draining_ = true;
    if (state_ != State::kActive) Close();
  }

  void OnClose() override { Close(); }

 private:
  enum class State { kIdle, kHeader, kActive };

  void NewRequest() {
    ex_ = std::make_shared<Exchange>();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(srv_->config.max_header_bytes));
    parser_->body_limit(boost::none);
    parser_->get().body() = &ex_->body;
    state_ = State::kIdle;
    header_fed_ = 0;
    headers_sent_ = resp_done_ = resp_aborted_ = false;
    resp_chunked_ = false;
    resp_remaining_ = -1;
    if (deadline_armed_) {
      deadline_.cancel();
      deadline_armed_ = false;
    }
    if (draining_) {
      Close();
      return;
    }
    if (first_request_) {
      // A new connection owes its first request within the header
      // time-out, counted from the end of the handshake.
      first_request_ = false;
      state_ = State::kHeader;
      SetPhaseDeadline(srv_->config.read_header_timeout);
      return;
    }
    SetPhaseDeadline(srv_->config.idle_timeout);
  }

  // The idle and header time-outs share one timer that is re-armed only
  // when a deadline comes earlier than the pending wake-up, not for every
  // request of a busy connection.
  void SetPhaseDeadline(Duration d) {
    if (d.nanos() <= 0) {
      phase_deadline_ = Clock::time_point::max();
      return;
    }
    phase_deadline_ = Clock::now() + std::chrono::nanoseconds(d.nanos());
    if (!timer_armed_ || phase_deadline_ < timer_at_) ArmPhaseTimer(phase_deadline_);
  }

  void ArmPhaseTimer(Clock::time_point at) {
    timer_armed_ = true;
    timer_at_ = at;
    std::weak_ptr<ConnBase> weak = weak_from_this();
    timer_.expires_at(at);
    timer_.async_wait([weak, this](const boost::system::error_code& ec) {
      auto c = weak.lock();
      if (!c || ec == asio::error::operation_aborted) return;  // gone, or re-armed
      timer_armed_ = false;
      if (closed_ || phase_deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= phase_deadline_) {
        Close();
        return;
      }
      ArmPhaseTimer(phase_deadline_);
    });
  }

  void DoRead() {
    if (closed_ || reading_) return;
    if (state_ == State::kActive && parser_->is_done() && rbuf_.size() >= 64 * 1024) return;
    if (state_ == State::kActive && ex_->body.buffered() >= kBodyWindow) return;
    reading_ = true;
    auto self = shared_from_this();
    auto room = rbuf_.prepare(16384);
    stream_.async_read_some(room, [self, this, at = static_cast<char*>(room.data())](
                                      const boost::system::error_code& ec, size_t n) {
      reading_ = false;
      if (closed_) return;
      if (ec) {
        Close();
        return;
      }
      // While the read was pending, Parse may have taken every buffered
      // byte (the next pipelined request), and the buffer then starts over
      // at its front: the new bytes move there from where they landed.
      if (char* end = static_cast<char*>(rbuf_.data().data()) + rbuf_.size(); end != at) {
        std::memmove(end, at, n);
      }
      rbuf_.commit(n);
      if (state_ == State::kIdle) {
        state_ = State::kHeader;
        SetPhaseDeadline(srv_->config.read_header_timeout);
      }
      Parse();
    });
  }

  void Parse() {
    while (!closed_ && rbuf_.size() > 0 && !parser_->is_done()) {
      if (state_ == State::kActive && ex_->body.buffered() >= kBodyWindow) break;
      boost::beast::error_code ec;
      size_t used = parser_->put(rbuf_.data(), ec);
      rbuf_.consume(used);
      if (discarding_ && (discarded_ += used) > kMaxDiscard) {
        Close();
        return;
      }
      // The parser applies its header limit to each piece it is given, not
      // to the header as a whole: count here.
      if (state_ != State::kActive && (!ec || ec == bhttp::error::need_more)) {
        header_fed_ += used;
        size_t pending = parser_->is_header_done() ? 0 : rbuf_.size();
        if (header_fed_ + pending > srv_->config.max_header_bytes) ec = bhttp::error::header_limit;
      }
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        if (state_ != State::kActive) {
          srv_->Log(Format("http: bad request from %s: %s", remote_, ec.message()));
          if (ec == bhttp::error::header_limit) {
            RefuseAndClose(431, "Request Header Fields Too Large");
          } else {
            RefuseAndClose(400, "Bad Request");
          }
        } else {
          ex_->body.Close(Error::New("http: malformed request body: " + ec.message()));
          keep_alive_ = false;
        }
        return;
      }
      if (parser_->is_header_done() && state_ != State::kActive) Dispatch();
      if (used == 0) break;
    }
    if (state_ == State::kActive && parser_->is_done()) {
      ex_->body.Close();
      if (discarding_) {
        discarding_ = false;
        ex_->cancel();
        NewRequest();
        Parse();
        return;
      }
    }
    DoRead();
  }

  // The framing checks that keep one connection's requests apart: a
  // Transfer-Encoding whose last coding is not chunked leaves the body's
  // end unknown (it would be read as the next request), and an HTTP/1.1
  // request names exactly one Host.
  std::string FramingError(const bhttp::request_parser<PipeBody>::value_type& msg) {
    std::string codings;
    for (const auto& f : msg) {
      if (f.name() != bhttp::field::transfer_encoding) continue;
      if (!codings.empty()) codings += ',';
      codings += std::string(f.value());
    }
    if (msg.count(bhttp::field::transfer_encoding) > 0) {
      std::string_view last = codings;
      if (size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
      while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
      while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
      if (!EqualFold(last, "chunked")) return "Transfer-Encoding " + Quote(codings) + " does not end in chunked";
    }
    if (msg.version() >= 11 && msg.count(bhttp::field::host) != 1) {
      return msg.count(bhttp::field::host) == 0 ? "missing Host header" : "more than one Host header";
    }
    return "";
  }

  void Dispatch() {
    auto& msg = parser_->get();
    if (std::string why = FramingError(msg); !why.empty()) {
      srv_->Log(Format("http: bad request from %s: %s", remote_, why));
      RefuseAndClose(400, "Bad Request");
      return;
    }
    phase_deadline_ = Clock::time_point::max();
    state_ = State::kActive;
    Exchange* ex = ex_.get();
    ex->proto = 1;
    ex->method = std::string(msg.method_string());
    FillTarget(ex, std::string(msg.target()));
    ex->header.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) ex->header.Add(f.name_string(), f.value());
    ex->host = std::string(ex->header.Get("Host"));
    if (parser_->content_length()) {
      ex->content_length = static_cast<int64_t>(*parser_->content_length());
    } else if (parser_->chunked()) {
      ex->content_length = -1;
    } else {
      ex->content_length = 0;
    }
    keep_alive_ = msg.keep_alive();
    // A client that waits for permission to send its body gets it at once.
    if (msg.version() == 11 && EqualFold(ex->header.Get("Expect"), "100-continue") && !parser_->is_done()) {
      wbuf_ += "HTTP/1.1 100 Continue\r\n\r\n";
      Pump();
    }
    ex->remote = remote_;
    ex->tls = tls_;
    auto [ctx, cancel] = Context::WithCancel(srv_->config.base_context);
    ex->ctx = ctx;
    ex->cancel = cancel;
    std::weak_ptr<ConnBase> weak = weak_from_this();
    std::weak_ptr<Exchange> wex = ex_;
    LoopOwner* owner = tls_loop_owner;
    auto event = [weak, wex, owner] {
      if (auto c = weak.lock()) {
        auto* h1 = static_cast<H1Conn*>(c.get());
        DeferOrPost(owner, h1->stream_.get_executor(), [c, h1, wex] {
          auto e = wex.lock();
          if (e && e == h1->ex_) h1->OnEvent();
        });
      }
    };
    ex->notify_io = event;
    ex->out.set_on_readable(event);
    ex->body.set_on_consumed([weak, wex, owner] {
      if (auto c = weak.lock()) {
        auto* h1 = static_cast<H1Conn*>(c.get());
        DeferOrPost(owner, h1->stream_.get_executor(), [c, h1, wex] {
          auto e = wex.lock();
          if (!e || e != h1->ex_) return;
          e->body.TakeConsumed();
          h1->Parse();
        });
      }
    });
    ex->set_deadline = [weak, wex](Duration d) {
      if (auto c = weak.lock()) {
        auto* h1 = static_cast<H1Conn*>(c.get());
        asio::post(h1->stream_.get_executor(), [c, h1, wex, d] {
          auto e = wex.lock();
          if (!e || e != h1->ex_) return;
          // One request per connection at a time: its deadline is the
          // connection's, and passing it drops the connection.
          h1->deadline_armed_ = true;
          ArmTimer(h1->deadline_, d, [c, h1, wex] {
            if (auto e2 = wex.lock(); e2 && e2 == h1->ex_) {
              e2->Fail(kErrStreamDeadline);
              h1->Close();
            }
          });
        });
      }
    };
    // The handler holds the connection: a connection that waits for its
    // handler to drain the body has no I/O pending to keep it alive.
    std::shared_ptr<Exchange> keep = ex_;
    srv_->RunHandler([keep, conn = shared_from_this(), srv = srv_] { keep->Run(srv->config.handler); });
  }

  void OnEvent() {
    if (closed_) return;
    if (!headers_sent_) {
      int status;
      Header h;
      bool aborted;
      if (!ex_->TakeHead(&status, &h, &aborted)) return;
      if (aborted) {
        Close();
        return;
      }
      WriteHead(status, h);
    }
    Pump();
  }

  void WriteHead(int status, const Header& h) {
    headers_sent_ = true;
    if (draining_) keep_alive_ = false;
    wbuf_ += "HTTP/1.1 ";
    wbuf_ += std::to_string(status);
    wbuf_ += ' ';
    wbuf_ += std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    wbuf_ += "\r\n";
    bool body = BodyAllowed(status, ex_->method);
    bool has_length = false;
    for (const auto& f : h.fields()) {
      if (!ValidFieldName(f.name) || !ValidFieldValue(f.value)) continue;
      if (EqualFold(f.name, "Transfer-Encoding") || EqualFold(f.name, "Connection")) continue;
      if (EqualFold(f.name, "Content-Length")) {
        int64_t n;
        if (has_length || !ParseContentLength(f.value, &n)) continue;
        has_length = true;
        resp_remaining_ = n;
      }
      wbuf_ += f.name;
      wbuf_ += ": ";
      wbuf_ += f.value;
      wbuf_ += "\r\n";
    }
    if (!body) {
      resp_remaining_ = 0;
    } else if (!has_length) {
      resp_chunked_ = true;
      wbuf_ += "Transfer-Encoding: chunked\r\n";
    }
    if (!keep_alive_) wbuf_ += "Connection: close\r\n";
    wbuf_ += "\r\n";
  }

  void Pump() {
    if (closed_ || writing_) return;
    char tmp[16384];
    // Before the response's header only an interim reply may be queued.
    while (headers_sent_ && !resp_done_ && wbuf_.size() < kMaxWriteBatch) {
      bool done = false;
      Error err;
      size_t n = ex_->out.TryRead(tmp, sizeof tmp, &done, &err);
      if (n > 0) {
        if (resp_remaining_ == 0 && !resp_chunked_) continue;  // no body allowed, or past its length
        if (resp_chunked_) {
          wbuf_ += Format("%x\r\n", n);
          wbuf_.append(tmp, n);
          wbuf_ += "\r\n";
        } else {
          size_t take = resp_remaining_ < 0 ? n : std::min<size_t>(n, static_cast<size_t>(resp_remaining_));
          wbuf_.append(tmp, take);
          if (resp_remaining_ > 0) resp_remaining_ -= static_cast<int64_t>(take);
          if (take < n) {
            srv_->Log(Format("http: handler wrote more than the declared Content-Length to %s", remote_));
          }
        }
        continue;
      }
      if (!done) break;
      resp_done_ = true;
      // A failed stream, or one shorter than its declared length, must not
      // look complete: the connection goes without a final chunk.
      if (err || resp_remaining_ > 0) {
        resp_aborted_ = true;
      } else if (resp_chunked_) {
        wbuf_ += "0\r\n\r\n";
      }
    }
    if (wbuf_.empty()) {
      if (headers_sent_ && resp_done_) EndResponse();
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    stream_.async_write(asio::buffer(wbuf_), [self, this](const boost::system::error_code& ec, size_t) {
      writing_ = false;
      wbuf_.clear();
      if (ec) {
        Close();
        return;
      }
      Pump();
    });
  }

  void EndResponse() {
    if (resp_aborted_ || !keep_alive_ || draining_) {
      Close();
      return;
    }
    if (!parser_->is_done()) {
      // The handler left part of the body unread: skip a small rest so the
      // connection can carry the next request; a large one is not worth it.
      discarding_ = true;
      discarded_ = 0;
      ex_->body.CloseRead(Error());
      Parse();
      return;
    }
    ex_->cancel();
    NewRequest();
    Parse();
  }

  void RefuseAndClose(int status, std::string_view reason) {
    WritePlainAndClose(Format("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\nContent-Length: %d\r\n\r\n%s",
                              status, reason, reason.size(), reason));
  }

  void WritePlainAndClose(std::string text) {
    wbuf_ = std::move(text);
    writing_ = true;
    closed_ = true;
    auto self = shared_from_this();
    stream_.async_write(asio::buffer(wbuf_), [self, this](const boost::system::error_code&, size_t) {
      boost::system::error_code ignored;
      CloseSocket(stream_.lowest_layer(), ignored);
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (ex_) ex_->Fail(kErrConnectionClosed);
    timer_.cancel();
    deadline_.cancel();
    boost::system::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    CloseSocket(stream_.lowest_layer(), ignored);
  }

  TlsStream stream_;
  asio::steady_timer timer_;
  Clock::time_point phase_deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_;
  bool timer_armed_ = false;
  asio::steady_timer deadline_;
  bool deadline_armed_ = false;
  std::shared_ptr<const TlsState> tls_;
  std::string remote_;
  boost::beast::flat_buffer rbuf_;
  std::optional<bhttp::request_parser<PipeBody>> parser_;
  std::shared_ptr<Exchange> ex_;
  State state_ = State::kIdle;
  std::string wbuf_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool draining_ = false;
  bool keep_alive_ = true;
  bool headers_sent_ = false;
  bool resp_chunked_ = false;
  bool resp_done_ = false;
  bool resp_aborted_ = false;
  bool discarding_ = false;
  bool first_request_ = true;
  size_t header_fed_ = 0;  // header bytes of the current request taken by the parser
  size_t discarded_ = 0;
  int64_t resp_remaining_ = -1;
};

// --- TLS handshake -------------------------------------------------------

class Handshake : public ConnBase {
 public:
  Handshake(Server::Impl* srv, tcp::socket sock)
      : ConnBase(srv), stream_(std::move(sock), srv->config.tls->native()), timer_(stream_.get_executor()) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void Start() {
    Register();
    // A server closed since the accept took no note of this connection.
    if (srv_->draining()) {
      OnClose();
      return;
    }
    boost::system::error_code ec;
    auto ep = stream_.lowest_layer().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : EndpointText(ep);
    stream_.lowest_layer().set_option(tcp::no_delay(true), ec);
    auto self = shared_from_this();
    ArmTimer(timer_, srv_->config.read_header_timeout, [self, this] { OnClose(); });
    stream_.async_handshake([self, this](const boost::system::error_code& hec) {
      timer_.cancel();
      if (done_) return;
      done_ = true;
      if (hec) {
        Failed(hec);
        return;
      }
      SSL* ssl = stream_.native_handle();
      if (const ServerTlsContext* chosen = ChosenContext(ssl)) {
        if (Error err = chosen->CheckPeer(ssl)) {
          srv_->Log(Format("http: TLS handshake error from %s: %s", remote_, err.message()));
          boost::system::error_code ignored;
          CloseSocket(stream_.lowest_layer(), ignored);
          return;
        }
      }
      auto tls = std::make_shared<const TlsState>(TlsState::FromConnection(ssl));
      if (tls->alpn == "h2") {
        auto c = std::make_shared<H2Conn>(srv_, std::move(stream_), tls, remote_);
        c->conn_token = std::move(conn_token);
        c->Start();
      } else {
        auto c = std::make_shared<H1Conn>(srv_, std::move(stream_), tls, remote_);
        c->conn_token = std::move(conn_token);
        c->Start();
      }
    });
  }

  void OnShutdown() override {}
  void OnClose() override {
    if (done_) return;
    done_ = true;
    boost::system::error_code ignored;
    CloseSocket(stream_.lowest_layer(), ignored);
  }

 private:
  void Failed(const boost::system::error_code& ec) {
    // A plain HTTP request on the TLS port gets a readable answer.
    if (ec.category() == asio::error::get_ssl_category() && ERR_GET_REASON(ec.value()) == SSL_R_HTTP_REQUEST) {
      static const std::string kReply =
          "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
          "client sent HTTP request to HTTPS server\n";
      auto self = shared_from_this();
      asio::async_write(stream_.next_layer(), asio::buffer(kReply), [self, this](const boost::system::error_code&, size_t) {
        boost::system::error_code ignored;
        CloseSocket(stream_.lowest_layer(), ignored);
      });
      return;
    }
    std::string why = ec.message();
    if (Error perr = ClientTlsContext::PeerCheckError(stream_.native_handle())) why = perr.message();
    srv_->Log(Format("http: TLS handshake error from %s: %s", remote_, why));
    boost::system::error_code ignored;
    CloseSocket(stream_.lowest_layer(), ignored);
  }

  TlsStream stream_;
  asio::steady_timer timer_;
  std::string remote_;
  bool done_ = false;
};

}  // namespace

void Server::Impl::Accept() {
  acceptor->async_accept(NextLoop(), [this](const boost::system::error_code& ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      Log("http: accept error: " + ec.message());
      // Out of descriptors and the like: wait a little instead of spinning.
      auto t = std::make_shared<asio::steady_timer>(*iocs[0], std::chrono::milliseconds(50));
      t->async_wait([this, t](const boost::system::error_code&) {
        if (acceptor->is_open()) Accept();
      });
      return;
    }
    if (draining()) return;
    const int fd = sock.native_handle();
    auto hs = std::make_shared<Handshake>(this, std::move(sock));
    if (config.on_connection) hs->conn_token = config.on_connection(fd);
    // The socket belongs to its own loop: only that loop's thread may
    // touch it, from the first step of the handshake on.
    asio::post(hs->executor(), [hs] { hs->Start(); });
    Accept();
  });
}

void Server::Impl::StopAccepting() {
  asio::post(*iocs[0], [this] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
}

// --- Server --------------------------------------------------------------

namespace {

// Queues a handler instead of running it on the loop's thread when the
// process has no handler thread left to give, so a loop whose handler
// blocks cannot be moved on.
bool QueueIfSaturated(Server::Impl* p, std::function<void()>& fn) {
  HandlerThreads& h = Handlers();
  if (!h.saturated.load(std::memory_order_acquire)) return false;
  MutexLock lock(&h.mu);
  if (h.count < h.limit) return false;
  p->QueuedAdd();
  h.queue.push_back({p, std::move(fn)});
  return true;
}

// Runs queued handlers, of any server, until there are none; then gives
// its place among the handler threads back.
void ServeQueue() {
  HandlerThreads& h = Handlers();
  for (;;) {
    HandlerThreads::Task t;
    {
      MutexLock lock(&h.mu);
      if (h.queue.empty()) {
        h.count--;
        h.Update();
        return;
      }
      t = std::move(h.queue.front());
      h.queue.pop_front();
    }
    t.fn();
    t.srv->QueuedDone();
  }
}

// A thread that lost its loop to a blocked handler gives its place to the
// queued handlers. They may be other servers', so they run on a thread
// that belongs to no server: the server whose loop this thread ran can
// end without waiting for them.
void ServeQueuedAndLeave() {
  tls_loop_owner = nullptr;
  tls_loop_pending = nullptr;
  tls_loop_gen = 0;
  HandlerThreads& h = Handlers();
  {
    MutexLock lock(&h.mu);
    if (h.queue.empty()) {
      h.count--;
      h.Update();
      return;
    }
  }
  try {
    std::thread(ServeQueue).detach();
  } catch (const std::system_error&) {
    ServeQueue();  // no thread to be had: serve them here
  }
}

// Runs the handlers the loop's events produced; false when the loop was
// taken over while one of them ran (this thread then leaves the loop).
bool RunReady(Server::Impl* p, LoopOwner& owner, uint64_t gen) {
  for (;;) {
    std::vector<std::function<void()>> events;
    {
      MutexLock lock(&owner.mu);
      events.swap(owner.deferred);
    }
    if (!events.empty()) {
      for (auto& e : events) e();
      // The list's room goes back for the next events, rather than a new
      // allocation for each.
      events.clear();
      MutexLock lock(&owner.mu);
      if (owner.deferred.empty()) owner.deferred.swap(events);
    }
    if (owner.ready.empty()) return true;
    std::function<void()> fn = std::move(owner.ready.front());
    owner.ready.pop_front();
    if (QueueIfSaturated(p, fn)) continue;
    owner.handler_since.store(SteadyNanos(), std::memory_order_relaxed);
    owner.state.store(gen << 1 | 1, std::memory_order_release);
    fn();
    uint64_t expect = gen << 1 | 1;
    if (!owner.state.compare_exchange_strong(expect, gen << 1, std::memory_order_acq_rel)) return false;
  }
}

// Runs one event loop as its owner of generation `gen`. While handlers of
// its connections are with workers, the loop polls for a short while before
// it sleeps in the kernel, so their replies reach it without a wake-up
// through the kernel each time.
void RunLoop(Server::Impl* p, size_t i, uint64_t gen) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSpin = std::chrono::microseconds(50);
  asio::io_context& loop = *p->iocs[i];
  std::atomic<int>* pending = p->pending[i].get();
  LoopOwner& owner = *p->owners[i];
  tls_loop_pending = pending;
  tls_loop_owner = &owner;
  tls_loop_gen = gen;
  while (!loop.stopped()) {
    size_t n = loop.poll();
    if (!RunReady(p, owner, gen)) return ServeQueuedAndLeave();
    if (n > 0) continue;
    if (pending->load(std::memory_order_relaxed) > 0) {
      auto until = Clock::now() + kSpin;
      bool worked = false;
      while (Clock::now() < until && !loop.stopped()) {
        if (loop.poll() > 0) {
          worked = true;
          break;
        }
      }
      if (worked) {
        if (!RunReady(p, owner, gen)) return ServeQueuedAndLeave();
        continue;
      }
    }
    if (loop.stopped()) break;
    loop.run_one();
    if (!RunReady(p, owner, gen)) return ServeQueuedAndLeave();
  }
}

}  // namespace

void Server::Impl::Monitor() {
  const int64_t limit = config.handler_handoff.nanos();
  const auto period = std::chrono::nanoseconds(std::clamp<int64_t>(limit / 2, 100000, 1000000));
  while (!monitor_stop.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(period);
    int64_t now = SteadyNanos();
    for (size_t i = 0; i < owners.size(); i++) {
      LoopOwner& o = *owners[i];
      uint64_t s = o.state.load(std::memory_order_acquire);
      if (!(s & 1) || now - o.handler_since.load(std::memory_order_relaxed) < limit) continue;
      HandlerThreads& h = Handlers();
      {
        MutexLock lock(&h.mu);
        if (h.count >= h.limit) continue;  // the loop waits; its next handlers queue
        h.count++;
        h.Update();
      }
      uint64_t next = (s >> 1) + 1;
      if (!o.state.compare_exchange_strong(s, next << 1, std::memory_order_acq_rel)) {
        MutexLock lock(&h.mu);
        h.count--;
        h.Update();
        continue;
      }
      // The blocked handler keeps its thread; the loop goes on on a new one.
      {
        MutexLock lock(&threads_mu);
        extra_threads++;
      }
      std::thread([this, i, next] {
        RunLoop(this, i, next);
        MutexLock lock(&threads_mu);
        if (--extra_threads == 0) threads_cv.SignalAll();
      }).detach();
    }
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::New(ServerConfig config) {
  InitTLS();
  if (!config.tls) return Error::New("http: no TLS configuration provided");
  if (!config.handler) return Error::New("http: no handler provided");
  int n = config.io_threads;
  if (n <= 0) n = std::max(1u, std::thread::hardware_concurrency() / 2);
  auto impl = std::make_unique<Impl>(std::move(config), n);
  Impl* p = impl.get();
  if (p->config.select_tls) p->config.tls->set_selector(&p->config.select_tls);
  for (int i = 0; i < n; i++) {
    p->io_threads.emplace_back([p, i] { RunLoop(p, static_cast<size_t>(i), 0); });
  }
  if (p->config.handler_handoff.nanos() > 0) p->monitor = std::thread([p] { p->Monitor(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  (void)Close();
  {
    // Let the loops close every connection; each goes once its last
    // operation has completed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    MutexLock lock(&impl_->mu);
    while (!impl_->conns.empty() && impl_->cv.WaitUntil(&impl_->mu, until)) {
    }
  }
  // This server's handlers still queued for a handler thread run here:
  // their connections are closed, so they end at once.
  std::vector<std::function<void()>> mine;
  {
    HandlerThreads& h = Handlers();
    MutexLock lock(&h.mu);
    for (auto it = h.queue.begin(); it != h.queue.end();) {
      if (it->srv == impl_.get()) {
        mine.push_back(std::move(it->fn));
        it = h.queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& fn : mine) {
    fn();
    impl_->QueuedDone();
  }
  // Handlers see their connections gone (reads and writes fail, contexts
  // end); the pool waits for them.
  impl_->workers.reset();
  impl_->monitor_stop.store(true, std::memory_order_release);
  if (impl_->monitor.joinable()) impl_->monitor.join();
  impl_->works.clear();
  for (auto& loop : impl_->iocs) loop->stop();
  for (auto& t : impl_->io_threads) t.join();
  {
    MutexLock lock(&impl_->threads_mu);
    while (impl_->extra_threads > 0) impl_->threads_cv.Wait(&impl_->threads_mu);
  }
  {
    // Queued handlers that other servers' threads took.
    MutexLock lock(&impl_->queued_mu);
    while (impl_->queued > 0) impl_->queued_cv.Wait(&impl_->queued_mu);
  }
  impl_->acceptor.reset();
  impl_->iocs.clear();
  impl_->config.tls->set_selector(nullptr);
}

Error Server::Listen(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error::New("http: listen address needs a port: " + Quote(address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  tcp::resolver resolver(*impl_->iocs[0]);
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Error::New("http: listen " + address + ": " + ec.message());
  tcp::endpoint ep = results.begin()->endpoint();
  auto& acc = *impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return Error::New("http: listen " + address + ": " + ec.message());
  }
  return Error();
}

std::string Server::address() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

Error Server::Serve() {
  {
    MutexLock lock(&impl_->mu);
    if (impl_->stopped) return kErrServerClosed;
    if (!impl_->acceptor->is_open()) return Error::New("http: Serve before Listen");
    impl_->serving = true;
  }
  asio::post(*impl_->iocs[0], [p = impl_.get()] { p->Accept(); });
  MutexLock lock(&impl_->mu);
  while (!impl_->stopped) impl_->cv.Wait(&impl_->mu);
  return kErrServerClosed;
}

void Server::Impl::Stop(void (ConnBase::*end)()) {
  draining_.store(true, std::memory_order_release);
  // Stopped before the listener closes: a Serve that has not yet looked at
  // the listener then sees the stop first and never reads it while its
  // loop closes it.
  {
    MutexLock lock(&mu);
    stopped = true;
    cv.SignalAll();
  }
  StopAccepting();
  for (auto& c : Snapshot()) asio::post(c->executor(), [c, end] { (c.get()->*end)(); });
}

Error Server::Shutdown(Duration timeout) {
  impl_->Stop(&ConnBase::OnShutdown);
  auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.nanos());
  {
    MutexLock lock(&impl_->mu);
    while (!impl_->conns.empty()) {
      if (timeout.nanos() < 0) {
        impl_->cv.Wait(&impl_->mu);
      } else if (!impl_->cv.WaitUntil(&impl_->mu, until) && std::chrono::steady_clock::now() >= until) {
        break;
      }
    }
    if (impl_->conns.empty()) return Error();
  }
  (void)Close();
  return kErrShutdownTimeout;
}

Error Server::Close() {
  impl_->Stop(&ConnBase::OnClose);
  return Error();
}

void SetHandlerThreadLimit(size_t n) {
  HandlerThreads& h = Handlers();
  MutexLock lock(&h.mu);
  h.limit = n > 0 ? n : HandlerThreads::DefaultLimit();
  h.Update();
}

size_t HandlerThreadLimit() {
  HandlerThreads& h = Handlers();
  MutexLock lock(&h.mu);
  return h.limit;
}

size_t Server::open_connections() const {
  MutexLock lock(&impl_->mu);
  return impl_->conns.size();
}

}  // namespace quarn::http
