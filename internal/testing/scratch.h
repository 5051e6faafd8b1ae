// What tests that run real processes need around them: a scratch
// directory that goes away with the test, a free loopback port, a listener
// that never answers, and whole files read and written.
#ifndef QUARN_INTERNAL_TESTING_SCRATCH_H_
#define QUARN_INTERNAL_TESTING_SCRATCH_H_

#include <cstdint>
#include <string>

namespace quarn::test_support {

// A loopback port that was free a moment ago, for a server that is then
// started on it; taken from below the kernel's ephemeral range, so that no
// outgoing connection takes it in the meantime.
int FreePort();

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP socket (close-on-exec) listening on 127.0.0.1 at a port the kernel
// picked, for a test's own peer to accept on; -1 when one could not be made.
int ListenLoopback(int backlog, uint16_t* port);

// A loopback port that takes connections and never answers: they complete
// in the kernel's backlog and hear nothing, like a peer that hangs.
class SilentListener {
 public:
  SilentListener();  // port() is 0 when no listener could be made
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // Takes the first connection that arrives within `seconds`; true when one
  // did. It stays open, unanswered, while the listener lives.
  bool WaitForClient(int seconds);
  int port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's contents with `text`.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace quarn::test_support

#endif  // QUARN_INTERNAL_TESTING_SCRATCH_H_
