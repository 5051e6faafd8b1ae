// RecordRing keeps the most recent log records for the log-stream route to
// replay. Appends run in parallel: each takes a ticket (its place in the
// order of arrival) with one atomic step under the shared side of the
// ring's lock and copies its record into the ticket's slot. A slot lock and
// the slot's ticket settle the rare meeting of two appenders in one slot
// after a full wrap: the later ticket wins, so the ring stays in order of
// arrival. Reading or replacing the ring takes the lock exclusively, so it
// never sees a half-written slot.
#ifndef QUARN_INTERNAL_LOG_RING_H_
#define QUARN_INTERNAL_LOG_RING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/log/record.h"

namespace quarn::log {

class RecordRing {
 public:
  RecordRing();
  ~RecordRing();
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;

  // Installs a new ring of max(n, records.size()) slots holding `records`
  // first, the first of them the oldest. Size 0 switches the ring off.
  void Reset(std::vector<Record> records, size_t n);

  // Copies the record into the next slot, replacing the oldest record once
  // the ring is full. Does nothing without a ring.
  void Append(const Record& record);

  // A copy of the records, oldest first.
  std::vector<Record> Snapshot() const;

 private:
  struct Slot;

  mutable SharedMutex mu_;
  std::unique_ptr<Slot[]> slots_ GUARDED_BY(mu_);
  uint32_t size_ GUARDED_BY(mu_) = 0;
  // Tickets handed out so far; ticket t goes to slot t % size_, and the
  // ring has wrapped once next_ reaches size_. Changed by appenders under
  // the shared lock, hence atomic.
  std::atomic<uint64_t> next_{0};
};

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_RING_H_
