/*
 * Runs a real Server and Client against each other over TLS and checks what each side sees, in
 * many tests once over HTTP/2 and once over HTTP/1.1. Each test builds a Fixture around a handler
 * lambda; the handler runs on the server's threads while the test body sends requests, usually
 * through Post. The two sides meet through promises, shared futures or a mutex with a condition
 * variable, and handlers bound such waits at 20 seconds so that a broken test still ends.
 * Declaration order matters: what a handler uses must outlive the server, whose destructor waits
 * for its threads.
 */
#include "internal/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>
#include <vector>

#include "internal/http/client.h"
#include "internal/http/testutil.h"

namespace quarn::http {
namespace {

using testing::MakeCert;
using testing::TestCert;
using testing::TestServer;

// One protocol to test. The flag only shapes the client; the server is configured the same way for
// both and settles the protocol by ALPN.
struct Proto {
  const char* name;
  bool http2;
};
const Proto kProtos[] = {{"h2", true}, {"http/1.1", false}};

// A server and a matching client for one test. Members are destroyed in reverse order, so client_
// and then server_ go before log_mu_ and log_, which the error_log callback reaches through
// `this`; keep the two pointers declared last.
class Fixture {
 public:
  // `alg` picks the key type of both certificates, `http2` applies to the client alone, and
  // `tweak` can change the server's configuration before it starts.
  explicit Fixture(Handler handler, const std::string& alg = "EC", bool http2 = true,
                   std::function<void(ServerConfig&)> tweak = nullptr)  // NOLINT
      : server_cert_(MakeCert(alg)), client_cert_(MakeCert(alg, "client")) {
    ServerTlsConfig tc;
    tc.certificate = server_cert_.cert;
    auto tls = ServerTlsContext::New(tc);
    // EXPECT rather than ASSERT, because ASSERT_* returns from the function and gtest does not
    // allow that in a constructor.
    EXPECT_TRUE(tls.ok()) << tls.error().message();
    ServerConfig cfg;
    cfg.tls = *tls;
    cfg.handler = std::move(handler);
    // A fixed number of loops keeps the tests from depending on the machine; the default of 0
    // would follow the processor count.
    cfg.io_threads = 2;
    // Setting this keeps the messages out of the process-wide logger. With two event loops they
    // can come from different threads, hence the lock.
    cfg.error_log = [this](std::string_view m) {
      std::lock_guard<std::mutex> l(log_mu_);
      log_.emplace_back(m);
    };
    // Runs after the defaults are set, so a test can override any of them, as the one-loop tests
    // do with io_threads.
    if (tweak) tweak(cfg);
    server_ = std::make_unique<TestServer>(std::move(cfg));
    client_ = NewClient(http2, client_cert_.cert);
  }

  // Makes a further client for the same server, taking the server certificate's PEM as its CA. A
  // null `cert` gives a client that presents no certificate.
  std::unique_ptr<Client> NewClient(bool http2, std::shared_ptr<const Certificate> cert,
                                    std::function<void(ClientConfig&)> tweak = nullptr) {
    ClientConfig cc;
    cc.http2 = http2;
    cc.tls.ca_pem = server_cert_.pem;
    cc.tls.certificate = std::move(cert);
    if (tweak) tweak(cc);
    auto c = Client::New(std::move(cc));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(*c);
  }

  Client& client() { return *client_; }
  TestServer& server() { return *server_; }
  const TestCert& client_cert() const { return client_cert_; }
  std::string url(const std::string& p) const { return server_->url(p); }

