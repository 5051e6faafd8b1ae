#include "kms/internal/https/load_balancer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/http/testutil.h"
#include "kms/cmds/command.h"
#include "kms/internal/https/url.h"
#include "kms/test_server.h"

namespace quarn::kms::https {
namespace {

using kms::testing::TestServer;

// Forwards to the real transport, except for hosts scripted to fail: as a
// refused connection (provably unsent) or as a connection lost after the
// request went out.
class Scripted final : public Transport {
 public:
  enum class Mode { kForward, kRefuse, kLost };
  explicit Scripted(std::shared_ptr<Transport> real) : real_(std::move(real)) {}

  void Set(const std::string& host, Mode m) {
    MutexLock lock(&mu_);
    modes_[host] = m;
  }
  std::vector<std::string> attempts() {
    MutexLock lock(&mu_);
    return attempts_;
  }

  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const Context& ctx,
                                                          const http::ClientRequest& req) override {
    std::string host(URLHost(req.url));
    Mode m;
    {
      MutexLock lock(&mu_);
      attempts_.push_back(host);
      m = modes_.count(host) ? modes_[host] : Mode::kForward;
    }
    if (m == Mode::kRefuse) return MarkNotConnected(Errorf("dial %s: connect: Connection refused", host));
    if (m == Mode::kLost) return Error::New("http: server closed the connection");
    return real_->RoundTrip(ctx, req);
  }

 private:
  std::shared_ptr<Transport> real_;
  Mutex mu_;
  std::map<std::string, Mode> modes_ GUARDED_BY(mu_);
  std::vector<std::string> attempts_ GUARDED_BY(mu_);
};

http::ClientTlsConfig TrustAll(const std::vector<const TestServer*>& servers) {
  static const http::testing::TestCert client_cert = http::testing::MakeCert("EC", "client");
  http::ClientTlsConfig tls;
  tls.min_version = http::TlsVersion::kTLS13;
  for (const TestServer* s : servers) tls.ca_pem += s->ca_pem();
  tls.certificate = client_cert.cert;
  return tls;
}

std::shared_ptr<Transport> RealTransport(const std::vector<const TestServer*>& servers) {
  TransportConfig tc;
  tc.tls = TrustAll(servers);
  return *NewTransport(std::move(tc));
}

http::ClientRequest Get(const std::string& host, const std::string& path = "/v1/health/live") {
  http::ClientRequest req;
  req.method = "GET";
  req.url = "https://" + host + path;
  return req;
}

// A batch of one frame of `cmd` with an empty message.
http::ClientRequest Batch(const std::string& host, cmds::Command cmd) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = "https://" + host + "/v1/kms/default";
  req.body = std::string{static_cast<char>(cmd.code() >> 8), static_cast<char>(cmd.code() & 0xff), 0, 0, 0, 0};
  return req;
}

template <typename F>
bool Eventually(F f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

TEST(LoadBalancerTest, SingleUnreachableHostIsSuspendedAndStillChosen) {
  auto t = std::make_shared<Scripted>(nullptr);
  t->Set("a:1", Scripted::Mode::kRefuse);
  LoadBalancer lb(t, {"a:1"}, {});
  auto resp = lb.RoundTrip(Context::Background(), Get("a:1"));
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("Connection refused"), std::string::npos);
  EXPECT_TRUE(lb.Suspended("a:1"));
  EXPECT_EQ(*lb.Host(), "a:1");
}

