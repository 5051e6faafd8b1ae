/*
 * Runs one cluster node from set-up to shutdown. Start checks the settings, calls setUp under mu_,
 * then serves on a thread of its own and blocks on a shared StopEvent that the listener, the
 * context, the cluster loop or teardown can fire. Requests go through the router to handlers,
 * which reach the node through the two environment objects; these forward to the cluster state,
 * the open database and the ring cache. Signals pass through a queue with room for one to a
 * background task that starts the registered callbacks. teardown undoes a run in a fixed order and
 * is called for a failed start, by Close and by the destructor.
 */
#include "server.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include "hsm/hsm.h"
#include "internal/base/format.h"
#include "internal/cluster/client.h"
#include "internal/cluster/cluster.h"
#include "internal/cluster/database.h"
#include "internal/crypto/random.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "internal/metrics/conn.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/process.h"
#include "internal/sys/buildinfo.h"
#include "internal/sys/file.h"
#include "kms/response.h"
#include "routes.h"

namespace quarn {

namespace {

constexpr Duration kDefaultHeartbeat = Duration::Milliseconds(500);
constexpr Duration kDefaultElection = Duration::Milliseconds(1500);
constexpr Duration kDefaultShutdown = Duration::Seconds(1);
constexpr Duration kDataDirLockWait = Duration::Seconds(3);
constexpr Duration kCertExpiryPeriod = Duration::Seconds(10);
constexpr std::string_view kDBFile = "kms.db";

std::string joinPath(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

// A uniform random duration in [0, n) nanoseconds; 0 for n <= 0.
Duration randomBelow(int64_t n) {
  // The remainder below needs a positive divisor; zero would be undefined. With n = 3 and r = 10
  // the result is 1 ns.
  if (n <= 0) return Duration();
  uint64_t r = 0;
  // A returned error means that r was not filled, so the standard library's random device supplies
  // it instead.
  if (crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), sizeof r))) {
    r = std::random_device{}();
  }
  return Duration::Nanoseconds(static_cast<int64_t>(r % static_cast<uint64_t>(n)));
}

}  // namespace

// The command handlers' view of this node.
class Server::Env final : public CommandEnv {
 public:
  explicit Env(Server& srv) : srv_(srv) {}

  // Lock and unlock are separate calls made by the handler, which the static analysis cannot
  // follow across this interface. A handler has to pair them itself.
  void RLock() override NO_THREAD_SAFETY_ANALYSIS { srv_.state_->RLock(); }
  void RUnlock() override NO_THREAD_SAFETY_ANALYSIS { srv_.state_->RUnlock(); }
  // The dispatcher refuses requests while a failed restore left no database.
  const db::DB& DB() override { return *srv_.db_.load(); }
  Error Apply(const db::Change& change) override { return srv_.state_->Apply(change); }
  mtls::Identity Admin() override { return srv_.admin_; }
  Result<std::shared_ptr<const key::SecretKeyRing>> SecretKeyRing(const CommandCall& call,
                                                                  std::string_view name) override {
    // Loaded once, so that the null check and the use below see the same pointer even if
    // setDatabase swaps it in between.
    const db::DB* d = srv_.db_.load();
    if (d == nullptr) return Error::WithStatus(503, "database is not available");
    Result<RingCache::Ring> ring = srv_.ring_cache_.Get(*d, call.enclave, name);
    if (!ring.ok()) return ring.error();
    return std::shared_ptr<const key::SecretKeyRing>(*ring);
  }

 private:
  Server& srv_;
};

// The cluster commands' and the node-to-node routes' view of this node.
class Server::ClusterEnvImpl final : public ClusterEnv {
 public:
  explicit ClusterEnvImpl(Server& srv) : srv_(srv) {}