 private:
  TestCert server_cert_, client_cert_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Client> client_;
};

// Sends one POST and returns the response with its body still to be read by the caller. A failure
// before the response header arrives comes back as the Result's error; a later one shows up in
// ReadAll.
Result<std::unique_ptr<ClientResponse>> Post(Client& c, const std::string& url, std::string body,
                                             const Context& ctx = Context::Background()) {
  ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  return c.Do(ctx, std::move(req));
}

TEST(Server, RoundTripEachProtocolAndKeyType) {
  // Two key types times two protocols make four fixtures, each with its own server and
  // certificates.
  for (const char* alg : {"EC", "ML-DSA-44"}) {
    for (const Proto& p : kProtos) {
      SCOPED_TRACE(std::string(alg) + " " + p.name);
      Fixture f(
          [](Request& req, ResponseWriter& w) {
            auto body = req.ReadAll();
            // ASSERT_* returns from the lambda only: a failed read ends the handler, while the
            // test body goes on and fails on the reply.
            ASSERT_TRUE(body.ok());
            w.header().Set("Content-Type", "text/plain");
            (void)w.Write(req.method() + " " + req.path() + " " + req.query() + " " + *body + " " +
                          std::to_string(req.proto_major()) + " " + req.tls().peer_identity.String() + " " +
                          req.tls().version);
          },
          alg, p.http2);
      auto resp = Post(f.client(), f.url("/v1/kms/x?a=b"), "hello");
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ((*resp)->status(), 200);
      EXPECT_EQ((*resp)->proto_major(), p.http2 ? 2 : 1);
      EXPECT_EQ((*resp)->reason(), p.http2 ? "" : "OK");  // HTTP/2 carries no reason phrase
      EXPECT_EQ((*resp)->header().Get("content-type"), "text/plain");
      auto body = (*resp)->ReadAll();
      ASSERT_TRUE(body.ok()) << body.error().message();
      // The handler echoes what it saw, so one string checks all of it. For HTTP/2 it is "POST
      // /v1/kms/x a=b hello 2 ", the client certificate's identity, then " TLSv1.3".
      EXPECT_EQ(*body, std::string("POST /v1/kms/x a=b hello ") + (p.http2 ? "2 " : "1 ") +
                           f.client_cert().id.String() + " TLSv1.3");
      // The connection is reused for a second request.
      auto again = Post(f.client(), f.url("/again"), "");
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_TRUE((*again)->ReadAll().ok());
      (*resp)->Close();
      (*again)->Close();
      // A count of 1 after two requests proves the reuse. On HTTP/1.1 this relies on the first
      // body having been read to its end before the second request went out.
      EXPECT_EQ(f.server().server()->open_connections(), 1u);
    }
  }
}

// A client without a certificate still completes the handshake and reaches the handler, so a
// handler that needs an identity has to check IsZero itself.
TEST(Server, NoClientCertificateLeavesTheIdentityZero) {
  Fixture f([](Request& req, ResponseWriter& w) {
    (void)w.Write(req.tls().peer_identity.IsZero() ? "none" : "some");
  });
  auto anon = f.NewClient(true, nullptr);
  auto resp = Post(*anon, f.url("/"), "");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(*(*resp)->ReadAll(), "none");
}

TEST(Server, HeaderLinesStayAsSent) {
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    Fixture f(
        [](Request& req, ResponseWriter& w) {
          std::string seen;
          // Brackets mark where each value starts and ends, so joining two lines into one or
          // splitting a line at its comma would change the string.
          for (auto v : req.header().Values("Accept")) seen += "[" + std::string(v) + "]";
          w.header().Add("X-Multi", "a, b");
          w.header().Add("X-Multi", "c");
          (void)w.Write(seen);
        },
        "EC", p.http2);
    ClientRequest req;
    req.url = f.url("/");
    req.header.Add("Accept", "application/json, application/octet-stream");
    req.header.Add("Accept", "application/*");
    auto resp = f.client().Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(*(*resp)->ReadAll(), "[application/json, application/octet-stream][application/*]");
    auto multi = (*resp)->header().Values("x-multi");
    // Two lines, not three: "a, b" was added as one value and must arrive as one, with "c" after
    // it.
    ASSERT_EQ(multi.size(), 2u);
    EXPECT_EQ(multi[0], "a, b");
    EXPECT_EQ(multi[1], "c");
  }
}

TEST(Server, RefusesHeaderInjectionFromClientCallers) {
  Fixture f([](Request&, ResponseWriter&) {});
  ClientRequest req;
  req.url = f.url("/");
  // Written as is into an HTTP/1.1 request, the CR LF would end the X-Bad line and make "Injected:
  // yes" a header of its own. Do must return an error instead.
  req.header.Add("X-Bad", "a\r\nInjected: yes");
  EXPECT_FALSE(f.client().Do(Context::Background(), std::move(req)).ok());
}

TEST(Server, ContentLengthsAndBodyLimits) {
  // One upload and the outcome the handler should report. `streamed` sends the body through
  // body_source, so no length is declared and content_length() is -1.
  struct Case {
    const char* name;
    std::string body;
    bool streamed;  // unknown length
    int64_t limit;
    bool want_too_large;
  };
  // 10 bytes against a limit of 10 must pass and 11 must fail, which pins the limit as inclusive.
  // The -1 case checks that a negative limit means none.
  const Case cases[] = {
      {"known within limit", std::string(10, 'x'), false, 10, false},
      {"known above limit", std::string(11, 'x'), false, 10, true},
      {"unknown within limit", std::string(10, 'x'), true, 10, false},
      {"unknown above limit", std::string(100000, 'x'), true, 1000, true},
      {"no limit", std::string(300000, 'x'), true, -1, false},
  };
  for (const Proto& p : kProtos) {
    Fixture f(
        [](Request& req, ResponseWriter& w) {
          // The limit travels in the query: "/?10" gives query() "10". It has to be set before
          // ReadAll, which is what applies it.
          req.SetBodyLimit(std::stoll(req.query()));
          auto body = req.ReadAll();
          std::string out = std::to_string(req.content_length()) + " ";
          // Tells the limit error from any other read error, so a broken connection cannot pass
          // for "too large".
          out += body.ok() ? std::to_string(body->size()) : (Is(body.error(), kErrBodyTooLarge) ? "too large" : "error");
          (void)w.Write(out);
        },
        "EC", p.http2);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.name);
      ClientRequest req;
      req.method = "PUT";
      req.url = f.url("/?" + std::to_string(c.limit));
      if (c.streamed) {
        // Shared pointers let the lambda own the bytes and advance the offset without being
        // mutable; a copy of it would go on from the same position.
        auto data = std::make_shared<std::string>(c.body);
        auto off = std::make_shared<size_t>(0);
        req.body_source = [data, off](char* buf, size_t n) -> Result<size_t> {
          // Hands out at most what is left. With 10 bytes and n = 4 the calls return 4, 4, 2 and
          // then 0, which marks the end.
          size_t k = std::min(n, data->size() - *off);
          std::memcpy(buf, data->data() + *off, k);
          *off += k;
          return k;
        };
      } else {
        req.body = c.body;
      }
      auto resp = f.client().Do(Context::Background(), std::move(req));
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      std::string want_len = c.streamed ? "-1" : std::to_string(c.body.size());
      // For the 11-byte case this is "11 too large", for the streamed 100000-byte case "-1 too
      // large", and for the unlimited one "-1 300000".
      std::string want = want_len + " " + (c.want_too_large ? "too large" : std::to_string(c.body.size()));
      EXPECT_EQ(*(*resp)->ReadAll(), want);
    }
  }
}

