/*
 * Implements File over a POSIX descriptor, with OpenFile as the way to get one. Calls interrupted
 * by a signal are repeated, and partial reads and writes are continued, so callers see either a
 * full transfer, a short read at end of file, or an error. LockFile builds a timed wait on the
 * non-blocking TryLock, and SyncParentDir makes a newly created name durable.
 */
#include "internal/sys/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace quarn::sys {

const Error kErrWouldBlock = Error::New("resource temporarily unavailable");
const Error kErrTimeout = Error::New("timeout");

namespace {

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& Name() const override { return name_; }

  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("pread", name_, errno);
      }
      // Zero means end of file: the caller gets a short count, not an error.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Error WriteAt(std::span<const uint8_t> data, int64_t offset) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, offset + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("pwrite", name_, errno);
      }
      // Without this, a write that makes no progress would loop forever.
      if (n == 0) return Error::FromErrno("pwrite", name_, EIO);
      done += static_cast<size_t>(n);
    }
    return Error();
  }

  Error WriteAtDurable(std::span<const uint8_t> data, int64_t offset) override {
    // RWF_DSYNC makes each written piece durable on return, saving a separate sync. If 1000 of
    // 4096 bytes are written, the next round sends the remaining 3096 at offset + 1000.
    if (dsync_supported_) {
      size_t done = 0;
      while (done < data.size()) {
        struct iovec iov = {const_cast<uint8_t*>(data.data()) + done, data.size() - done};
        ssize_t n = ::pwritev2(fd_, &iov, 1, offset + static_cast<int64_t>(done), RWF_DSYNC);
        if (n < 0) {
          if (errno == EINTR) continue;
          // Only a refusal of the first piece counts as lack of support; the flag then stays off
          // for this object, and later calls go straight to the fallback.
          if ((errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) && done == 0) {
            dsync_supported_ = false;
            break;
          }
          return Error::FromErrno("pwritev2", name_, errno);
        }
        if (n == 0) return Error::FromErrno("pwritev2", name_, EIO);
        done += static_cast<size_t>(n);
      }
      // The flag tells a finished loop from one left through the fallback break.
      if (dsync_supported_) return Error();
    }
    if (Error err = WriteAt(data, offset)) return err;
    return Sync();
  }

  Error Sync() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return Error::FromErrno("fdatasync", name_, errno);
    }
    return Error();
  }

  Error Truncate(int64_t size) override {
    while (::ftruncate(fd_, size) != 0) {
      if (errno != EINTR) return Error::FromErrno("ftruncate", name_, errno);
    }
    return Error();
  }

  Result<int64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Error::FromErrno("fstat", name_, errno);
    return static_cast<int64_t>(st.st_size);
  }

  Result<FileID> ID() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Error::FromErrno("fstat", name_, errno);
    return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  Error TryLock(bool exclusive) override {
    // flock belongs to the open file description, so two separate opens of one path conflict even
    // within a single process.
    while (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return kErrWouldBlock;
      return Error::FromErrno("flock", name_, errno);
    }
    return Error();
  }

  Error Unlock() override {
    while (::flock(fd_, LOCK_UN) != 0) {
      if (errno != EINTR) return Error::FromErrno("flock", name_, errno);
    }
    return Error();
  }

  Result<const uint8_t*> Map(size_t size) override {
    // A shared mapping shows later writes to the file. Touching pages wholly beyond the end of the
    // file raises SIGBUS, so size alone does not make the range readable.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return Error::FromErrno("mmap", name_, errno);
    // Tree pages are visited in no particular order; read-ahead only wastes
    // cache.
    ::madvise(p, size, MADV_RANDOM);
    return static_cast<const uint8_t*>(p);
  }

  Error Unmap(const uint8_t* addr, size_t size) override {
    if (::munmap(const_cast<uint8_t*>(addr), size) != 0) return Error::FromErrno("munmap", name_, errno);
    return Error();
  }

  Error Close() override {
    if (fd_ < 0) return Error::FromErrno("close", name_, EBADF);
    int fd = fd_;
    // Cleared before closing, so the destructor does not close a number that may have been reused,
    // and a second Close reports EBADF.
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error, so
    // it must not be retried.
    if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno("close", name_, errno);
    return Error();
  }

 private:
  int fd_;
  std::string name_;
  bool dsync_supported_ = true;
};

}  // namespace

Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, uint32_t mode) {
  int oflags = O_CLOEXEC | ((flags & kReadWrite) ? O_RDWR : O_RDONLY);
  int fd;
  do {
    fd = ::open(path.c_str(), oflags);
  } while (fd < 0 && errno == EINTR);
  // kCreate has an effect only together with kReadWrite. O_EXCL below reveals whether this call
  // made the file, since only the creator syncs the directory.
  if (fd < 0 && errno == ENOENT && (flags & kReadWrite) && (flags & kCreate)) {
    do {
      fd = ::open(path.c_str(), oflags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) {
      // Lost a race with another creator: open what it made.
      do {
        fd = ::open(path.c_str(), oflags);
      } while (fd < 0 && errno == EINTR);
    } else if (fd >= 0) {
      // On failure the new file stays on disk, although the caller gets an error.
      if (Error err = SyncParentDir(path)) {
        ::close(fd);
        return err;
      }
    }
  }
  if (fd < 0) return Error::FromErrno("open", path, errno);
  return std::unique_ptr<File>(new PosixFile(fd, path));
}

Error LockFile(File& file, bool exclusive, Duration timeout) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  constexpr auto kRetry = std::chrono::milliseconds(50);
  for (;;) {
    Error err = file.TryLock(exclusive);
    if (!err) return Error();
    if (!Is(err, kErrWouldBlock)) return err;
    // Gives up when another sleep would pass the deadline. With 120 ms, tries fall near 0, 50 and
    // 100 ms, and the third ends the wait because 100 > 70. A timeout below 50 ms allows one try;
    // zero waits without limit.
    if (timeout.nanos() != 0 && Clock::now() - start > timeout.chrono() - kRetry) return kErrTimeout;
    std::this_thread::sleep_for(kRetry);
  }
}

Error SyncParentDir(const std::string& path) {
  // "db" gives ".", "/db" gives "/", and "/a/b/db" gives "/a/b".
  std::string dir = ".";
  if (auto slash = path.find_last_of('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open", dir, errno);
  Error result;
  // A file's name lives in its directory, so syncing the file alone may not preserve a new entry
  // after a power loss.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      result = Error::FromErrno("fsync", dir, errno);
      break;
    }
  }
  ::close(fd);
  return result;
}

int OSPageSize() {
  static const int size = static_cast<int>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace quarn::sys
