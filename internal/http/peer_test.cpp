// The engine against clients and servers that nobody here wrote: curl,
// nghttp, Node.js, Python's ssl, h2 and http.server. scripts/setup.sh
// installs them; a missing one fails the test with its name.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/http/client.h"
#include "internal/http/server.h"
#include "internal/http/testutil.h"
#include "internal/testing/scratch.h"

// Handed to posix_spawn, so that the tools run with the test's own environment.
extern char** environ;

namespace quarn::http {
namespace {

using testing::MakeCert;
using testing::TestCert;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

const char* const kCurl = "/usr/bin/curl";
const char* const kNghttp = "/usr/bin/nghttp";
const char* const kNode = "/usr/bin/node";
const char* const kPython = "/usr/bin/python3";  // Debian's, which has python3-h2
const char* const kNginx = "/usr/sbin/nginx";

std::string Testdata(const std::string& name) { return std::string(QUARN_HTTP_TESTDATA) + "/" + name; }

// ASSERT_EQ returns from this helper only: the test is marked failed with the tool's path, but its
// body goes on.
void RequireTool(const char* path) {
  ASSERT_EQ(::access(path, X_OK), 0) << path << " is missing; scripts/setup.sh installs it";
}

// A child process whose output is read through a pipe; its input is a pipe
// the test holds open until it is done with the child.
class Child {
 public:
  // The child's standard output and standard error share one pipe, so output() holds both in the
  // order they were written. If a pipe or the spawn fails, pid_ stays or becomes -1 and started()
  // is false.
  explicit Child(const std::vector<std::string>& argv) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // The child must not keep the write end of its own input pipe, or it would not see the end of
    // its input after CloseInput.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The pointers refer to the strings in `argv`, which outlive the spawn call. posix_spawn does
    // not search PATH, so argv[0] has to be a full path, and it needs the closing null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed its copies of the child's ends by now; while it held the write end of
    // the output pipe, a read on out_ could not report end of file.
    in_ = in[1];
    out_ = out[0];
  }
  // Closing the input first lets a child that reads it to the end stop by itself. One that is
  // still running after 5 s is killed and then reaped, so no zombie stays behind. A child already
  // waited for returns its stored status at once.
  ~Child() {
    CloseInput();
    if (pid_ > 0 && Wait(Duration::Seconds(5)) == kStillRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Outside what Wait reports for an ended child: exit statuses run from 0 to 255, and a signal
  // gives 128 plus its number.
  static constexpr int kStillRunning = -1000;

  bool started() const { return pid_ > 0; }
  // Asks the child to stop (SIGTERM) and waits for it.
  void Terminate() {
    // Once the child is reaped its pid may belong to another process, so it must not be signalled
    // again.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      Wait(Duration::Seconds(5));
    }
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Reads one line of output (without its end) within `d`.
  std::string ReadLine(Duration d) {
    // Lines are cut from the front of output_, and bytes read past the newline stay there for the
    // next call. A line handed out is therefore no longer part of output(). An empty line and a
    // time-out both give "".
    auto until = Clock::now() + std::chrono::nanoseconds(d.nanos());
    while (Clock::now() < until) {
      if (size_t nl = output_.find('\n'); nl != std::string::npos) {
        std::string line = output_.substr(0, nl);
        output_.erase(0, nl + 1);
        return line;
      }
      // False means that time is up or the pipe has ended. An unfinished line stays in output_,
      // where the tests' failure messages can show it.
      if (!ReadSome(until)) break;
    }
    return "";
  }

  // Waits up to `d` for the child to exit, collecting its output; its exit
  // status, or kStillRunning.
  int Wait(Duration d) {
    // waitpid reports an ended child once, so later calls answer from the stored status.
    if (exited_) return status_;
    auto until = Clock::now() + std::chrono::nanoseconds(d.nanos());
    for (;;) {
      // The pipe is drained before each look at the child: one that writes more than the pipe
      // holds would block and not exit if nobody read. A `d` of zero makes this a probe that takes
      // what is there and asks waitpid once.
      while (ReadSome(std::min(until, Clock::now() + std::chrono::milliseconds(20)))) {
      }
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // What the child wrote just before it ended may still be in the pipe. Reading stops at end
        // of file or after 50 ms without data, so another process that still holds the pipe open
        // cannot stall the test.
        while (ReadSome(Clock::now() + std::chrono::milliseconds(50))) {
        }
        exited_ = true;
        // Follows the shell's convention for a child ended by a signal: SIGKILL, number 9, gives
        // 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (Clock::now() >= until) return kStillRunning;
    }
  }

  const std::string& output() const { return output_; }

 private:
  // One poll and at most one read. False stands for a time-out, an error or the end of the output;
  // after a failed read or the end, out_ is closed and later calls return at once.
  bool ReadSome(Clock::time_point until) {
    if (out_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{out_, POLLIN, 0};
    // A negative timeout would make poll wait for ever, so a deadline already past becomes 0,
    // which is a plain check.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string output_;
  bool exited_ = false;
  int status_ = 0;
};

// Runs a tool to its end (at most 60 s); its status and output.
std::pair<int, std::string> RunTool(const std::vector<std::string>& argv) {
  // A status of -1 means the tool did not start, and kStillRunning that 60 s were not enough; in
  // that case the destructor of `c` ends the tool. The output is copied into the result before `c`
  // goes.
  Child c(argv);
  if (!c.started()) return {-1, "could not start " + argv[0]};
  int st = c.Wait(Duration::Seconds(60));
  return {st, c.output()};
}

// Lets requests with line ends and other raw bytes travel as a command-line argument: "\r\n"
// becomes "0d0a". The unsigned char matters, as a negative char would give an index outside the
// digits.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Certificates and keys as PEM files, for the outside tools.
class TempFiles {
 public:
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
  // not a literal.
  TempFiles() {
    char tmpl[] = "/tmp/quarn-http-peer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempFiles() {
    // The overload with an error code does not throw on a file system error, which would end the
    // program from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, std::string_view data) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before its path reaches a tool. Writing the same name again replaces the file.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
  }
  // The key is written without a passphrase, so the tools can load it unattended. BIO_get_mem_data
  // points into the BIO's own buffer, which is why the bytes are copied before BIO_free.
  std::string WriteKey(const std::string& name, const TestCert& c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, c.cert->key(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(bio);
    return Write(name, pem);
  }

 private:
  std::string dir_;
};

// Starts a server with the given certificate and handler. `tweak` runs last, so it can override
// any setting made here, such as the two I/O threads.
std::unique_ptr<TestServer> Serve(const TestCert& cert, Handler handler,
                                  std::function<void(ServerConfig&)> tweak = nullptr) {
  ServerTlsConfig tc;
  tc.certificate = cert.cert;
  auto tls = ServerTlsContext::New(tc);
  // ASSERT cannot be used in a function that returns a value, so a failure is only recorded here.
  EXPECT_TRUE(tls.ok());
  ServerConfig cfg;
  cfg.tls = *tls;
  cfg.handler = std::move(handler);
  cfg.io_threads = 2;
  // Silent unless the environment variable is set. The message is a string_view, which need not
  // end in NUL, hence the printed length.
  cfg.error_log = [](std::string_view m) { if (getenv("QUARN_HTTP_TEST_LOG")) fprintf(stderr, "server: %.*s\n", static_cast<int>(m.size()), m.data()); };
  if (tweak) tweak(cfg);
  return std::make_unique<TestServer>(std::move(cfg));
}

template <typename Pred>
bool PollUntil(Pred pred, Duration d = Duration::Seconds(10)) {
  auto until = Clock::now() + std::chrono::nanoseconds(d.nanos());
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the deadline counts a condition that came true during the last sleep.
  return pred();
}

// Counts the request body; a handler that starts late, so the connection
// has filled the body's buffer before it reads.
void CountBody(Request& req, ResponseWriter& w, std::atomic<int>* failed) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char buf[65536];
  size_t total = 0;
  for (;;) {
    auto n = req.Read(buf, sizeof buf);
    // Nothing has been written to the reply while the body is being read, so the status can still
    // be set to 400. `failed` may be null for tests that do not count failures.
    if (!n.ok()) {
      if (failed) failed->fetch_add(1);
      w.WriteHeader(400);
      (void)w.Write("bad body: " + n.error().message());
      return;
    }
    // A successful read of zero bytes marks the end of the body.
    if (*n == 0) break;
    total += *n;
  }
  (void)w.Write(std::to_string(total));
}

TEST(RealPeers, Http1BodiesStreamWithBackPressureAndEndWithTheConnection) {
  RequireTool(kCurl);
  RequireTool(kPython);
  TestCert cert = MakeCert("EC");
  // Declared before the server whose handlers count in it, so it is destroyed after the server.
  std::atomic<int> failed{0};
  auto srv = Serve(cert, [&](Request& req, ResponseWriter& w) { CountBody(req, w, &failed); });
  TempFiles files;
  std::string body = files.Write("body", std::string(16 << 20, 'b'));
  std::string url = srv->url("/count");
  for (int i = 0; i < 3; i++) {
    // The empty "Expect:" takes out the header with which curl would wait for a 100 reply before a
    // large body. --data-binary sends the file unchanged, so the handler must count exactly 16 <<
    // 20 = 16777216 bytes.
    auto [st, out] = RunTool({kCurl, "-sS", "-k", "--http1.1", "-H", "Expect:", "--data-binary", "@" + body, url});
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, std::to_string(16 << 20));
  }
  // A client that goes away mid-body: the handler's read fails rather
  // than waiting for ever.
  auto [pst, pout] = RunTool({kPython, Testdata("peer.py"), "partial", std::to_string(srv->port()),
                          std::to_string(10 << 20), std::to_string(3 << 20)});
  EXPECT_EQ(pst, 0) << pout;
  // The handler fails on a server thread, perhaps after the tool has exited, so the counter is
  // polled and not read once.
  EXPECT_TRUE(PollUntil([&] { return failed.load() >= 1; })) << "the handler never saw the body fail";
  // A malformed chunk fails the handler's read, and its answer still goes out.
  std::string bad = "POST /count HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nhello\r\nzz\r\n";
  // The first chunk, 5 bytes of hello, is well formed, while "zz" is no hexadecimal size. The
  // handler thus gets good data before its read fails.
  auto [rst, rout] = RunTool({kPython, Testdata("peer.py"), "raw", std::to_string(srv->port()), Hex(bad)});
  EXPECT_EQ(rst, 0) << rout;
  // rfind with position 0 can match only at the start, so this tests a prefix without searching
  // the rest.
  EXPECT_EQ(rout.rfind("HTTP/1.1 400 ", 0), 0u) << rout;
  EXPECT_NE(rout.find("bad body: http: malformed request body"), std::string::npos) << rout;
}

TEST(RealPeers, Http2CreditComesBackForBodiesLeftUnread) {
  RequireTool(kPython);
  RequireTool(kNode);
  TestCert cert = MakeCert("EC");
  // Server: sixteen 2 MiB uploads refused after 1000 bytes would hold the
  // whole 16 MiB connection window if their unread bytes kept it.
  auto srv = Serve(cert, [](Request& req, ResponseWriter& w) {
    if (req.path() == "/refuse") {
      // A body of 2 MiB is far past this limit, so ReadAll fails and the answer is 413 with most
      // of the upload unread.
      req.SetBodyLimit(1000);
      auto all = req.ReadAll();
      w.WriteHeader(all.ok() ? 200 : 413);
      return;
    }
    CountBody(req, w, nullptr);
  });
  // Sixteen uploads of 2 << 20 bytes come to 32 MiB, twice the connection window named above, so
  // they could not all be sent in full without credit coming back.
  auto [st, out] = RunTool({kPython, Testdata("peer.py"), "uploads", std::to_string(srv->port()), "16",
                        std::to_string(2 << 20)});
  EXPECT_EQ(st, 0) << out;

  // Client: seventeen 4 MiB replies closed after 16 bytes, then one read
  // whole, all on one pooled connection.
  TempFiles files;
  std::string cert_file = files.Write("cert.pem", cert.pem);
  std::string key_file = files.WriteKey("key.pem", cert);
  Child node({kNode, Testdata("h2_big_server.js"), cert_file, key_file});
  // The script's first line of output is its port. The child stays in scope, and so keeps serving,
  // until the test ends.
  std::string port = node.ReadLine(Duration::Seconds(20));
  ASSERT_FALSE(port.empty()) << "node did not start: " << node.output();
  ClientConfig cc;
  cc.tls.ca_pem = cert.pem;
  auto client = Client::New(cc);
  ASSERT_TRUE(client.ok());
  // One 20 s limit spans all the requests, so a window that has run dry fails the test and does
  // not hang it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), Duration::Seconds(20));
  std::string url = "https://127.0.0.1:" + port + "/big";
  // The loop asks for 17 × 4 MiB = 68 MiB but reads at most 17 × 16 = 272 bytes. Credit for the
  // rest has to come back through Close, or the full read after the loop would stall.
  for (int i = 0; i < 17; i++) {
    ClientRequest req;
    req.url = url;
    auto resp = (*client)->Do(ctx, std::move(req));
    ASSERT_TRUE(resp.ok()) << i << ": " << resp.error().message();
    EXPECT_EQ((*resp)->proto_major(), 2);
    char buf[16];
    auto n = (*resp)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    (*resp)->Close();
  }
  ClientRequest req;
  req.url = url;
  auto resp = (*client)->Do(ctx, std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto all = (*resp)->ReadAll();
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->size(), size_t{4} << 20);
  cancel();
}

TEST(RealPeers, ClientReadsBodiesThatEndWithTheConnection) {
  RequireTool(kPython);
  TestCert cert = MakeCert("EC");
  TempFiles files;
  Child py({kPython, Testdata("peer.py"), "serve", files.Write("cert.pem", cert.pem), files.WriteKey("key.pem", cert)});
  std::string port = py.ReadLine(Duration::Seconds(20));
  ASSERT_FALSE(port.empty()) << "python did not start: " << py.output();
  ClientConfig cc;
  cc.tls.ca_pem = cert.pem;
  auto client = Client::New(cc);
  ASSERT_TRUE(client.ok());
  // Asking for /v10 again at the end shows that the client can still send requests after replies
  // that ended with their connection.
  for (const char* path : {"/v10", "/close", "/v10"}) {
    SCOPED_TRACE(path);
    ClientRequest req;
    req.url = "https://127.0.0.1:" + port + path;
    auto resp = (*client)->Do(Context::Background(), std::move(req));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 200);
    // -1 stands for a length that the reply did not announce, so the body's end has to come from
    // the connection.
    EXPECT_EQ((*resp)->content_length(), -1);
    auto all = (*resp)->ReadAll();
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_EQ(all->size(), 360000u);
    // The tail is checked along with the size, as a body of the right length could still end
    // wrongly. 360000 bytes are 40000 pieces of nine, which fits a count from 00000000 to
    // 00039999.
    EXPECT_EQ(all->substr(all->size() - 9), "00039999\n");
  }
}

TEST(RealPeers, AmbiguousFramingIsRefusedAndClosed) {
  RequireTool(kPython);
  TestCert cert = MakeCert("EC");
  std::mutex mu;
  std::vector<std::string> seen;
  auto srv = Serve(cert, [&](Request& req, ResponseWriter& w) {
    {
      // Handlers may run on several threads at once, so `seen` is touched only under `mu`. The
      // inner block frees the lock before the body is read.
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(req.path());
    }
    (void)req.ReadAll();
    (void)w.Write("ok");
  });
  // A complete request placed behind an ambiguous one. A server that guessed where the first body
  // ends could take it for the next request and answer it.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Case {
    std::string name, request;
    bool refused;
  };
  // When chunked is missing or is not the last coding, the end of the request body cannot be told.
  // Host must appear exactly once in HTTP/1.1, so none and two are both refused. The last two
  // cases are legal and show that the checks do not refuse too much.
  const Case cases[] = {
      {"gzip", "POST /a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, true},
      {"chunked, gzip", "POST /a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       true},
      {"two lines", "POST /a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" +
                        smuggled,
       true},
      {"no host", "GET /a HTTP/1.1\r\n\r\n", true},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", true},
      {"HTTP/1.0 without host", "GET /a HTTP/1.0\r\n\r\n", false},
      {"chunked", "POST /a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  "2\r\nhi\r\n0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [st, out] = RunTool({kPython, Testdata("peer.py"), "raw", std::to_string(srv->port()), Hex(c.request)});
    EXPECT_EQ(st, 0) << out;
    if (c.refused) {
      EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
      EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
      // Searching from index 1 passes over the status line at the start, so any further match
      // would be the reply to the smuggled request.
      EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << "a second reply: " << out;
    } else {
      EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    }
  }
  std::lock_guard<std::mutex> l(mu);
  // Just the two legal cases reach the handler, both with the path /a. A refused request or
  // "/smuggled" would show up as an extra entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/a"}));
}

// The pipelining tests' handler, request and reading of the replies.
void ReplyWithPath(Request& req, ResponseWriter& w) {
  (void)req.ReadAll();
  (void)w.Write("reply to " + req.path() + "\n");
}

// The length 3 matches "abc" exactly, so the next request starts on the very next byte. The last
// one asks the server to close, which gives the reader of the replies a definite end.
std::string PipelinedRequest(int i, bool last) {
  std::string req = "POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n";
  if (last) req += "Connection: close\r\n";
  req += "\r\nabc";
  return req;
}

// The body of each reply in what peer.py printed (one line each).
std::string ReplyBodies(const std::string& out) {
  std::string bodies;
  // The blank line ends a reply's headers, and its body runs to the next newline:
  // "...\r\n\r\nreply to /0\n" yields "reply to /0\n". The search goes on from the start of that
  // body, and a body cut off before its newline is left out.
  for (size_t at = 0; (at = out.find("\r\n\r\n", at)) != std::string::npos;) {
    at += 4;
    size_t end = out.find('\n', at);
    if (end == std::string::npos) break;
    bodies += out.substr(at, end + 1 - at);
  }
  return bodies;
}

// Requests sent back to back, each in its own TLS record, arrive together:
// the server must answer the ones OpenSSL has already taken in without
// waiting for the socket to become readable again.
TEST(RealPeers, PipelinedRequestsInSeparateRecordsAreAnsweredInOrder) {
  RequireTool(kPython);
  TestCert cert = MakeCert("EC");
  auto srv = Serve(cert, ReplyWithPath);
  constexpr int kRequests = 20;
  std::string records;
  std::string want;
  for (int i = 0; i < kRequests; i++) {
    // Each request is encoded on its own and the pieces are joined with commas, which cannot occur
    // in hex digits.
    records += (i ? "," : "") + Hex(PipelinedRequest(i, i == kRequests - 1));
    want += "reply to /" + std::to_string(i) + "\n";
  }
  auto [st, out] = RunTool({kPython, Testdata("peer.py"), "raw", std::to_string(srv->port()), records, "5"});
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(ReplyBodies(out), want) << out;
  // Matching bodies alone could hide a stall, so the output must also be free of the time-out
  // mark.
  EXPECT_EQ(out.find("<<timeout"), std::string::npos) << out;
}

// Two requests in one record, the second taken from the read buffer while
// a read for more is pending; a third sent once both are answered must be
// read as it came, not as the bytes that stood first in the buffer.
TEST(RealPeers, ARequestAfterPipelinedOnesIsReadAsSent) {
  RequireTool(kPython);
  TestCert cert = MakeCert("EC");
  auto srv = Serve(cert, ReplyWithPath);
  // The first two requests are joined before the encoding, so they travel as one record; the ';'
  // sets the third apart from them.
  std::string records = Hex(PipelinedRequest(0, false) + PipelinedRequest(1, false)) + ";" +
                        Hex(PipelinedRequest(2, true));
  auto [st, out] = RunTool({kPython, Testdata("peer.py"), "raw", std::to_string(srv->port()), records, "5"});
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(ReplyBodies(out), "reply to /0\nreply to /1\nreply to /2\n") << out;
  EXPECT_EQ(out.find("<<timeout"), std::string::npos) << out;
}

TEST(RealPeers, SilentConnectionsGetTheHeaderTimeout) {
  RequireTool(kPython);
  TestCert cert = MakeCert("EC");
  auto srv = Serve(cert, [](Request&, ResponseWriter& w) { (void)w.Write("ok"); },
                   [](ServerConfig& c) { c.read_header_timeout = Duration::Milliseconds(300); });
  // The limit has to hold whichever protocol was agreed on, and also before the client has sent a
  // single request byte.
  for (const char* alpn : {"h2", "http/1.1", "none"}) {
    SCOPED_TRACE(alpn);
    // The idle time-out (90 s) is far past the client's 10 s.
    auto [st, out] = RunTool({kPython, Testdata("peer.py"), "silent", std::to_string(srv->port()), alpn, "10"});
    EXPECT_EQ(st, 0) << out;
  }
}

TEST(RealPeers, ServerNameSwitchKeepsTheChosenConfigurationAlive) {
  RequireTool(kCurl);
  TestCert cert = MakeCert("EC");
  TestCert client_cert = MakeCert("EC", "client");
  // Only the identity of the client certificate made above is accepted, so the handler can report
  // a verified peer.
  auto peers = std::make_shared<IdentitySet>(std::vector<mtls::Identity>{client_cert.id});
  auto srv = Serve(
      cert,
      [](Request& req, ResponseWriter& w) {
        (void)w.Write(std::string(req.tls().internal ? "internal " : "public ") + req.tls().peer_identity.String());
      },
      [&](ServerConfig& c) {
        // Each connection gets a configuration that nobody else holds.
        c.select_tls = [&cert, peers](std::string_view name) -> std::shared_ptr<const ServerTlsContext> {
          if (name != "kms.test") return nullptr;
          ServerTlsConfig tc;
          tc.certificate = cert.cert;
          tc.required_peers = peers;
          auto ctx = ServerTlsContext::New(tc);
          return ctx.ok() ? *ctx : nullptr;
        };
      });
  TempFiles files;
  std::string cfile = files.Write("client.pem", client_cert.pem);
  std::string kfile = files.WriteKey("client.key", client_cert);
  // curl connects to the loopback address without a DNS lookup but still names kms.test in its
  // handshake, which is what select_tls looks at.
  std::string resolve = "kms.test:" + std::to_string(srv->port()) + ":127.0.0.1";
  std::string url = "https://kms.test:" + std::to_string(srv->port()) + "/";
  for (const char* proto : {"--http2", "--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // The URL is given twice, so one run of curl makes two requests and prints both bodies with
    // nothing between them, hence one + one below.
    auto [st, out] = RunTool({kCurl, "-sS", "-k", proto, "--resolve", resolve, "--cert", cfile, "--key", kfile, url, url});
    EXPECT_EQ(st, 0) << out;
    std::string one = "internal " + client_cert.id.String();
    EXPECT_EQ(out, one + one);
  }
}

TEST(RealPeers, HandlerThreadsAreCappedAndTheRestQueue) {
  RequireTool(kNghttp);
  constexpr size_t kLimit = 2;
  SetHandlerThreadLimit(kLimit);
  // The limit is set by a free function and not per server, so it would outlast this test. The
  // guard resets it to 0 on every way out, and being declared before the server it does so after
  // the server is destroyed.
  struct RestoreLimit {
    ~RestoreLimit() { SetHandlerThreadLimit(0); }
  } restore;
  TestCert cert = MakeCert("EC");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0, done = 0;
  auto srv = Serve(
      cert,
      [&](Request&, ResponseWriter& w) {
        std::unique_lock<std::mutex> l(mu);
        // `most` keeps the highest number of handlers seen at the same time; it is raised under
        // `mu`, so no peak is missed.
        most = std::max(most, ++running);
        cv.notify_all();
        // Waiting gives up `mu`, so other handlers can enter and be counted. The 20 s bound lets
        // them finish even if `release` is not set.
        cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
        running--;
        done++;
        l.unlock();
        (void)w.Write("done");
      },
      [](ServerConfig& c) { c.io_threads = 1; });
  // RunTool blocks until the tool ends, and its eight requests are answered only after `release`
  // is set further down, so it needs a thread of its own.
  auto nghttp = std::async(std::launch::async, [&] {
    return RunTool({kNghttp, "-n", "-m", "8", srv->url("/block")});
  });
  {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return running >= static_cast<int>(kLimit); }));
    // Without a cap all eight would be running within moments; give them
    // the chance to show it.
    cv.wait_for(l, std::chrono::milliseconds(300), [&] { return running > static_cast<int>(kLimit) + 1; });
    // With a limit of 2, three running handlers are still allowed; the reason for the extra one
    // stands at the end of the test.
    EXPECT_LE(running, static_cast<int>(kLimit) + 1);
    release = true;
    cv.notify_all();
  }
  auto [st, out] = nghttp.get();
  EXPECT_EQ(st, 0) << out;
  std::lock_guard<std::mutex> l(mu);
  // The requests over the limit were queued and not dropped: all eight ran in the end.
  EXPECT_EQ(done, 8);
  // At most the limit, plus the one handler the loop may have started
  // before the last thread was taken.
  EXPECT_LE(most, static_cast<int>(kLimit) + 1);
}

TEST(RealPeers, HeaderLimitsAnd431OnBothProtocols) {
  RequireTool(kPython);
  RequireTool(kCurl);
  TestCert cert = MakeCert("EC");
  auto srv = Serve(cert, [](Request& req, ResponseWriter& w) {
    int n = 0;
    // HTTP/2 carries field names in lower case while HTTP/1.1 keeps them as sent, so both
    // spellings are counted. The whole comparison is one bool, adding 0 or 1 per line.
    for (const auto& f : req.header().fields()) n += f.name.rfind("x-h", 0) == 0 || f.name.rfind("X-H", 0) == 0;
    (void)w.Write(std::to_string(n));
  });
  auto [st, out] = RunTool({kPython, Testdata("peer.py"), "headers", std::to_string(srv->port())});
  EXPECT_EQ(st, 0) << out;
  TempFiles files;
  auto header_file = [&](int n) {
    std::string lines;
    for (int i = 0; i < n; i++) lines += "X-H" + std::to_string(i) + ": " + std::string(1024, 'v') + "\n";
    return files.Write("headers" + std::to_string(n), lines);
  };
  // curl sends at most 64 KiB of header lines on HTTP/1.1: a server with a
  // 32 KiB limit shows the 431 there.
  auto small = Serve(cert, [](Request&, ResponseWriter& w) { (void)w.Write("ok"); },
                     [](ServerConfig& c) { c.max_header_bytes = 32 << 10; });
  struct Case {
    int lines;
    const char* status;
  };
  // Each line carries a value of 1024 bytes. Twenty make about 20 KiB and pass the 32 KiB limit;
  // forty make about 40 KiB, over the limit but still within what curl will send.
  for (const Case& c : {Case{20, "200"}, Case{40, "431"}}) {
    SCOPED_TRACE(c.lines);
    // The header lines come from the file and the body is thrown away, so the output is the bare
    // status code.
    auto [cst, cout] = RunTool({kCurl, "-sS", "-k", "--http1.1", "-H", "@" + header_file(c.lines), "-w",
                                "%{http_code}", "-o", "/dev/null", small->url("/h")});
    EXPECT_EQ(cst, 0) << cout;
    EXPECT_EQ(cout, c.status);
  }
}

// A free loopback port for a tool that cannot be given port 0.
using test_support::FreePort;

Result<std::string> Get(Client& c, const std::string& url, int* proto = nullptr) {
  ClientRequest req;
  req.url = url;
  QUARN_ASSIGN_OR_RETURN(auto resp, c.Do(Context::Background(), std::move(req)));
  // The checks come before the body is read, so a wrong status or a reply that claims TLS on a
  // plain URL is returned as an error and not as content.
  if (resp->status() != 200) return Errorf("status %d", resp->status());
  if (proto) *proto = resp->proto_major();
  if (!resp->tls().version.empty()) return Error::New("a plain connection reports TLS " + resp->tls().version);
  return resp->ReadAll();
}

TEST(RealPeers, PlainHttpUrlsDirectAndThroughAForwardProxy) {
  RequireTool(kPython);
  RequireTool(kNginx);
  Child py({kPython, Testdata("peer.py"), "serve-plain"});
  std::string port = py.ReadLine(Duration::Seconds(20));
  ASSERT_FALSE(port.empty()) << "python did not start: " << py.output();
  const std::string backend = "http://127.0.0.1:" + port;

  // nginx serves a keep-alive reply itself and passes everything else on
  // to the Python server, which makes it a forward proxy for requests in
  // absolute form.
  TempFiles files;
  std::unique_ptr<Child> nginx;
  uint16_t nginx_port = 0;
  // Another process can take the port between FreePort and nginx binding it, so a failed start is
  // tried again with a new port, at most three times.
  for (int attempt = 0; attempt < 3 && !nginx; attempt++) {
    nginx_port = FreePort();
    // Write serves here to get a path inside the temporary directory; the empty file is then
    // replaced by a directory of the same name.
    std::string dir = files.Write("nginx-" + std::to_string(attempt), "");
    std::filesystem::remove(dir);
    std::filesystem::create_directories(dir + "/logs");
    // With daemon and master process off, nginx stays one foreground process, so the pid that
    // Child holds is the server itself. `dir` fills the first seven places, followed by the port
    // and the backend.
    std::string conf = Format(
        "daemon off; master_process off; worker_processes 1; pid %s/nginx.pid; error_log %s/logs/error.log;\n"
        "events { worker_connections 64; }\n"
        "http { access_log off; client_body_temp_path %s/body; proxy_temp_path %s/proxy;\n"
        "  fastcgi_temp_path %s/fcgi; uwsgi_temp_path %s/uwsgi; scgi_temp_path %s/scgi;\n"
        "  server { listen 127.0.0.1:%d;\n"
        "    location = /ka { default_type text/plain; return 200 \"kept alive\"; }\n"
        "    location / { proxy_pass %s; } } }\n",
        dir, dir, dir, dir, dir, dir, dir, nginx_port, backend);
    std::string conf_file = files.Write("nginx-" + std::to_string(attempt) + ".conf", conf);
    auto c = std::make_unique<Child>(std::vector<std::string>{kNginx, "-p", dir, "-c", conf_file});
    bool up = PollUntil(
        [&] {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(nginx_port);
          bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
          // An nginx that has already exited ends the polling too, so a failed start does not use
          // up the full 10 s.
          return ok || c->Wait(Duration()) != Child::kStillRunning;
        },
        Duration::Seconds(10));
    // A successful connect could have reached some other program on that port, so nginx must also
    // be running still. Otherwise `c` is destroyed here and the next attempt begins.
    if (up && c->Wait(Duration()) == Child::kStillRunning) nginx = std::move(c);
  }
  ASSERT_TRUE(nginx) << "nginx did not start";

  auto client = Client::New(ClientConfig{});
  ASSERT_TRUE(client.ok());
  // Direct: a close-delimited HTTP/1.0 reply, then keep-alive replies.
  auto body = Get(**client, backend + "/v10");
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->size(), 360000u);
  const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port);
  for (int i = 0; i < 3; i++) {
    int proto = 0;
    auto ka = Get(**client, nginx_url + "/ka", &proto);
    ASSERT_TRUE(ka.ok()) << ka.error().message();
    EXPECT_EQ(*ka, "kept alive");
    EXPECT_EQ(proto, 1);
  }

  // Through the proxy: the request names the backend in absolute form.
  ClientConfig cc;
  auto proxy = ParseUrl(nginx_url);
  ASSERT_TRUE(proxy.ok());
  // The function ignores the target and names nginx for every request. It holds its own copy of
  // the URL, so it does not depend on `proxy` staying alive.
  cc.proxy = [p = *proxy](const Url&) -> Result<std::optional<Url>> { return std::optional<Url>(p); };
  auto proxied = Client::New(cc);
  ASSERT_TRUE(proxied.ok());
  for (const char* path : {"/v10", "/close"}) {
    auto via = Get(**proxied, backend + path);
    ASSERT_TRUE(via.ok()) << via.error().message();
    // The same size as on the direct path: going through the proxy must not cut off a body that
    // ends with its connection.
    EXPECT_EQ(via->size(), 360000u);
  }
  // nginx does not stop when its input closes, so without this the destructor would wait out its 5
  // s and then kill it.
  nginx->Terminate();
}

}  // namespace
}  // namespace quarn::http