// The client must be able to tell a cut-off response from a complete one, both when the length is
// unknown (/long) and when one was declared (/short).
TEST(Server, AbortedStreamIsAnErrorAtTheClient) {
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    Fixture f(
        [](Request& req, ResponseWriter& w) {
          if (req.path() == "/short") {
            // Declares more than it sends: must not look complete either.
            w.header().Set("Content-Length", "100");
            (void)w.Write("0123456789");
            w.Abort();
            return;
          }
          std::string chunk(64 * 1024, 'z');
          // An Error tests true when it holds a failure, so ASSERT_FALSE means the write worked.
          // Four chunks of 64 KiB make 262144 bytes, far more than a small reply that would be
          // held back until the handler returns.
          for (int i = 0; i < 4; i++) ASSERT_FALSE(w.Write(chunk));
          ASSERT_FALSE(w.Flush());
          w.Abort();
          EXPECT_TRUE(w.Write("more"));
        },
        "EC", p.http2);
    for (const char* path : {"/long", "/short"}) {
      auto resp = Post(f.client(), f.url(path), "");
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      // The status was already sent when the handler aborted, so it still reads 200; only reading
      // the body reveals the failure.
      EXPECT_EQ((*resp)->status(), 200);
      auto body = (*resp)->ReadAll();
      EXPECT_FALSE(body.ok()) << path;
    }
    // The client recovers for later requests.
    auto after = Post(f.client(), f.url("/short"), "");
    ASSERT_TRUE(after.ok()) << after.error().message();
  }
}

