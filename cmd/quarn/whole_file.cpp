/*
 * Reads through a stack buffer until read returns 0, so the file's size need not be known
 * beforehand.
 */
#include "cmd/quarn/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/openssl.h"

namespace quarn::cli {

Result<std::string> ReadWholeFile(const std::string& path, std::string_view shown_path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", shown_path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; nothing is lost by retrying.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno.
      const int saved = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      OPENSSL_cleanse(out.data(), out.size());
      return Error::FromErrno("read", shown_path, saved);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  // The caller now owns the content, and wiping it.
  return out;
}

}  // namespace quarn::cli