  cluster::State& State() override { return *srv_.state_; }
  Result<zorva::kms::ServerStatusResponse> Status() override {
    Result<kms::ServerStatusResponse> st = srv_.status();
    if (!st.ok()) return st.error();
    zorva::kms::ServerStatusResponse msg;
    QUARN_RETURN_IF_ERROR(st->MarshalPB(&msg));
    return msg;
  }
  std::vector<std::shared_ptr<hsm::HSM>> HSMs() override { return srv_.HSMs; }
  // Inside this class the plain name Signal means this method, hence the qualified enum type.
  void Signal(uint32_t signal) override { srv_.raise(static_cast<quarn::Signal>(signal)); }

 private:
  Server& srv_;
};

Server::Server() = default;

Server::~Server() {
  // teardown requires mu_. It is called directly because Close does nothing unless started_ is
  // set.
  WriterLock lock(&mu_);
  (void)teardown();
}

CommandEnv& Server::commandEnv() { return *env_; }
ClusterEnv& Server::clusterEnv() { return *cluster_env_; }

std::pair<Duration, Duration> Server::configureTimeouts(Duration heartbeat, Duration election) {
  // With both settings at zero the heartbeat becomes 500 ms and the election time-out lands in
  // [1500, 1750) ms. With 1 s for both, the election time-out is first raised to 2 s and ends in
  // [2000, 2500) ms. The random part keeps nodes with equal settings from timing out in step.
  if (heartbeat <= Duration()) heartbeat = kDefaultHeartbeat;
  if (election <= Duration()) election = kDefaultElection;
  if (election < heartbeat * 2) election = heartbeat * 2;
  // For a heartbeat of 1 ns the range is empty: no random part then.
  election = election + randomBelow(heartbeat.nanos() / 2);
  return {heartbeat, election};
}

bool Server::isPeer(const mtls::Identity& id) const { return peer_set_.count(id) != 0; }

void Server::Register(uint32_t signal, std::function<void()> callback) {
  // An empty callback is refused here because calling one later would throw on a detached thread
  // and end the process.
  if (signal > SignalNodeRemoved || !callback) return;
  MutexLock lock(&callbacks_mu_);
  on_signal_[signal].push_back(std::move(callback));
}

void Server::raise(Signal signal) {
  MutexLock lock(&signal_mu_);
  // Dropping instead of waiting lets a caller raise a signal while it holds mu_, as Start does. If
  // SignalStarted is still queued when SignalNodeAdded is raised, the second one is lost.
  if (!signals_open_ || !signals_.empty()) return;
  signals_.push_back(signal);
  signal_cv_.Signal();
}

void Server::notifyOnSignal(const Context& ctx) {
  // The wake-up takes signal_mu_ so that it cannot fall between the loop's check of ctx.Done() and
  // its Wait, which would leave the task asleep after the context has ended.
  auto reg = ctx.OnDone([this] {
    MutexLock lock(&signal_mu_);
    signal_cv_.SignalAll();
  });
  for (;;) {
    uint32_t signal;
    {
      MutexLock lock(&signal_mu_);
      while (signals_open_ && signals_.empty() && !ctx.Done()) signal_cv_.Wait(&signal_mu_);
      // Closing wins over a queued signal: whatever is still in the queue at that point is not
      // delivered.
      if (!signals_open_ || ctx.Done()) return;
      signal = signals_.front();
      signals_.pop_front();
    }
    std::vector<std::function<void()>> callbacks;
    {
      // The list is copied so that callbacks_mu_ is free again before a callback starts; a
      // callback may therefore call Register.
      MutexLock lock(&callbacks_mu_);
      auto it = on_signal_.find(signal);
      if (it != on_signal_.end()) callbacks = it->second;
    }
    // teardown does not join these threads, so a callback may call Close without waiting for
    // itself. It can also outlive the run, and what it captures has to allow for that.
    for (auto& cb : callbacks) std::thread(std::move(cb)).detach();
  }
}

