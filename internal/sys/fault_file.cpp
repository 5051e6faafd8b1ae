/*
 * Keeps an in-memory model of the durable contents beside the real file. Writes and truncates are
 * counted, possibly failed, queued in pending_ and then passed on; a successful Sync replays the
 * queue onto durable_. CrashImage works from these two alone and does not read the wrapped file.
 */
#include "internal/sys/fault_file.h"

#include <cerrno>
#include <cstring>

namespace quarn::sys {

// The limit caps only write data: 8 bytes at offset 100 with limit 3 grow a 100-byte image to 103.
void FaultPlan::Apply(std::vector<uint8_t>& image, const Op& op, size_t limit) {
  if (op.truncate) {
    image.resize(static_cast<size_t>(op.offset));
    return;
  }
  size_t n = std::min(limit, op.data.size());
  size_t end = static_cast<size_t>(op.offset) + n;
  if (image.size() < end) image.resize(end);
  if (n > 0) std::memcpy(image.data() + op.offset, op.data.data(), n);
}

std::vector<uint8_t> FaultPlan::CrashImage(int64_t tear) {
  MutexLock l(&mu_);
  std::vector<uint8_t> image = durable_;
  if (tear >= 0) {
    // Searches backwards past truncates for the newest write; earlier pending operations stay out
    // of the image.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if (!it->truncate) {
        Apply(image, *it, static_cast<size_t>(tear));
        break;
      }
    }
  }
  return image;
}

Error FaultPlan::WriteCrashImage(const std::string& path, int64_t tear) {
  std::vector<uint8_t> image = CrashImage(tear);
  auto file = OpenFile(path, kReadWrite | kCreate, 0600);
  if (!file.ok()) return file.error();
  if (Error err = (*file)->Truncate(0)) return err;
  if (Error err = (*file)->WriteAt(image, 0)) return err;
  return (*file)->Close();
}

FaultFile::FaultFile(std::unique_ptr<File> inner, std::shared_ptr<FaultPlan> plan)
    : inner_(std::move(inner)), plan_(std::move(plan)) {
  MutexLock l(&plan_->mu_);
  if (plan_->loaded_) return;
  plan_->loaded_ = true;
  auto size = inner_->Size();
  if (!size.ok()) return;
  plan_->durable_.resize(static_cast<size_t>(*size));
  auto n = inner_->ReadAt(plan_->durable_, 0);
  if (n.ok()) plan_->durable_.resize(*n);
}

Error FaultFile::WriteAt(std::span<const uint8_t> data, int64_t offset) {
  {
    MutexLock l(&plan_->mu_);
    int n = ++plan_->writes_;
    // A failed write is counted but returns before it is queued or reaches the file.
    if (n == plan_->fail_write_ || (plan_->fail_writes_from_ > 0 && n >= plan_->fail_writes_from_)) {
      return Error::FromErrno("pwrite", inner_->Name(), EIO);
    }
    plan_->pending_.push_back(FaultPlan::Op{false, offset, std::vector<uint8_t>(data.begin(), data.end())});
  }
  return inner_->WriteAt(data, offset);
}

Error FaultFile::Sync() {
  MutexLock l(&plan_->mu_);
  if (++plan_->syncs_ == plan_->fail_sync_) return Error::FromErrno("fdatasync", inner_->Name(), EIO);
  if (Error err = inner_->Sync()) return err;
  // Replayed in call order, and only after the real sync succeeded; a failed sync leaves the queue
  // for the next one.
  for (const auto& op : plan_->pending_) FaultPlan::Apply(plan_->durable_, op, op.data.size());
  plan_->pending_.clear();
  return Error();
}

Error FaultFile::WriteAtDurable(std::span<const uint8_t> data, int64_t offset) {
  // A failed write returns here, so the sync counter does not move.
  if (Error err = WriteAt(data, offset)) return err;
  return Sync();
}

Error FaultFile::Truncate(int64_t size) {
  {
    MutexLock l(&plan_->mu_);
    if (++plan_->truncates_ == plan_->fail_truncate_) return Error::FromErrno("ftruncate", inner_->Name(), EIO);
    plan_->pending_.push_back(FaultPlan::Op{true, size, {}});
  }
  return inner_->Truncate(size);
}

}  // namespace quarn::sys
