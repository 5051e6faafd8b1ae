// One quarn node for the load benchmark: a software sealing key of its own,
// the given certificate, the given administrator identity, serving until it
// is interrupted.
//
//   server_bench_node <data dir> <listen host:port> <cert.pem> <key.pem> <admin identity>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <thread>
#include <string>

#include "hsm/soft.h"
#include "internal/cluster/addr.h"
#include "internal/http/tls.h"
#include "internal/testing/scratch.h"
#include "mtls/identity.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace quarn;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <dir> <host:port> <cert.pem> <key.pem> <admin identity>\n", argv[0]);
    return 2;
  }
  auto cert = http::Certificate::FromPEM(test_support::ReadFile(argv[3]), test_support::ReadFile(argv[4]));
  auto admin = mtls::ParseIdentity(argv[5]);
  auto addr = cluster::ParseAddr(argv[2]);
  auto key = hsm::GenerateKey();
  if (!cert.ok() || !admin.ok() || !addr.ok() || !key.ok()) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  Server srv;
  srv.Addr = *addr;
  srv.Path = argv[1];
  srv.Admin = *admin;
  srv.HSMs = {std::make_shared<hsm::Key>(*key)};
  srv.TLS = http::ServerTlsConfig{.certificate = *cert};
  if (Error err = Init(srv.Path, addr->Host(), addr->Port())) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  // Interrupts end the node through its context, from a thread that waits
  // for them (no work in a signal handler).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread([stop_signals, cancel = cancel] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    cancel();
  }).detach();
  srv.Register(SignalStarted, [] { std::fprintf(stderr, "serving\n"); });
  Error err = srv.ListenAndStart(ctx, argv[2]);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
