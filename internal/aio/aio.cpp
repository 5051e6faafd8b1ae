#include "internal/aio/aio.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "internal/base/mutex.h"

namespace quarn::aio {

namespace {

Mutex& WriteLock() {
  static Mutex* mu = new Mutex();
  return *mu;
}

Error WriteAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

Error SyncDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = Error::FromErrno("fsync", dir, errno);
  ::close(fd);
  return err;
}

}  // namespace

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                   mode);
}

Error WriteFile(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  MutexLock lock(&WriteLock());
  const std::string tmp = path + ".tmp";
  // A temporary file left by a crash must not block the next write.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("remove", tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error::FromErrno("open", tmp, errno);

  Error err = WriteAll(fd, data.data(), data.size(), tmp);
  if (!err && ::fsync(fd) != 0) err = Error::FromErrno("sync", tmp, errno);
  int close_rc = ::close(fd);
  if (!err && close_rc != 0) err = Error::FromErrno("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::FromErrno("rename", tmp + " " + path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // After the rename the new file stays even when the directory sync fails.
  return SyncDir(path);
}

}  // namespace quarn::aio