std::string Server::ListenAddress() const {
  ReaderLock lock(&mu_);
  // Empty until a Start has created the listener. teardown keeps srv_, so the pointer stays set
  // after a stop.
  return srv_ ? srv_->address() : std::string();
}

Error Server::openDB(const Context& ctx, std::unique_ptr<db::DB>* out) {
  db::DBOptions opts;
  opts.HSMs = HSMs;
  // Runs under the database's apply lock right after each commit.
  auto* self = this;
  // The commit hook has to be handed over before the database exists. It shares this holder, which
  // stays null until Open has succeeded, and does nothing while it is null.
  auto opened = std::make_shared<const db::DB*>(nullptr);
  opts.AfterCommit = [self, opened] {
    if (*opened != nullptr) self->ring_cache_.Observe((*opened)->Commit());
    return Error();
  };
  Result<std::unique_ptr<db::DB>> d = db::DB::Open(ctx, joinPath(Path, kDBFile), &opts);
  if (!d.ok()) return d.error();
  // Nothing commits before Open has returned.
  *opened = d->get();
  // Rings cached from a database opened earlier must not answer for this one. When Open fails,
  // neither the cache nor *out is touched.
  ring_cache_.Clear();
  *out = std::move(*d);
  return Error();
}

// Joins the several ways a run can end into one wake-up. It is held by shared_ptr because the
// serving thread, the cluster loop and the context hook each keep a copy.
struct Server::StopEvent {
  Mutex mu;
  CondVar cv;
  bool fired GUARDED_BY(mu) = false;
  Error serve_err GUARDED_BY(mu);

  void Fire(Error err = Error()) {
    MutexLock l(&mu);
    // Fire may come several times and the first real error stays. If the context ends first, fired
    // is set without an error, and the result of Serve is still recorded when it arrives later.
    if (err && !serve_err) serve_err = std::move(err);
    fired = true;
    cv.SignalAll();
  }
  void Wait() {
    MutexLock l(&mu);
    while (!fired) cv.Wait(&mu);
  }
  Error ServeError() {
    MutexLock l(&mu);
    return serve_err;
  }
};

Error Server::ListenAndStart(const Context& ctx, const std::string& address) {
  return Start(ctx, address);
}

Error Server::Start(const Context& ctx, const std::string& address) {
  if (Addr.empty()) return Error::New("kms: no server addr provided");
  if (Path.empty()) return Error::New("kms: no DB path provided");
  if (HSMs.empty()) return Error::New("kms: no HSM provided");
  if (!TLS) return Error::New("kms: no TLS configuration provided");
  // One source of a certificate is enough; which of the callbacks is set also decides whether the
  // expiry task runs.
  if (!TLS->certificate && !TLS->get_certificate && !TLS->get_certificate_for_hello) {
    return Error::New("kms: no server certificate provided");
  }

  // Copied out under mu_ and used after it is released. Start must not hold mu_ while it serves,
  // or Close could not get in. The raw server pointer holds because teardown leaves srv_
  // allocated.
  std::shared_ptr<StopEvent> stop;
  http::Server* http_srv = nullptr;
  {
    WriterLock lock(&mu_);
    // Checked under mu_, so of two concurrent calls to Start just one goes on to set the node up.
    if (started_.load()) return Error::New("kms: server already started");
    (void)teardown();  // whatever an earlier run left
    if (Error err = setUp(ctx, address)) {
      (void)teardown();
      return err;
    }
    stop = stop_;
    http_srv = srv_.get();
    // Set after the whole set-up has succeeded, since Close acts on a node only when this is true.
    started_.store(true);
    raise(SignalStarted);
  }

  // Serving ends with Close, with the context, with the cluster loop or
  // with a failure of the listener; whichever comes first closes the node.
  std::thread serve([http_srv, stop] { stop->Fire(http_srv->Serve()); });
  {
    Context::Registration on_ctx = ctx.OnDone([stop] { stop->Fire(); });
    stop->Wait();
  }
  Error close_err;
  {
    (void)Close();
    // The Close above returns no error if another caller has already stopped the node, so the
    // result is read from the member that the effective Close filled in.
    ReaderLock lock(&mu_);
    close_err = close_result_;  // whichever Close stopped the node
  }
  // Close has shut the server down, which lets Serve return. The thread has to be joined before it
  // is destroyed, and its error is final only after that.
  serve.join();
  Error serve_err = stop->ServeError();
  // kErrServerClosed is how Serve ends after an orderly shutdown, so it does not count as a
  // failure. Another serving error takes precedence over the result of Close.
  if (serve_err && !Is(serve_err, http::kErrServerClosed)) return serve_err;
  return close_err;
}