TEST(Server, ClientGoingAwayCancelsTheHandlerContext) {
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    // std::function needs a copyable callable and a promise can only be moved, so the handler
    // captures it through a shared_ptr.
    auto cancelled = std::make_shared<std::promise<Error>>();
    Fixture f(
        [cancelled](Request& req, ResponseWriter& w) {
          // Header and flush let Post return while the handler is still running. Without them the
          // reply would wait for the handler, and the client would have no response to close.
          w.WriteHeader(200);
          (void)w.Flush();
          // True when the context ended within 20 seconds. A time-out is turned into an error
          // other than kErrCanceled, so the check below fails rather than hangs.
          bool ended = req.context().WaitFor(Duration::Seconds(20));
          cancelled->set_value(ended ? req.context().Err() : Error::New("not cancelled"));
        },
        "EC", p.http2);
    auto resp = Post(f.client(), f.url("/"), "");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    (*resp)->Close();
    EXPECT_TRUE(Is(cancelled->get_future().get(), kErrCanceled));
  }
}

TEST(Server, ClientContextCancelEndsTheRequest) {
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    auto release = std::make_shared<std::promise<void>>();
    // A shared_future can be copied, so the handler can hold it by value.
    auto released = release->get_future().share();
    Fixture f(
        [released](Request& req, ResponseWriter&) {
          (void)req;
          released.wait_for(std::chrono::seconds(20));
        },
        "EC", p.http2);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The init capture copies `cancel`, since a structured binding cannot be captured by name
    // before C++20. The delay gives the request time to get under way first.
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    auto resp = Post(f.client(), f.url("/"), "", ctx);
    // Join and release come before the ASSERT, which may return early: destroying a joinable
    // thread ends the process, and an unreleased handler would hold up the fixture's destructor
    // for up to 20 seconds.
    t.join();
    release->set_value();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.error(), kErrCanceled)) << resp.error().message();
  }
}

TEST(Server, StreamDeadlineLeavesOtherStreamsAlone) {
  auto slow_ended = std::make_shared<std::promise<Error>>();
  Fixture f([slow_ended](Request& req, ResponseWriter& w) {
    if (req.path() == "/deadline") {
      ASSERT_FALSE(req.SetTimeout(Duration::Milliseconds(100)));
      bool ended = req.context().WaitFor(Duration::Seconds(20));
      // An empty Error stands for success here, which is why the test checks it with EXPECT_FALSE.
      slow_ended->set_value(ended ? Error() : Error::New("deadline did not end the context"));
      return;
    }
    // Sleeps well past the other request's 100 ms deadline, so this stream is normally still open
    // when that one is reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)w.Write("slow but fine");
  });
  // Warm the connection so both requests share it.
  ASSERT_TRUE(Post(f.client(), f.url("/warm"), "").ok());
  auto slow = std::async(std::launch::async, [&] { return Post(f.client(), f.url("/slow"), ""); });
  auto limited = Post(f.client(), f.url("/deadline"), "");
  // The reset may surface in Post or only while the body is read, and either is accepted. The &&
  // also keeps a failed Result from being dereferenced.
  EXPECT_FALSE(limited.ok() && (*limited)->ReadAll().ok());
  EXPECT_FALSE(slow_ended->get_future().get());
  auto s = slow.get();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*(*s)->ReadAll(), "slow but fine");
  // Still one connection: both requests shared it, and the deadline reset a stream without
  // dropping what carries it.
  EXPECT_EQ(f.server().server()->open_connections(), 1u);
}

TEST(Server, BlockedHandlersDoNotStarveOthers) {
  // Many handlers wait for one that arrives last; a fixed pool would hang.
  // (Within the process-wide limit of handler threads, which is raised for
  // this test so that it holds on a machine with few processors.)
  constexpr int kBlocked = 64;
  // Each blocked handler can cost its loop one more thread, so 64 waiters may need 64; the limit
  // of 80 leaves room for 16 more.
  SetHandlerThreadLimit(kBlocked + 16);
  // The limit belongs to the process and would carry over into later tests. A destructor restores
  // it even after a failed ASSERT, and as this is declared before the fixture, it runs once the
  // server is gone.
  struct RestoreLimit {
    ~RestoreLimit() { SetHandlerThreadLimit(0); }
  } restore;
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  Fixture f([gate, opened](Request& req, ResponseWriter& w) {
    if (req.path() == "/open") {
      gate->set_value();
    } else {
      opened.wait_for(std::chrono::seconds(20));
    }
    (void)w.Write(req.path());
  });
  // Declared after the fixture on purpose: a future from std::async waits in its destructor, so on
  // an early return the requests end before the client they use.
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < kBlocked; i++) {
    waiters.push_back(std::async(std::launch::async, [&f] {
      auto r = Post(f.client(), f.url("/wait"), "");
      return r.ok() && (*r)->ReadAll().ok();
    }));
  }
  // Gives the waiters time to occupy their handlers before the request that frees them is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto open = Post(f.client(), f.url("/open"), "");
  ASSERT_TRUE(open.ok()) << open.error().message();
  for (auto& w : waiters) EXPECT_TRUE(w.get());
}