TEST(LoadBalancerTest, FailsOverInRingOrderAndProbesBack) {
  TestServer b, c;
  auto t = std::make_shared<Scripted>(RealTransport({&b, &c}));
  t->Set("a:1", Scripted::Mode::kRefuse);
  std::atomic<bool> a_back{false};
  std::atomic<int> probes{0};
  LoadBalancer::Options opts;
  opts.probe_interval = Duration::Milliseconds(10);
  opts.probe = [&](const Context&, const std::string& host) -> Error {
    probes++;
    if (host == "a:1" && !a_back) return Error::New("still down");
    return Error();
  };
  LoadBalancer lb(t, {"a:1", b.host(), c.host()}, opts);

  http::ClientRequest req = Get("a:1");
  auto resp = lb.Send(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ(t->attempts(), (std::vector<std::string>{"a:1", b.host()}));
  EXPECT_EQ(std::string(URLHost(req.url)), b.host());
  EXPECT_TRUE(lb.Suspended("a:1"));
  EXPECT_FALSE(lb.Suspended(b.host()));

  // While suspended, A is never chosen.
  for (int i = 0; i < 20; i++) EXPECT_NE(*lb.Host(), "a:1");
  ASSERT_TRUE(Eventually([&] { return probes >= 2; }));
  EXPECT_TRUE(lb.Suspended("a:1"));
  a_back = true;
  ASSERT_TRUE(Eventually([&] { return !lb.Suspended("a:1"); }));
  ASSERT_TRUE(Eventually([&] { return !lb.Probing(); }));
}

TEST(LoadBalancerTest, NoFailoverCases) {
  TestServer s;
  s.SetHook([](http::Request&, http::ResponseWriter& w, const std::string&) {
    kms::testing::WriteError(w, 503, "cluster leader is unknown");
    return true;
  });
  auto t = std::make_shared<Scripted>(RealTransport({&s}));
  t->Set("a:1", Scripted::Mode::kRefuse);
  LoadBalancer lb(t, {"a:1", s.host()}, {});

  // A cancelled request suspends nothing and tries nothing else.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(lb.RoundTrip(ctx, Get("a:1")).ok());
  EXPECT_FALSE(lb.Suspended("a:1"));
  EXPECT_EQ(t->attempts().size(), 1u);

  // A host that is not in the list fails alone.
  t->Set("z:9", Scripted::Mode::kRefuse);
  EXPECT_FALSE(lb.RoundTrip(Context::Background(), Get("z:9")).ok());
  EXPECT_FALSE(lb.Suspended("z:9"));
  EXPECT_EQ(t->attempts().size(), 2u);

  // An error status is an answer, returned as it is.
  auto resp = lb.RoundTrip(Context::Background(), Get(s.host()));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->status(), 503);
  EXPECT_EQ(t->attempts().size(), 3u);
  EXPECT_FALSE(lb.Suspended(s.host()));
}

TEST(LoadBalancerTest, WritesFailOverOnlyWhenNeverSent) {
  TestServer s;
  auto t = std::make_shared<Scripted>(RealTransport({&s}));
  t->Set("a:1", Scripted::Mode::kLost);
  t->Set("r:1", Scripted::Mode::kRefuse);
  LoadBalancer::Options opts;
  opts.timeout = Duration::Milliseconds(1);  // suspensions lapse at once
  LoadBalancer lb(t, {"a:1", "r:1", s.host()}, opts);

  struct Case {
    std::string first;
    cmds::Command cmd;
    size_t attempts;  // how many hosts the request reached
    bool ok;
  } cases[] = {
      // A write that may have reached A is not sent again.
      {"a:1", cmds::kKeyCreate, 1, false},
      // A write that provably never left goes on (and R refuses too).
      {"r:1", cmds::kKeyCreate, 2, true},
      // Reads fail over past a lost connection.
      {"a:1", cmds::kKeyStatus, 3, true},
  };
  for (const Case& c : cases) {
    size_t before = t->attempts().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto resp = lb.RoundTrip(Context::Background(), Batch(c.first, c.cmd));
    EXPECT_EQ(resp.ok(), c.ok) << c.first << " " << c.cmd.code();
    EXPECT_EQ(t->attempts().size() - before, c.attempts) << c.first << " " << c.cmd.code();
  }
  // Suspended or not, the write was applied once.
  EXPECT_EQ(s.writes().size(), 1u);
}

TEST(LoadBalancerTest, AllSuspendedStillGivesAHost) {
  auto t = std::make_shared<Scripted>(nullptr);
  for (const char* h : {"a:1", "b:1", "c:1"}) t->Set(h, Scripted::Mode::kRefuse);
  LoadBalancer lb(t, {"a:1", "b:1", "c:1"}, {});
  EXPECT_FALSE(lb.RoundTrip(Context::Background(), Get("a:1")).ok());
  EXPECT_EQ(t->attempts(), (std::vector<std::string>{"a:1", "b:1", "c:1"}));
  for (const char* h : {"a:1", "b:1", "c:1"}) EXPECT_TRUE(lb.Suspended(h));
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) seen.insert(*lb.Host());
  EXPECT_EQ(seen.size(), 3u);  // the random start
}