// Builds the node in dependency order: listener, keys, directory lock, database, cluster state,
// routes, then the threads. An early return leaves partial work behind, which Start hands to
// teardown, so a new step must leave its members in a form that teardown can handle.
Error Server::setUp(const Context& ctx, const std::string& address) {
  // What an earlier run left goes first, users before what they use.
  srv_.reset();
  router_.reset();
  conn_metrics_.reset();
  cluster_env_.reset();
  env_.reset();
  state_.reset();
  database_.reset();
  db_.store(nullptr);
  metrics_.reset();
  stop_ = std::make_shared<StopEvent>();

  {
    Result<std::unique_ptr<metrics::Metrics>> m = metrics::Metrics::New();
    if (!m.ok()) return m.error();
    metrics_ = std::move(*m);
    conn_metrics_ = std::make_unique<metrics::Listener>(*metrics_);
  }

  // The public configuration first: the listener is bound before anything
  // touches the data directory.
  {
    Result<std::shared_ptr<http::ServerTlsContext>> pub = http::ServerTlsContext::New(*TLS);
    if (!pub.ok()) return pub.error();
    public_tls_ = *pub;
  }
  router_ = std::make_unique<Router>();
  {
    http::ServerConfig cfg;
    cfg.tls = public_tls_;
    // Returning null keeps the connection on the public configuration. internal_tls_ is read at
    // handshake time because it is made further down; the listener is bound already, but Serve
    // runs only after setUp has returned.
    cfg.select_tls = [this](std::string_view name) -> std::shared_ptr<const http::ServerTlsContext> {
      if (name.empty() || !internal_tls_) return nullptr;
      Result<mtls::Identity> id = mtls::ParseIdentity(name);
      if (!id.ok() || id->IsZero() || !isPeer(*id)) return nullptr;
      return internal_tls_;
    };
    Router* router = router_.get();
    cfg.handler = [router](http::Request& r, http::ResponseWriter& w) { router->ServeHTTP(r, w); };
    cfg.base_context = ctx;
    // The hook holds a raw pointer, so conn_metrics_ must live longer than srv_; the resets above
    // follow the same order.
    metrics::Listener* counted = conn_metrics_.get();
    cfg.on_connection = [counted](int fd) -> std::shared_ptr<void> { return counted->Accepted(fd); };
    cfg.read_header_timeout = Duration::Seconds(5);
    cfg.idle_timeout = Duration::Seconds(90);
    Result<std::unique_ptr<http::Server>> made = http::Server::New(std::move(cfg));
    if (!made.ok()) return made.error();
    srv_ = std::move(*made);
    QUARN_RETURN_IF_ERROR(srv_->Listen(address));
  }

  // The administrator key, unless the administrator is given.
  admin_ = Admin;
  private_key_.reset();
  if (admin_.IsZero()) {
    // Picks the smallest name, so the order of configuration does not matter when names differ.
    // The strict comparison keeps the earlier entry on a tie: for "b", "a", "a" the index is 1.
    size_t first = 0;
    for (size_t i = 1; i < HSMs.size(); ++i) {
      if (HSMs[i]->Name() < HSMs[first]->Name()) first = i;
    }
    Result<mtls::PrivateKey> key = HSMs[first]->PrivateKey(ctx, {});
    if (!key.ok()) return key.error();
    admin_ = key->identity();
    // Kept only for a derived administrator; State() reports it as APIKey, which stays empty when
    // Admin was given.
    private_key_ = *key;
  }

  // The node-to-node keys: every backend derives the same ones on every
  // node of the cluster.
  std::vector<mtls::PrivateKey> keys;
  const auto* context = reinterpret_cast<const uint8_t*>(hsm::kInternodeContext.data());
  for (const auto& h : HSMs) {
    Result<mtls::PrivateKey> key =
        h->PrivateKey(ctx, std::span<const uint8_t>(context, hsm::kInternodeContext.size()));
    // One failing backend does not stop the node. Its key is then absent from this node's peers,
    // so at least one backend must succeed.
    if (!key.ok()) {
      log::Warnf("Failed to generate private key with HSM '%s'", h->Name());
      continue;
    }
    keys.push_back(*key);
  }
  if (keys.empty()) return Error::New("kms: failed to generate private key with any HSM");
  // Both survive the previous run and would otherwise still admit its identities.
  peers_.clear();
  peer_set_.clear();
  for (const auto& k : keys) {
    peers_.push_back(k.identity());
    peer_set_.insert(k.identity());
  }

  std::tie(heartbeat_interval_, election_timeout_) =
      configureTimeouts(HeartbeatInterval, ElectionTimeout);

  cluster::NodeClientConfig ncc;
  ncc.Metrics = metrics_.get();
  // The index lies in [0, keys.size()), which is not empty after the check above. With a single
  // key the random part is 0.
  ncc.PrivateKey = keys[static_cast<size_t>(randomBelow(static_cast<int64_t>(keys.size())).nanos())];
  ncc.Peers = peers_;
  ncc.ElectionTimeout = election_timeout_;
  Result<std::shared_ptr<cluster::Client>> client = cluster::NewClient(std::move(ncc));
  if (!client.ok()) return client.error();

  Result<std::map<std::string, std::shared_ptr<const http::Certificate>>> certs =
      cluster::Certificates(keys);
  if (!certs.ok()) return certs.error();
  {
    http::ServerTlsConfig internal;
    // The map is shared with the callback, which outlives this block. An unknown name yields null
    // instead of some default certificate.
    auto by_name = std::make_shared<std::map<std::string, std::shared_ptr<const http::Certificate>>>(
        std::move(*certs));
    internal.get_certificate = [by_name](std::string_view name) -> std::shared_ptr<const http::Certificate> {
      auto it = by_name->find(std::string(name));
      return it == by_name->end() ? nullptr : it->second;
    };
    internal.min_version = http::TlsVersion::kTLS13;
    internal.alpn = {"h2", "http/1.1"};
    internal.required_peers = std::make_shared<http::IdentitySet>(peers_);
    Result<std::shared_ptr<http::ServerTlsContext>> made = http::ServerTlsContext::New(internal);
    if (!made.ok()) return made.error();
    internal_tls_ = *made;
  }

  // The data directory belongs to one server at a time. Its lock comes
  // before the first write to it, so that a second server on the folder of
  // a running one fails without touching its files.
  {
    // The lock sits on the open directory itself, so read access is enough. The handle moves to
    // data_dir_lock_ and keeps the lock until teardown; a predecessor that lets go within the
    // three-second wait does not fail this start.
    Result<std::unique_ptr<sys::File>> dir = sys::OpenFile(Path, sys::kReadOnly, 0);
    if (!dir.ok()) return dir.error();
    Error err = sys::LockFile(**dir, true, kDataDirLockWait);
    if (Is(err, sys::kErrTimeout)) {
      return Errorf("kms: data directory '%s' is in use by another server", Path);
    }
    if (err) return err;
    data_dir_lock_ = std::move(*dir);
  }

  Result<cluster::Cluster> members =
      cluster::Init(joinPath(Path, cluster::kClusterFile), Addr);
  if (!members.ok()) return members.error();
  // Looked up before members is moved into the state below.
  const int id = members->Find(Addr);

  std::unique_ptr<db::DB> opened;
  QUARN_RETURN_IF_ERROR(openDB(ctx, &opened));
  // The raw pointer is taken before ownership moves to the wrapper. From here until state_ exists,
  // teardown closes the database through database_.
  db_.store(opened.get());
  database_ = cluster::WrapDB(std::move(opened));

  state_ = std::make_unique<cluster::State>();
  state_->Metrics = metrics_.get();
  {
    cluster::StateWriteLock l(&state_->lock());
    state_->addr = Addr;
    state_->dir = Path;
    state_->client = *client;
    state_->db = database_;
    state_->cluster = std::move(*members);
    state_->id = id;
    state_->min_write_quorum = MinWriteQuorum;
  }
  env_ = std::make_unique<Env>(*this);
  cluster_env_ = std::make_unique<ClusterEnvImpl>(*this);

  log::Debug("Initializing API routes ...");
  registerRoutes(*router_, *this);

  heartbeat_ticker_ = std::make_unique<cluster::Ticker>(heartbeat_interval_);
  election_ticker_ = std::make_unique<cluster::Ticker>(election_timeout_);
  {
    // Opened before the signal task starts, because notifyOnSignal returns at once when it finds
    // the queue closed.
    MutexLock l(&signal_mu_);
    signals_.clear();
    signals_open_ = true;
  }

  // A child context, so teardown can end the background tasks while the caller's context is still
  // live. The cluster loop gets the caller's context instead and is ended through state_->Stop().
  auto [tasks_ctx, tasks_cancel] = Context::WithCancel(ctx);
  tasks_cancel_ = tasks_cancel;
  tasks_.emplace_back([this, c = tasks_ctx] { notifyOnSignal(c); });

  auto loop_done = std::make_shared<std::atomic<bool>>(false);
  {
    cluster::State* state = state_.get();
    cluster::Ticker* hb = heartbeat_ticker_.get();
    cluster::Ticker* el = election_ticker_.get();
    std::shared_ptr<StopEvent> stop = stop_;
    Context loop_ctx = ctx;
    // The raw pointers are valid because teardown joins this thread before a later setUp replaces
    // the state or the tickers.
    cluster_loop_ = std::thread([state, hb, el, stop, loop_ctx, loop_done] {
      Error err = state->Start(loop_ctx, *hb, *el);
      // Cancellation and a passed deadline are ordinary ends of the loop and are not logged.
      if (err && !Is(err, kErrCanceled) && !Is(err, kErrDeadlineExceeded)) {
        log::Error(err.message());
      }
      loop_done->store(true);
      // A loop that ends, also by this node's removal from the cluster,
      // closes the node.
      stop->Fire();
    });
  }
  {
    std::shared_ptr<cluster::Signal> running = state_->Running();
    // Polls every 50 ms for either outcome. Without the check of loop_done, a loop that fails
    // before it runs would leave Start waiting here while it holds mu_.
    while (!running->WaitFor(Duration::Milliseconds(50))) {
      if (loop_done->load()) return Error::New("kms: cluster loop ended at start");
    }
  }

  // A fixed certificate needs no polling, so no task runs for it and cert_expiry_ is not updated.
  if (TLS->get_certificate || TLS->get_certificate_for_hello) {
    tasks_.emplace_back([this, c = tasks_ctx] { certificateExpiryTask(c); });
  }
  return Error();
}