// With every handler thread taken, server B's request waits in the
// process-wide queue; the thread that A's blocked handler kept picks it up
// when that handler returns. A must still be able to end while B's handler
// runs on.
TEST(Server, AServerEndsWhileItsThreadServesAnotherServersHandler) {
  // One thread for the whole process: A's blocked handler uses it up, which is what forces B's
  // request into the queue.
  SetHandlerThreadLimit(1);
  struct RestoreLimit {
    ~RestoreLimit() { SetHandlerThreadLimit(0); }
  } restore;
  // Mutex, condition variable and flags come before both fixtures, so they outlive the handlers
  // that hold references and pointers to them.
  std::mutex mu;
  std::condition_variable cv;
  bool a_started = false, a_release = false, b_started = false, b_release = false;
  // With a single loop, one blocked handler occupies the server's only loop thread and causes
  // exactly the one hand-off the test needs.
  auto one_loop = [](ServerConfig& c) { c.io_threads = 1; };
  // A handler that says it started, then waits for its release.
  auto blocking = [&](bool* started, const bool* release) {
    return [&mu, &cv, started, release](Request&, ResponseWriter& w) {
      std::unique_lock<std::mutex> l(mu);
      *started = true;
      cv.notify_all();
      // The wait gives up the mutex, so both servers' handlers can wait on it at once. The
      // predicate is needed because notify_all wakes them for the other flags too.
      cv.wait_for(l, std::chrono::seconds(20), [&] { return *release; });
      l.unlock();
      (void)w.Write("done");
    };
  };
  // Held by pointer so that A can be destroyed in the middle of the test while B lives on.
  auto a = std::make_unique<Fixture>(blocking(&a_started, &a_release), "EC", true, one_loop);
  Fixture b(blocking(&b_started, &b_release), "EC", true, one_loop);
  // Sends from another thread, because the reply comes only after the release. The lambda keeps a
  // reference to the client, so the future must be finished before that client goes.
  auto ask = [](Client& c, const std::string& url) {
    return std::async(std::launch::async, [&c, url] {
      auto r = Post(c, url, "");
      return r.ok() && (*r)->ReadAll().ok();
    });
  };
  auto a_reply = ask(a->client(), a->url("/a"));
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return a_started; }));
  }
  // Long enough for A's loop to move to the one handler thread, so that B's
  // request finds none left and queues.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto b_reply = ask(b.client(), b.url("/b"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> l(mu);
    a_release = true;
    cv.notify_all();
  }
  // Waits for A's reply before A is reset below: the request still uses A's client until then.
  EXPECT_TRUE(a_reply.get());
  {
    std::unique_lock<std::mutex> l(mu);
    // From here B's handler is running and will stay blocked until b_release is set, so the reset
    // of A happens in exactly the state under test.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return b_started; }));
  }
  auto a_ended = std::async(std::launch::async, [&a] { a.reset(); });
  // EXPECT, not ASSERT: on failure the test must go on to release B, or the destructor of a_ended
  // would keep waiting for A.
  EXPECT_EQ(a_ended.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "server A waited for server B's handler";
  {
    std::lock_guard<std::mutex> l(mu);
    b_release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(b_reply.get());
  // Makes sure the other thread is done with `a` before the locals are destroyed.
  a_ended.wait();
}

TEST(Server, ResetStreamsDoNotPileUpHandlers) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto started = std::make_shared<std::atomic<int>>(0);
  // A promise may be set only once, so this destructor is the only place that releases the
  // handler.
  struct Release {
    std::shared_ptr<std::promise<void>> p;
    ~Release() { p->set_value(); }
  };
  Fixture f(
      [released, started](Request& req, ResponseWriter& w) {
        if (req.path() == "/block") {
          (*started)++;
          released.wait_for(std::chrono::seconds(20));  // ignores its context
        }
        (void)w.Write("done");
      },
      "EC", true, [](ServerConfig& cfg) { cfg.max_concurrent_streams = 1; });
  Release on_exit{release};  // before the fixture goes, whatever fails
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels only after the handler has started; an earlier cancel could end the request before any
  // handler ran, and nothing would be left occupying the connection.
  std::thread t([&, cancel = cancel] {
    while (started->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  EXPECT_FALSE(Post(f.client(), f.url("/block"), "", ctx).ok());
  t.join();
  // The reset stream's handler still runs: its connection takes no new
  // stream, so the request goes out again on a new connection.
  auto r = Post(f.client(), f.url("/next"), "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*(*r)->ReadAll(), "done");
  // The first connection is still open with its blocked handler, and the second carried /next.
  EXPECT_EQ(f.server().server()->open_connections(), 2u);
}

TEST(Server, ManyConcurrentStreams) {
  Fixture f([](Request& req, ResponseWriter& w) {
    auto body = req.ReadAll();
    (void)w.Write(body.ok() ? *body : "error");
  });
  constexpr int kThreads = 16, kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Every request has a body of its own, so replies swapped between streams are caught.
        // Thread 3, round 2 sends "3-2" and 2000 letters, 2003 bytes; the longest has 24005.
        std::string want = std::to_string(t) + "-" + std::to_string(i) + std::string(1000 * i, 'p');
        auto r = Post(f.client(), f.url("/echo"), want);
        if (r.ok() && *(*r)->ReadAll() == want) ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  // 16 threads of 25 requests must give 400 matches; a failed request or a wrong echo leaves the
  // count short.
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

TEST(Server, GracefulShutdownLetsRequestsFinish) {
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    auto started = std::make_shared<std::promise<void>>();
    Fixture f(
        [started](Request&, ResponseWriter& w) {
          started->set_value();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          (void)w.Write("finished");
        },
        "EC", p.http2);
    auto inflight = std::async(std::launch::async, [&] {
      auto r = Post(f.client(), f.url("/"), "");
      return r.ok() ? (*r)->ReadAll() : Result<std::string>(r.error());
    });
    // Shutdown must find the request already in its handler; called sooner, it could refuse the
    // request instead of letting it finish.
    started->get_future().wait();
    // No error means everything closed within the bound: the handler needs about 200 ms of the 10
    // seconds.
    EXPECT_FALSE(f.server().server()->Shutdown(Duration::Seconds(10)));
    auto body = inflight.get();
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(*body, "finished");
    EXPECT_EQ(f.server().server()->open_connections(), 0u);
  }
}

TEST(Server, ForcedShutdownCancelsWhatIsLeft) {
  for (const Proto& p : kProtos) {
    SCOPED_TRACE(p.name);
    auto started = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<bool>>();
    Fixture f(
        [started, ended](Request& req, ResponseWriter&) {
          started->set_value();
          // True only if the context ended before the 20 seconds were up, which here must come
          // from the forced close, as the request sets no deadline.
          ended->set_value(req.context().WaitFor(Duration::Seconds(20)));
        },
        "EC", p.http2);
    auto inflight = std::async(std::launch::async, [&] { return Post(f.client(), f.url("/"), "").ok(); });
    started->get_future().wait();
    // The handler would wait far longer than 100 ms, so the bound always passes and Shutdown has
    // to close the connection itself.
    Error err = f.server().server()->Shutdown(Duration::Milliseconds(100));
    EXPECT_TRUE(Is(err, kErrShutdownTimeout)) << err.message();
    EXPECT_TRUE(ended->get_future().get());
    // The handler never wrote or flushed, so the client has no response header when its connection
    // is closed and Post itself fails.
    EXPECT_FALSE(inflight.get());
  }
}

TEST(Server, RedirectsAreReturnedNotFollowed) {
  // Any path but /from answers 200 with "followed", so a client that went on to /to would show up
  // as a status other than 302.
  Fixture f([](Request& req, ResponseWriter& w) {
    if (req.path() == "/from") {
      w.header().Set("Location", "/to");
      w.WriteHeader(302);
      return;
    }
    (void)w.Write("followed");
  });
  ClientRequest req;
  req.url = f.url("/from");
  auto resp = f.client().Do(Context::Background(), std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->status(), 302);
  EXPECT_EQ((*resp)->header().Get("location"), "/to");
}

}  // namespace
}  // namespace quarn::http