TEST(LoadBalancerTest, OneProbingTaskProbesInParallel) {
  auto t = std::make_shared<Scripted>(nullptr);
  t->Set("a:1", Scripted::Mode::kRefuse);
  t->Set("b:1", Scripted::Mode::kRefuse);
  std::atomic<int> in_probe{0}, max_in_probe{0};
  std::atomic<bool> up{false};
  LoadBalancer::Options opts;
  opts.probe_interval = Duration::Milliseconds(10);
  opts.probe = [&](const Context&, const std::string&) -> Error {
    int n = ++in_probe;
    int m = max_in_probe;
    while (n > m && !max_in_probe.compare_exchange_weak(m, n)) {
    }
    // Wait briefly for the other probe of the pass.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (max_in_probe < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    in_probe--;
    return up ? Error() : Error::New("down");
  };
  LoadBalancer lb(t, {"a:1", "b:1"}, opts);
  std::thread x([&] { (void)lb.RoundTrip(Context::Background(), Get("a:1")); });
  std::thread y([&] { (void)lb.RoundTrip(Context::Background(), Get("b:1")); });
  x.join();
  y.join();
  EXPECT_TRUE(lb.Probing());
  ASSERT_TRUE(Eventually([&] { return max_in_probe >= 2; }));
  up = true;
  ASSERT_TRUE(Eventually([&] { return !lb.Probing(); }));
  EXPECT_FALSE(lb.Suspended("a:1"));
  EXPECT_FALSE(lb.Suspended("b:1"));
}

TEST(LoadBalancerTest, HostListChanges) {
  LoadBalancer lb(std::make_shared<Scripted>(nullptr), {}, {});
  EXPECT_TRUE(Is(lb.Host().error(), kErrNoHosts));
  std::string url, host;
  EXPECT_TRUE(Is(lb.URL({"/v1/kms/"}, &url, &host), kErrNoHosts));
  EXPECT_EQ(url, "");
  lb.AddHost("a:1");
  lb.AddHost("a:1");
  lb.AddHost("b:1");
  EXPECT_EQ(lb.Hosts(), (std::vector<std::string>{"a:1", "a:1", "b:1"}));
  lb.RemoveHost("a:1");
  EXPECT_EQ(lb.Hosts(), (std::vector<std::string>{"b:1"}));
  ASSERT_FALSE(lb.URL({"/v1/kms/", "e"}, &url, &host));
  EXPECT_EQ(url, "https://b:1/v1/kms/e");
  EXPECT_EQ(host, "https://b:1");
}

// The engine's failures, read by NeverSent: a refused connection and a
// failed handshake prove the request never left; a connection that broke
// after the server took the request does not.
TEST(NeverSentTest, EngineFailures) {
  TestServer up;
  TestServer untrusted;
  up.SetHook([](http::Request& req, http::ResponseWriter& w, const std::string&) {
    if (req.path() != "/abort") return false;
    w.Abort();
    return true;
  });
  auto transport = RealTransport({&up});
  uint16_t closed_port;
  {
    TestServer gone;
    closed_port = gone.port();
  }

  auto refused = transport->RoundTrip(Context::Background(), Get("127.0.0.1:" + std::to_string(closed_port)));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(NeverSent(refused.error())) << refused.error().message();

  auto handshake = transport->RoundTrip(Context::Background(), Get(untrusted.host()));
  ASSERT_FALSE(handshake.ok());
  EXPECT_TRUE(NeverSent(handshake.error())) << handshake.error().message();

  http::ClientRequest write = Batch(up.host(), cmds::kKeyCreate);
  write.url = "https://" + up.host() + "/abort";
  auto lost = transport->RoundTrip(Context::Background(), write);
  ASSERT_FALSE(lost.ok());
  EXPECT_FALSE(NeverSent(lost.error())) << lost.error().message();
}

}  // namespace
}  // namespace quarn::kms::https