void Server::certificateExpiryTask(const Context& ctx) {
  for (;;) {
    std::shared_ptr<const http::Certificate> cert =
        TLS->get_certificate ? TLS->get_certificate("") : TLS->get_certificate_for_hello("", {});
    if (cert && cert->leaf()) {
      const ASN1_TIME* not_after = X509_get0_notAfter(cert->leaf());
      struct tm t {};
      // An ASN.1 time is in UTC, hence timegm and not mktime. If there is no certificate or the
      // conversion fails, the last known expiry stays in force.
      if (not_after && ASN1_TIME_to_tm(not_after, &t) == 1) {
        cert_expiry_.store(static_cast<double>(timegm(&t)));
        metrics_->TLSCertificateExpiry->With({})->Set(cert_expiry_.load());
      }
    }
    // The first sample is taken at once and later ones every ten seconds; the wait ends early when
    // teardown cancels the context.
    if (ctx.WaitFor(kCertExpiryPeriod)) return;
  }
}

Error Server::Close() {
  WriterLock lock(&mu_);
  if (!started_.load()) return Error();
  close_result_ = teardown();
  return close_result_;
}

// Stops the listener first, so that requests can finish while the database is open, then the
// cluster loop, the database, the tasks and at last the directory lock. A failing step does not
// skip the later ones; the shutdown error is preferred to the database's.
Error Server::teardown() {
  Error shutdown_err;
  if (srv_) {
    Duration bound = ShutdownTimeout;
    if (bound == Duration()) bound = kDefaultShutdown;
    // Every negative setting becomes the same value for "no bound": -5 s turns into -1 ns.
    if (bound < Duration()) bound = Duration::Nanoseconds(-1);
    shutdown_err = srv_->Shutdown(bound);
    // Requests that outlast the bound are cut off, and the result of the forced close replaces the
    // time-out error.
    if (Is(shutdown_err, http::kErrShutdownTimeout)) shutdown_err = srv_->Close();
    if (Is(shutdown_err, http::kErrServerClosed)) shutdown_err = Error();
  }
  if (stop_) stop_->Fire();

  if (state_) state_->Stop();
  if (cluster_loop_.joinable()) {
    // A thread that joins itself would deadlock or throw, so teardown on the loop's own thread
    // lets it go instead.
    if (cluster_loop_.get_id() == std::this_thread::get_id()) {
      cluster_loop_.detach();
    } else {
      cluster_loop_.join();
    }
  }
  if (heartbeat_ticker_) heartbeat_ticker_->Stop();
  if (election_ticker_) election_ticker_->Stop();

  Error db_err;
  if (state_) {
    cluster::StateWriteLock l(&state_->lock());
    // The database in force, which a restore may have replaced; it stays
    // allocated (closed) for a request that a forced shutdown left running.
    if (state_->db) {
      db_err = state_->db->Close();
      // Keeps the last reference after the state gives up its own; clearing state_->db is what
      // makes status() report a node that is not started.
      database_ = std::move(state_->db);
      state_->db.reset();
    }
    {
      MutexLock sl(&signal_mu_);
      signals_open_ = false;
      signals_.clear();
      signal_cv_.SignalAll();
    }
    started_.store(false);
  } else if (database_) {
    db_err = database_->Close();  // opened, but the state was never made
    db_.store(nullptr);
    database_.reset();
  }
  started_.store(false);
  {
    // Has to come before the joins below: the signal task sleeps on this condition and leaves when
    // the queue is closed.
    MutexLock sl(&signal_mu_);
    signals_open_ = false;
    signal_cv_.SignalAll();
  }
  tasks_cancel_();
  for (std::thread& t : tasks_) {
    // The expiry task runs the caller's certificate callback, so a Close made from that callback
    // arrives on one of these threads.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  tasks_.clear();
  // Released after the database is closed, so the next server to take the directory does not meet
  // files still in use.
  data_dir_lock_.reset();
  return shutdown_err ? shutdown_err : db_err;
}

quarn::State Server::State() {
  // Within Server the plain name State means this method, hence the qualified struct name.
  quarn::State out;
  out.Addr = Addr;
  out.Admin = admin_;
  out.APIKey = private_key_;
  if (!HSMs.empty()) out.HSM = HSMs.front();
  out.HeartbeatInterval = heartbeat_interval_;
  out.ElectionTimeout = election_timeout_;
  // Before a set-up has made the state, the snapshot holds the settings and the struct's defaults,
  // such as ID -1.
  if (!state_) return out;
  cluster::StateReadLock l(&state_->lock());
  out.ID = state_->id;
  out.LeaderID = state_->leader_id;
  out.Role = state_->IsLeader() ? "Leader" : "Follower";
  for (const auto& [id, addr] : state_->cluster) out.Cluster[id] = addr;
  if (state_->db) {
    out.Commit = state_->db->Commit().N;
    out.ClusterID = state_->db->Info().ID;
  }
  return out;
}

Result<kms::ServerStatusResponse> Server::status() {
  kms::ServerStatusResponse st;
  st.version = sys::ReadBinaryInfo().Version;
  st.host = Addr.String();
  st.heartbeat_interval = heartbeat_interval_;
  st.election_timeout = election_timeout_;
  st.os = "linux";
  st.cpu_arch = "amd64";
  // hardware_concurrency may return 0 when the count is not known.
  st.cpus = std::max(1u, std::thread::hardware_concurrency());
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask can allow fewer CPUs than the machine has. If the call fails, the total
    // count stands in.
    st.usable_cpus = sched_getaffinity(0, sizeof set, &set) == 0
                         ? static_cast<uint64_t>(CPU_COUNT(&set))
                         : st.cpus;
  }
  const metrics::ProcessStats ps = metrics::SampleProcess();
  st.heap_mem_in_use = static_cast<uint64_t>(ps.mem_heap_bytes);
  st.stack_mem_in_use = static_cast<uint64_t>(ps.mem_stack_bytes);
  for (const auto& h : HSMs) st.configured_hsms.push_back(h->Name());
  if (!state_) return Error::New("kms: server not started");

  cluster::StateReadLock l(&state_->lock());
  const Time now = Time::Now();
  const Time started_at = state_->StartedAt();
  if (!started_at.IsZero()) {
    // Half a second is added before the integer division, which rounds to the nearest second: 2.6
    // s gives 3 and 2.4 s gives 2.
    st.up_time = Duration::Seconds((now.Sub(started_at) + Duration::Milliseconds(500)).nanos() /
                                   Duration::Seconds(1).nanos());
  }
  st.role = state_->IsLeader() ? "Leader" : "Follower";
  for (const auto& [id, addr] : state_->cluster) st.nodes[id] = addr.String();
  st.id = state_->id;
  st.leader_id = state_->leader_id;
  const Time last = state_->LastHeartbeat();
  // Reported as an age, not as a point in time, and left at its default when no heartbeat has been
  // recorded.
  if (!last.IsZero()) st.last_heartbeat = now.Sub(last);
  if (!state_->db) return Error::New("kms: server not started");
  st.commit = state_->db->Commit().N;
  Result<std::vector<std::string>> hsms = state_->db->ListHSMs();
  if (!hsms.ok()) return hsms.error();
  st.hsms = std::move(*hsms);
  return st;
}

Error Init(const std::string& dir, const std::string& host, const std::string& port) {
  // The plain mkdir handles the usual case of one missing level. An existing directory is accepted
  // and keeps its mode, so Init can be repeated.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      // ENOENT means that a parent is missing. The library creates the whole chain with modes
      // subject to the umask; the chmod below then sets 0755 on the last directory alone.
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec && ec != std::errc::file_exists) {
        return Error::FromErrno("mkdir", dir, ec.value());
      }
      ::chmod(dir.c_str(), 0755);
    } else if (e != EEXIST) {
      return Error::FromErrno("mkdir", dir, e);
    }
  }
  Result<cluster::Cluster> c = cluster::Init(joinPath(dir, cluster::kClusterFile), cluster::Addr(host, port));
  return c.ok() ? Error() : c.error();
}

}  // namespace quarn
