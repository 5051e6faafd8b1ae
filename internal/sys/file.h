// File is the platform file service that the B+tree store stands on: a
// positioned read/write file with sync, length changes, an advisory
// whole-file lock and a read-only shared memory mapping.
//
// It is an interface so that tests can put a fault-injecting or
// crash-recording file (fault_file.h) under the store. OpenFile gives the
// POSIX implementation: descriptors are opened O_CLOEXEC, reads and writes
// loop over short transfers and EINTR, Sync is fdatasync, the lock is
// flock(2) (held per open file description, so a second open of the same
// file conflicts even within one process, and closing another descriptor of
// the file does not drop it). Error texts name the failed POSIX call.
#ifndef QUARN_INTERNAL_SYS_FILE_H_
#define QUARN_INTERNAL_SYS_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/time.h"

namespace quarn::sys {

// Returned by TryLock when another holder has a conflicting lock.
extern const Error kErrWouldBlock;
// Returned by LockFile when its time-out passes: "timeout".
extern const Error kErrTimeout;

// Identifies a file on disk (device and inode), to tell whether two handles
// name the same file.
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const FileID&, const FileID&) = default;
};

class File {
 public:
  virtual ~File() = default;

  // The name the file was opened with.
  virtual const std::string& Name() const = 0;
  // Reads up to buf.size() bytes at `offset`; fewer only at the end of the
  // file. Returns the number of bytes read.
  virtual Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
  // Writes all of `data` at `offset`.
  virtual Error WriteAt(std::span<const uint8_t> data, int64_t offset) = 0;
  // Makes the written data durable (fdatasync).
  virtual Error Sync() = 0;
  // Writes all of `data` at `offset` and returns once it is durable, as
  // WriteAt then Sync would (one pwritev2 with RWF_DSYNC where the kernel
  // offers it, which saves a flush of everything else).
  virtual Error WriteAtDurable(std::span<const uint8_t> data, int64_t offset) {
    if (Error err = WriteAt(data, offset)) return err;
    return Sync();
  }
  // Sets the file's length.
  virtual Error Truncate(int64_t size) = 0;
  virtual Result<int64_t> Size() = 0;
  virtual Result<FileID> ID() = 0;
  // Takes the advisory lock without waiting; kErrWouldBlock when held.
  virtual Error TryLock(bool exclusive) = 0;
  virtual Error Unlock() = 0;
  // Maps `size` bytes from offset 0 read-only and shared, so that writes
  // through WriteAt show in the mapping.
  virtual Result<const uint8_t*> Map(size_t size) = 0;
  virtual Error Unmap(const uint8_t* addr, size_t size) = 0;
  // Closes the descriptor (which also drops the lock). Further calls fail.
  virtual Error Close() = 0;
};

// Open flags, independent of the platform's.
enum OpenFlags : int {
  kReadOnly = 0,
  kReadWrite = 1,
  kCreate = 2,  // with kReadWrite: create when missing, then sync the directory
};

// Opens `path` with the POSIX implementation.
Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, uint32_t mode);

// Takes the file's lock, retrying every 50 ms; with a non-zero `timeout`
// gives up with kErrTimeout once less than 50 ms of it remain. Other lock
// errors are returned at once.
Error LockFile(File& file, bool exclusive, Duration timeout);

// fsyncs the directory that holds `path`, so a newly created entry lasts.
Error SyncParentDir(const std::string& path);

// The operating system's memory page size, read once.
int OSPageSize();

}  // namespace quarn::sys

#endif  // QUARN_INTERNAL_SYS_FILE_H_
