#include "internal/testing/scratch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace quarn::test_support {

namespace fs = std::filesystem;

namespace {

// Gives the owner every right on `dir` and below, so that a test that took
// some away still leaves a tree that can be removed.
void MakeRemovable(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) MakeRemovable(it->path());
  }
}

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Whether a listener could bind 127.0.0.1:`port` now.
bool BindsOnLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = LoopbackAddress(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  // A port of the kernel's ephemeral range may become the source port of
  // any test's outgoing connection between this check and the server's
  // bind; ports below that range are never handed out on their own. Each
  // process walks them from its own random start.
  static std::atomic<uint32_t> next{static_cast<uint32_t>(std::random_device{}())};
  uint32_t low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); !(range >> low)) low = 32768;
  if (low > 65535) low = 32768;
  const uint32_t first = low / 2;
  const uint32_t span = low - first;
  for (int attempt = 0; span > 0 && attempt < 1000; ++attempt) {
    const auto port = static_cast<uint16_t>(first + next.fetch_add(7919) % span);
    if (BindsOnLoopback(port)) return port;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

int ListenLoopback(int backlog, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

SilentListener::SilentListener() {
  uint16_t port = 0;
  fd_ = ListenLoopback(16, &port);
  if (fd_ >= 0) port_ = port;
}

SilentListener::~SilentListener() {
  if (conn_ >= 0) ::close(conn_);
  if (fd_ >= 0) ::close(fd_);
}

bool SilentListener::WaitForClient(int seconds) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, seconds * 1000) != 1) return false;
  conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

TempDir::TempDir() {
  std::string t = (fs::temp_directory_path() / "quarn-test-XXXXXX").string();
  if (::mkdtemp(t.data()) != nullptr) path_ = t;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  MakeRemovable(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace quarn::test_support
