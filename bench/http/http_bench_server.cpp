// The engine serving a fixed 32-byte reply, for load generators (h2load,
// wrk) driven by run.sh beside nginx serving the same bytes.
//
//   http_bench_server <listen host:port> <cert.pem> <key.pem> [io threads] [pool]
//
// By default handlers run as the server runs them: on the I/O thread, with
// the loop handed to another thread when one blocks. With "pool" every
// handler goes to the worker pool instead.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/http/server.h"
#include "internal/testing/scratch.h"

int main(int argc, char** argv) {
  using namespace quarn::http;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <host:port> <cert.pem> <key.pem> [io threads]\n", argv[0]);
    return 2;
  }
  auto cert = Certificate::FromPEM(quarn::test_support::ReadFile(argv[2]), quarn::test_support::ReadFile(argv[3]));
  if (!cert.ok()) {
    std::fprintf(stderr, "%s\n", cert.error().message().c_str());
    return 1;
  }
  ServerTlsConfig tc;
  tc.certificate = *cert;
  auto tls = ServerTlsContext::New(tc);
  if (!tls.ok()) {
    std::fprintf(stderr, "%s\n", tls.error().message().c_str());
    return 1;
  }
  ServerConfig cfg;
  cfg.tls = *tls;
  cfg.io_threads = argc > 4 ? std::atoi(argv[4]) : 0;
  static const std::string kReply = "0123456789abcdef0123456789abcdef";
  cfg.handler = [](Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write(kReply);
  };
  if (argc > 5 && std::string(argv[5]) == "pool") cfg.handler_handoff = quarn::Duration();
  auto srv = Server::New(std::move(cfg));
  if (!srv.ok()) {
    std::fprintf(stderr, "%s\n", srv.error().message().c_str());
    return 1;
  }
  if (auto err = (*srv)->Listen(argv[1])) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "serving on %s\n", (*srv)->address().c_str());
  (void)(*srv)->Serve();
  return 0;
}
