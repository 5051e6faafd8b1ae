#include "kms/internal/https/load_balancer.h"

#include <random>
#include <utility>

#include "internal/base/secret.h"
#include "kms/cmds/command.h"
#include "kms/cmds/frame.h"
#include "kms/internal/https/url.h"

namespace quarn::kms::https {

const Error kErrNoHosts = Error::New("https: no hosts provided");

namespace {

constexpr Duration kDefaultTimeout = Duration::Seconds(30);
constexpr Duration kDefaultProbeInterval = Duration::Seconds(5);
constexpr size_t kDrainLimit = 2048;

size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// A command batch whose first command changes the state: the server may
// have applied it as soon as any byte of it was sent, so it must not be
// sent again elsewhere.
bool ReplaySafe(const http::ClientRequest& req) {
  if (req.body_source) return false;
  if (req.body.size() < 2) return true;
  if (!URLTarget(req.url).starts_with("/v1/kms")) return true;
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
  return !cmds::PeekCommand(bytes).IsWrite();
}

}  // namespace

bool IsRetryable(const Context& ctx, const Error& err) {
  if (!err) return false;
  if (ctx.Done()) return false;
  return !Is(err, kErrCanceled);
}

void CloseResponseBody(http::ClientResponse* resp) {
  if (resp == nullptr) return;
  int64_t len = resp->content_length();
  if (len < 0 || len <= static_cast<int64_t>(kDrainLimit)) {
    char buf[kDrainLimit];
    size_t left = kDrainLimit;
    while (left > 0) {
      auto n = resp->Read(buf, left);
      if (!n.ok() || *n == 0) break;
      left -= *n;
    }
  }
  resp->Close();
}

LoadBalancer::LoadBalancer(std::shared_ptr<Transport> inner, std::vector<std::string> hosts, Options options)
    : inner_(std::move(inner)), options_(std::move(options)), hosts_(std::move(hosts)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

LoadBalancer::~LoadBalancer() { Stop(); }

void LoadBalancer::Stop() {
  {
    WriterLock lock(&mu_);
    stopped_ = true;
  }
  stop_();
  MutexLock lock(&thread_mu_);
  if (probe_thread_.joinable()) probe_thread_.join();
}

Result<std::string> LoadBalancer::Host() const {
  ReaderLock lock(&mu_);
  const size_t n = hosts_.size();
  if (n == 0) return kErrNoHosts;
  if (n == 1) return hosts_[0];
  size_t i = RandomIndex(n);
  const Clock::time_point now = Clock::now();
  for (size_t k = 0; k < n; k++) {
    if (!IsSuspended(hosts_[i], now)) return hosts_[i];
    i = (i + 1) % n;
  }
  return hosts_[i];
}

Error LoadBalancer::URL(std::initializer_list<std::string_view> elems, std::string* url, std::string* host) const {
  url->clear();
  host->clear();
  Result<std::string> h = Host();
  if (!h.ok()) return h.error();
  std::string with_scheme = h->starts_with("https://") ? *h : "https://" + *h;
  Result<std::string> u = HostURL(with_scheme, elems);
  *host = std::move(with_scheme);
  if (!u.ok()) return u.error();
  *url = std::move(*u);
  return Error();
}

Result<std::unique_ptr<http::ClientResponse>> LoadBalancer::RoundTrip(const Context& ctx,
                                                                      const http::ClientRequest& req) {
  http::ClientRequest copy = req;
  auto resp = Send(ctx, copy);
  SecureWipe(copy.body.data(), copy.body.size());
  return resp;
}

Result<std::unique_ptr<http::ClientResponse>> LoadBalancer::Send(const Context& ctx, http::ClientRequest& req) {
  const bool replay_safe = ReplaySafe(req);
  auto resp = inner_->RoundTrip(ctx, req);
  if (resp.ok() || !IsRetryable(ctx, resp.error())) return resp;

  const std::string first(URLHost(req.url));
  size_t b = 0;
  {
    ReaderLock lock(&mu_);
    size_t i = 0;
    while (i < hosts_.size() && hosts_[i] != first) i++;
    if (i == hosts_.size()) return resp;
    b = i;
  }
  Suspend(first);
  const Clock::time_point now = Clock::now();
  if (!replay_safe && !NeverSent(resp.error())) return resp;

  for (size_t step = 1;; step++) {
    std::string next;
    {
      ReaderLock lock(&mu_);
      const size_t n = hosts_.size();
      if (step >= n) break;
      b = (b + 1) % n;
      if (IsSuspended(hosts_[b], now)) continue;
      next = hosts_[b];
    }
    req.url = WithURLHost(req.url, next);
    resp = inner_->RoundTrip(ctx, req);
    if (resp.ok() || !IsRetryable(ctx, resp.error())) return resp;
    Suspend(next);
    if (!replay_safe && !NeverSent(resp.error())) return resp;
  }
  return resp;
}

void LoadBalancer::AddHost(std::string host) {
  WriterLock lock(&mu_);
  hosts_.push_back(std::move(host));
}

void LoadBalancer::RemoveHost(std::string_view host) {
  WriterLock lock(&mu_);
  std::vector<std::string> kept;
  kept.reserve(hosts_.size());
  for (auto& h : hosts_) {
    if (h != host) kept.push_back(std::move(h));
  }
  hosts_ = std::move(kept);
}

std::vector<std::string> LoadBalancer::Hosts() const {
  ReaderLock lock(&mu_);
  return hosts_;
}

bool LoadBalancer::Suspended(const std::string& host) const {
  ReaderLock lock(&mu_);
  return IsSuspended(host, Clock::now());
}

bool LoadBalancer::Probing() const {
  ReaderLock lock(&mu_);
  return probing_;
}

bool LoadBalancer::IsSuspended(const std::string& host, Clock::time_point now) const {
  auto it = timeout_.find(host);
  if (it == timeout_.end()) return false;
  if (options_.probe) return true;
  Duration limit = options_.timeout.nanos() > 0 ? options_.timeout : kDefaultTimeout;
  return now - it->second <= limit.chrono();
}

void LoadBalancer::Suspend(const std::string& host) {
  bool start = false;
  {
    WriterLock lock(&mu_);
    timeout_[host] = Clock::now();
    if (options_.probe && !probing_ && !stopped_) {
      probing_ = true;
      start = true;
    }
  }
  if (!start) return;
  MutexLock lock(&thread_mu_);
  {
    // Stop may have run since; it joins only a thread started before it.
    WriterLock state(&mu_);
    if (stopped_) {
      probing_ = false;
      return;
    }
  }
  // A task that ended has cleared `probing` as its last step, so this join
  // does not wait for anything but its return.
  if (probe_thread_.joinable()) probe_thread_.join();
  probe_thread_ = std::thread([this] { ProbeHosts(); });
}

void LoadBalancer::Resume(const std::string& host) {
  WriterLock lock(&mu_);
  timeout_.erase(host);
}

std::vector<std::string> LoadBalancer::SuspendedHosts() {
  WriterLock lock(&mu_);
  std::vector<std::string> out;
  if (timeout_.empty() || stopped_) {
    probing_ = false;
    return out;
  }
  out.reserve(timeout_.size());
  for (const auto& [host, at] : timeout_) out.push_back(host);
  return out;
}

void LoadBalancer::ProbeHosts() {
  const Duration d = options_.probe_interval.nanos() > 0 ? options_.probe_interval : kDefaultProbeInterval;
  for (;;) {
    std::vector<std::string> hosts = SuspendedHosts();
    if (hosts.empty()) return;
    std::vector<std::thread> probes;
    probes.reserve(hosts.size());
    for (const std::string& host : hosts) {
      probes.emplace_back([this, host, d] {
        auto [ctx, cancel] = Context::WithTimeout(stop_ctx_, d);
        Error err = options_.probe(ctx, host);
        cancel();
        if (!err) Resume(host);
      });
    }
    for (auto& t : probes) t.join();
    if (stop_ctx_.WaitFor(d)) {
      WriterLock lock(&mu_);
      probing_ = false;
      return;
    }
  }
}

}  // namespace quarn::kms::https
