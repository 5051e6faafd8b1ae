// LoadBalancer spreads requests over the servers of one cluster. Each
// request goes to a host drawn at random among those not suspended; a host
// whose exchange fails at the transport level is suspended and the request
// goes to the other hosts once each, in ring order. A probing task checks
// the suspended hosts every ProbeInterval and takes each back as soon as its
// probe succeeds (without a probe, a suspension lapses after Timeout).
//
// A write command batch is never sent twice: it fails over only when the
// failure proves that the request never reached a server (NeverSent).
// Read batches and requests without a body fail over freely.
//
// The balancer is itself a Transport. Its probing task runs on a thread of
// its own, which the destructor (or Stop) ends and waits for; the probe
// function must stay valid until then, and must reach the host directly,
// never through this balancer.
#ifndef QUARN_KMS_INTERNAL_HTTPS_LOAD_BALANCER_H_
#define QUARN_KMS_INTERNAL_HTTPS_LOAD_BALANCER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "kms/internal/https/transport.h"

namespace quarn::kms::https {

// "https: no hosts provided".
extern const Error kErrNoHosts;

class LoadBalancer final : public Transport {
 public:
  using Clock = std::chrono::steady_clock;
  using ProbeFunc = std::function<Error(const Context& ctx, const std::string& host)>;

  struct Options {
    // How long a suspension lasts without a probe; 0 or less: 30 s.
    Duration timeout;
    // Checks a suspended host; success (no error) resumes it.
    ProbeFunc probe;
    // The pause between probing passes and the deadline of each probe;
    // 0 or less: 5 s.
    Duration probe_interval;
    // Kept for callers that set it; no operation reads it.
    int64_t retry = 0;
  };

  // `hosts` are "host:port" texts without a scheme, in order.
  LoadBalancer(std::shared_ptr<Transport> inner, std::vector<std::string> hosts, Options options);
  ~LoadBalancer() override;
  LoadBalancer(const LoadBalancer&) = delete;
  LoadBalancer& operator=(const LoadBalancer&) = delete;

  // A host for the next request: random among the active ones, or the
  // random start when all are suspended; the only host when there is one.
  Result<std::string> Host() const;
  // The URL of `elems` on a host from Host(), and that host with
  // "https://" in front. A failure leaves both empty.
  Error URL(std::initializer_list<std::string_view> elems, std::string* url, std::string* host) const;

  // Sends a copy of `req` with failover (see above).
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const Context& ctx,
                                                          const http::ClientRequest& req) override;
  // As RoundTrip; afterwards req.url names the host of the last attempt.
  Result<std::unique_ptr<http::ClientResponse>> Send(const Context& ctx, http::ClientRequest& req);

  // Appends a host (also when it is there already).
  void AddHost(std::string host);
  // Removes every entry equal to `host`; a suspension stays as it is.
  void RemoveHost(std::string_view host);
  std::vector<std::string> Hosts() const;

  // Ends the probing task and waits for it; no new one starts afterwards.
  void Stop();

  // For tests: whether the host counts as suspended now, and whether a
  // probing task runs.
  bool Suspended(const std::string& host) const;
  bool Probing() const;

 private:
  void Suspend(const std::string& host);
  void Resume(const std::string& host);
  bool IsSuspended(const std::string& host, Clock::time_point now) const REQUIRES_SHARED(mu_);
  std::vector<std::string> SuspendedHosts();
  void ProbeHosts();

  const std::shared_ptr<Transport> inner_;
  const Options options_;

  mutable SharedMutex mu_;
  std::vector<std::string> hosts_ GUARDED_BY(mu_);
  std::map<std::string, Clock::time_point> timeout_ GUARDED_BY(mu_);
  bool probing_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;

  // Ends the probing task's sleep and its probes.
  Context stop_ctx_;
  CancelFunc stop_;
  Mutex thread_mu_;
  std::thread probe_thread_ GUARDED_BY(thread_mu_);
};

// Whether a transport failure may be tried on another host: an error while
// the context is live that is no cancellation.
bool IsRetryable(const Context& ctx, const Error& err);

// Reads and drops at most 2048 bytes of a small or unsized body, so that
// its connection can be reused, then closes the response.
void CloseResponseBody(http::ClientResponse* resp);

}  // namespace quarn::kms::https

#endif  // QUARN_KMS_INTERNAL_HTTPS_LOAD_BALANCER_H_
