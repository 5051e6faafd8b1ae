#include "internal/log/ring.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace quarn::log {

namespace {

// A one-byte lock for a slot: contended only when the ring wraps completely
// while an appender is still copying into the slot.
class CAPABILITY("mutex") SpinLock {
 public:
  void Lock() ACQUIRE() {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      while (flag_.test(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void Unlock() RELEASE() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class SCOPED_CAPABILITY SpinLockHolder {
 public:
  explicit SpinLockHolder(SpinLock* l) ACQUIRE(l) : l_(l) { l_->Lock(); }
  ~SpinLockHolder() RELEASE() { l_->Unlock(); }
  SpinLockHolder(const SpinLockHolder&) = delete;
  SpinLockHolder& operator=(const SpinLockHolder&) = delete;

 private:
  SpinLock* const l_;
};

}  // namespace

struct RecordRing::Slot {
  SpinLock lock;
  uint64_t ticket GUARDED_BY(lock) = 0;  // of the record held, plus one; 0: empty
  Record record GUARDED_BY(lock);
};

RecordRing::RecordRing() = default;
RecordRing::~RecordRing() = default;

void RecordRing::Reset(std::vector<Record> records, size_t n) {
  size_t size = std::min<size_t>(std::max(n, records.size()), std::numeric_limits<uint32_t>::max());
  std::unique_ptr<Slot[]> slots = size > 0 ? std::make_unique<Slot[]>(size) : nullptr;
  size_t given = std::min(records.size(), size);
  for (size_t i = 0; i < given; ++i) {
    SpinLockHolder l(&slots[i].lock);
    slots[i].record = std::move(records[i]);
    slots[i].ticket = i + 1;
  }
  WriterLock lock(&mu_);
  slots_ = std::move(slots);
  size_ = static_cast<uint32_t>(size);
  next_.store(given, std::memory_order_relaxed);
}

void RecordRing::Append(const Record& record) {
  ReaderLock lock(&mu_);
  if (size_ == 0) return;
  uint64_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
  Slot& slot = slots_[ticket % size_];
  SpinLockHolder l(&slot.lock);
  // A slower appender from the previous round must not overwrite a newer record.
  if (slot.ticket > ticket) return;
  slot.record = record;
  slot.ticket = ticket + 1;
}

std::vector<Record> RecordRing::Snapshot() const {
  WriterLock lock(&mu_);
  std::vector<Record> out;
  if (size_ == 0) return out;
  uint64_t next = next_.load(std::memory_order_relaxed);
  // Read under the exclusive lock; the lambda below runs while it is held.
  Slot* const slots = slots_.get();
  auto copy = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
      SpinLockHolder l(&slots[i].lock);
      out.push_back(slots[i].record);
    }
  };
  if (next >= size_) {
    uint32_t start = static_cast<uint32_t>(next % size_);
    out.reserve(size_);
    copy(start, size_);
    copy(0, start);
  } else {
    out.reserve(next);
    copy(0, static_cast<uint32_t>(next));
  }
  return out;
}

}  // namespace quarn::log
