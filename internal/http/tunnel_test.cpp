#include "internal/http/tunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/base/base64.h"

namespace quarn::http {
namespace {

// A scripted proxy on the far end of a socket pair: it reads what the
// client sends in each step (SIZE_MAX: a request head) and answers with the
// step's bytes; the stream ends after the last step.
class ScriptedProxy {
 public:
  struct Step {
    size_t expect;      // bytes to read first (0: none)
    std::string reply;  // then sent
  };
  explicit ScriptedProxy(std::vector<Step> steps) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_ = std::make_unique<TCPConn>(sv[0]);
    fd_ = sv[1];
    thread_ = std::thread([this, steps = std::move(steps)] {
      for (const Step& s : steps) {
        std::string got;
        while (s.expect == SIZE_MAX ? got.find("\r\n\r\n") == std::string::npos : got.size() < s.expect) {
          char buf[512];
          size_t want = s.expect == SIZE_MAX ? 1 : std::min(sizeof buf, s.expect - got.size());
          ssize_t n = ::read(fd_, buf, want);
          if (n <= 0) return;
          got.append(buf, static_cast<size_t>(n));
        }
        seen_ += got;
        if (!s.reply.empty() && ::write(fd_, s.reply.data(), s.reply.size()) < 0) return;
      }
      ::shutdown(fd_, SHUT_WR);  // the script's end ends the stream
    });
  }
  ~ScriptedProxy() {
    client_->Close();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  Conn* conn() { return client_.get(); }
  // What the client sent; read after the exchange.
  std::string seen() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([] {});
    return seen_;
  }

 private:
  std::unique_ptr<Conn> client_;
  int fd_ = -1;
  std::thread thread_;
  std::string seen_;
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(ConnectTunnel, RequestAndReplies) {
  {
    ScriptedProxy p({{SIZE_MAX, "HTTP/1.1 200 Connection established\r\n\r\n"}});
    ProxyAuth auth{true, "u", "pw"};
    EXPECT_FALSE(ConnectTunnel(p.conn(), auth, "kms.test:443"));
    EXPECT_EQ(p.seen(), "CONNECT kms.test:443 HTTP/1.1\r\nHost: kms.test:443\r\nUser-Agent: quarn\r\n"
                        "Proxy-Authorization: Basic " + base64::EncodeStd("u:pw") + "\r\n\r\n");
  }
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "CONNECT to kms.test:443 failed: 407 Proxy Authentication Required"},
      // The status text is the proxy's own.
      {"HTTP/1.1 403 Go Away\r\nContent-Length: 0\r\n\r\n", "CONNECT to kms.test:443 failed: 403 Go Away"},
      {"HTTP/1.1 200 OK\r\n\r\nearly", "proxy sent data before the tunnel was used"},
      {"HTTP/1.1 20x OK\r\n\r\n", "malformed HTTP status code \"20x OK\""},
      {"HTTP/1.1 200 OK\r\n", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // The proxy waits for more after its reply, except where the reply
    // itself is cut short by the end of the stream.
    std::vector<ScriptedProxy::Step> script = {{SIZE_MAX, c.reply}};
    if (c.want != "unexpected EOF") script.push_back({1, ""});
    ScriptedProxy p(script);
    EXPECT_EQ(ConnectTunnel(p.conn(), ProxyAuth{}, "kms.test:443").message(), c.want) << c.reply;
  }
}

TEST(SocksTunnel, ExchangesAndErrors) {
  const std::string ok_reply = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
  {
    // User and password, then a name sent unresolved.
    ScriptedProxy p({{4, Bytes({5, 2})}, {1 + 1 + 1 + 1 + 2, Bytes({1, 0})}, {5 + 8 + 2, ok_reply}});
    EXPECT_FALSE(SocksTunnel(p.conn(), ProxyAuth{true, "u", "pw"}, "kms.test:8080"));
    EXPECT_EQ(p.seen(), Bytes({5, 2, 0, 2}) + Bytes({1, 1}) + "u" + Bytes({2}) + "pw" +
                            Bytes({5, 1, 0, 3, 8}) + "kms.test" + Bytes({0x1f, 0x90}));
  }
  {
    // No user: one method; an IPv4-mapped IPv6 address goes as IPv4.
    ScriptedProxy p({{3, Bytes({5, 0})}, {10, ok_reply}});
    EXPECT_FALSE(SocksTunnel(p.conn(), ProxyAuth{}, "[::ffff:10.0.0.2]:443"));
    EXPECT_EQ(p.seen(), Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 0, 0, 2, 1, 0xbb}));
  }
  struct Case {
    std::vector<ScriptedProxy::Step> script;
    ProxyAuth auth;
    std::string target;
    std::string want;
  } cases[] = {
      {{}, {}, "kms.test:99999", "invalid port \"99999\""},
      {{}, {}, "kms.test", "address kms.test: missing port in address"},
      {{{3, Bytes({4, 0})}}, {}, "a:1", "unsupported SOCKS version 4"},
      {{{3, Bytes({5, 2})}}, {}, "a:1", "proxy chose an authentication method that was not offered"},
      {{{3, Bytes({5, 1})}}, {}, "a:1", "proxy chose an authentication method that was not offered: 1"},
      {{{3, Bytes({5, 0xff})}}, {}, "a:1", "no acceptable authentication methods"},
      {{{4, Bytes({5, 2})}}, {true, "", "pw"}, "a:1", "invalid SOCKS5 username or password"},
      {{{4, Bytes({5, 2})}, {6, Bytes({1, 1})}}, {true, "u", "pw"}, "a:1", "SOCKS5 authentication failed"},
      {{{3, Bytes({5, 0})}, {8, Bytes({5, 5, 0, 1})}}, {}, "a:1", "CONNECT to a:1 failed: connection refused"},
      {{{3, Bytes({5, 0})}, {8, Bytes({5, 0, 0, 9})}}, {}, "a:1", "unsupported SOCKS5 address type 9"},
      {{}, {}, std::string(300, 'h') + ":1", "host name \"" + std::string(300, 'h') + "\" is too long"},
      {{{3, Bytes({5})}}, {}, "a:1", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto script = c.script;
    if (c.want == "host name \"" + std::string(300, 'h') + "\" is too long") script = {{3, Bytes({5, 0})}, {1, ""}};
    if (c.want == "invalid SOCKS5 username or password") script.push_back({1, ""});
    ScriptedProxy p(script);
    EXPECT_EQ(SocksTunnel(p.conn(), c.auth, c.target).message(), c.want) << c.target;
  }
  EXPECT_EQ(SocksReplyText(6), "TTL expired");
  EXPECT_EQ(SocksReplyText(0), "unknown reply code 0");
}

}  // namespace
}  // namespace quarn::http
