// ReaderTable tracks the open read transactions of a DB without a shared
// lock: each reader owns a cache-line slot holding its snapshot's txid, so
// beginning and ending a read transaction touch no line another reader
// writes. It serves two purposes: the writer learns which snapshots are
// still open (to release pending pages), and it stands as the map lock's
// shared side: a remap (or close) raises a flag and waits until no slot is
// registered, while new readers wait behind the flag, so a waiting remap is
// never starved. A reader may end on any thread.
//
// The seqlocked meta cache beside it gives readers the current meta record
// without taking the meta lock.
#ifndef QUARN_TARROW_READER_TABLE_H_
#define QUARN_TARROW_READER_TABLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/mutex.h"
#include "tarrow/internal/common/meta.h"

namespace quarn::tarrow {

// The current meta record, readable without a lock.
class MetaCache {
 public:
  void Publish(const common::Meta& m);
  common::Meta Load() const;
  // Just the txid, seq_cst: the re-check of a registering reader.
  uint64_t txid() const { return txid_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> words_[8] = {};
  std::atomic<uint64_t> txid_{0};
};

class ReaderTable {
 public:
  ReaderTable();
  ~ReaderTable();

  // Registers a reader of the current snapshot; returns its slot and sets
  // `meta` to the snapshot's record. Waits while a remap or close holds the
  // table.
  int Enter(const MetaCache& cache, common::Meta* meta);
  // Ends the reader in `slot`, from any thread.
  void Exit(int slot);

  // Exclusive side: raises the flag and waits until no reader is
  // registered. New readers wait until Unlock.
  void Lock();
  void Unlock();

  // The txids of the registered readers (duplicates kept).
  std::vector<common::Txid> Snapshot() const;
  int64_t Open() const;
  int64_t Started() const;

 private:
  struct alignas(64) Slot {
    // 0 free, 1 claimed, txid + 2 registered.
    std::atomic<uint64_t> state{0};
    std::atomic<int64_t> started{0};
  };
  static constexpr int kBlock = 256;
  struct Block {
    Slot slots[kBlock];
    std::atomic<Block*> next{nullptr};
  };

  int Claim();
  Slot& At(int index) const;

  Block first_;
  Mutex grow_mu_;
  std::atomic<int> blocks_{1};
  std::atomic<bool> exclusive_{false};
  Mutex wait_mu_;
  CondVar wait_cv_;
};

}  // namespace quarn::tarrow

#endif  // QUARN_TARROW_READER_TABLE_H_
