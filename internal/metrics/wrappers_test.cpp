/*
 * Checks the counting wrappers over real exchanges between a test server and a client. Serve
 * installs a test's function in handler_ and posts one request; the server's handler wraps the
 * request and response, runs that function and copies the counts into rec_. Serve then returns the
 * status the client saw beside those counts, so a test can compare the two. Both handler_ and rec_
 * are guarded by mu_.
 */
#include "internal/metrics/wrappers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "internal/http/client.h"
#include "internal/http/testutil.h"

namespace quarn::metrics {
namespace {

using http::testing::MakeCert;
using http::testing::TestCert;
using http::testing::TestServer;

struct Recorded {
  uint32_t status = 0;
  int64_t written = 0;
  int64_t read = 0;
};

// Serves each request with the test's handler through the wrappers and
// records what they counted.
class WrappersTest : public ::testing::Test {
 protected:
  WrappersTest() : cert_(MakeCert("EC")) {
    http::ServerConfig cfg = http::testing::QuietServerConfig(cert_);
    cfg.handler = [this](http::Request& r, http::ResponseWriter& w) {
      ResponseWriter rw(w);
      ReadCounter body(r);
      std::function<void(ResponseWriter&, ReadCounter&)> fn;
      {
        // The function is copied under the lock and called after its release, so mu_ is not held
        // while the test's code runs.
        std::lock_guard<std::mutex> l(mu_);
        fn = handler_;
      }
      fn(rw, body);
      std::lock_guard<std::mutex> l(mu_);
      rec_ = {rw.Status(), rw.N, body.N};
    };
    server_ = std::make_unique<TestServer>(std::move(cfg));
    http::ClientConfig cc;
    cc.tls.ca_pem = cert_.pem;
    client_ = std::move(*http::Client::New(std::move(cc)));
  }

  std::pair<int, Recorded> Serve(std::function<void(ResponseWriter&, ReadCounter&)> fn, std::string body = "") {
    {
      std::lock_guard<std::mutex> l(mu_);
      handler_ = std::move(fn);
    }
    http::ClientRequest req;
    req.method = "POST";
    req.url = server_->url("/");
    req.body = std::move(body);
    auto resp = client_->Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp.ok());
    (void)(*resp)->ReadAll();
    std::lock_guard<std::mutex> l(mu_);
    return {(*resp)->status(), rec_};
  }

  TestCert cert_;
  std::mutex mu_;
  std::function<void(ResponseWriter&, ReadCounter&)> handler_;
  Recorded rec_;
  // Declared after the mutex, function and record that its handler reaches through this: members
  // are destroyed in reverse order, so the server goes before them.
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<http::Client> client_;
};

TEST_F(WrappersTest, RecordsStatusAndBytes) {
  // Nothing written: status 0 (the engine still answers 200).
  auto [code, rec] = Serve([](ResponseWriter&, ReadCounter&) {});
  EXPECT_EQ(code, 200);
  EXPECT_EQ(rec.status, 0u);
  EXPECT_EQ(rec.written, 0);

  // A body without WriteHeader: 200.
  std::tie(code, rec) = Serve([](ResponseWriter& w, ReadCounter&) {
    (void)w.Write("hello");
    (void)w.Write(", world");
  });
  EXPECT_EQ(code, 200);
  EXPECT_EQ(rec.status, 200u);
  // 5 bytes of the first write plus 7 of the second.
  EXPECT_EQ(rec.written, 12);

  // The first status wins.
  std::tie(code, rec) = Serve([](ResponseWriter& w, ReadCounter&) {
    w.header().Set("Content-Length", "2");
    w.WriteHeader(404);
    // The wrapper still passes 500 on; only its own record ignores it.
    w.WriteHeader(500);
    (void)w.Write("no");
    (void)w.Flush();
  });
  EXPECT_EQ(code, 404);
  EXPECT_EQ(rec.status, 404u);
  EXPECT_EQ(rec.written, 2);

  // Body bytes read.
  std::tie(code, rec) = Serve(
      [](ResponseWriter& w, ReadCounter& body) {
        // Smaller than the body, so one Read leaves a remainder for ReadAll; both add to the same
        // N, which must reach 70000.
        char buf[100];
        (void)body.Read(buf, sizeof buf);
        auto rest = body.ReadAll();
        EXPECT_TRUE(rest.ok());
        EXPECT_EQ(&w.Unwrap(), &w.Unwrap());
        // An Error tests true on failure, so false means success.
        EXPECT_FALSE(body.Close());
      },
      std::string(70000, 'x'));
  EXPECT_EQ(rec.read, 70000);
}

}  // namespace
}  // namespace quarn::metrics
