// FaultFile wraps a File for crash and fault tests: it fails the N-th
// write, sync or truncate with EIO, and records what a power loss would
// leave on disk (the contents as of the last successful sync), optionally
// with the last unsynced write torn after a chosen number of bytes.
//
// The plan is shared between the test and the file the store opens, so a
// test keeps its handle while the store owns the file.
#ifndef QUARN_INTERNAL_SYS_FAULT_FILE_H_
#define QUARN_INTERNAL_SYS_FAULT_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/sys/file.h"

namespace quarn::sys {

class FaultPlan {
 public:
  // Fail the n-th call (1-based, counted from the plan's creation) of the
  // kind; 0 never fails.
  void FailWrite(int n) { MutexLock l(&mu_); fail_write_ = n; }
  void FailSync(int n) { MutexLock l(&mu_); fail_sync_ = n; }
  void FailTruncate(int n) { MutexLock l(&mu_); fail_truncate_ = n; }
  // Fail every call of the kind from the n-th on.
  void FailWritesFrom(int n) { MutexLock l(&mu_); fail_writes_from_ = n; }

  int writes() { MutexLock l(&mu_); return writes_; }
  int syncs() { MutexLock l(&mu_); return syncs_; }
  int truncates() { MutexLock l(&mu_); return truncates_; }

  // What the disk would hold after a power loss now: everything up to the
  // last successful sync. With tear >= 0, the last unsynced write is added
  // up to `tear` bytes (a torn write).
  std::vector<uint8_t> CrashImage(int64_t tear = -1);
  // Writes CrashImage(tear) to `path`.
  Error WriteCrashImage(const std::string& path, int64_t tear = -1);

 private:
  friend class FaultFile;
  struct Op {
    bool truncate = false;
    int64_t offset = 0;  // the new length for a truncate
    std::vector<uint8_t> data;
  };
  static void Apply(std::vector<uint8_t>& image, const Op& op, size_t limit);

  Mutex mu_;
  int fail_write_ GUARDED_BY(mu_) = 0;
  int fail_sync_ GUARDED_BY(mu_) = 0;
  int fail_truncate_ GUARDED_BY(mu_) = 0;
  int fail_writes_from_ GUARDED_BY(mu_) = 0;
  int writes_ GUARDED_BY(mu_) = 0;
  int syncs_ GUARDED_BY(mu_) = 0;
  int truncates_ GUARDED_BY(mu_) = 0;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::vector<uint8_t> durable_ GUARDED_BY(mu_);
  std::vector<Op> pending_ GUARDED_BY(mu_);
};

class FaultFile final : public File {
 public:
  // Wraps `inner`; the first wrap of a plan takes the file's present
  // contents as durable.
  FaultFile(std::unique_ptr<File> inner, std::shared_ptr<FaultPlan> plan);

  const std::string& Name() const override { return inner_->Name(); }
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    return inner_->ReadAt(buf, offset);
  }
  Error WriteAt(std::span<const uint8_t> data, int64_t offset) override;
  Error Sync() override;
  // Counts as one write and one sync.
  Error WriteAtDurable(std::span<const uint8_t> data, int64_t offset) override;
  Error Truncate(int64_t size) override;
  Result<int64_t> Size() override { return inner_->Size(); }
  Result<FileID> ID() override { return inner_->ID(); }
  Error TryLock(bool exclusive) override { return inner_->TryLock(exclusive); }
  Error Unlock() override { return inner_->Unlock(); }
  Result<const uint8_t*> Map(size_t size) override { return inner_->Map(size); }
  Error Unmap(const uint8_t* addr, size_t size) override { return inner_->Unmap(addr, size); }
  Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<File> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace quarn::sys

#endif  // QUARN_INTERNAL_SYS_FAULT_FILE_H_
