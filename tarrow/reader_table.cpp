#include "tarrow/reader_table.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace quarn::tarrow {

// A seqlock without fences: the odd sequence is ordered before the new
// words by their release stores, and a reader's acquire loads of the words
// order its re-check of the sequence after them, so a reader that saw any
// new word sees the sequence moved and retries.
void MetaCache::Publish(const common::Meta& m) {
  uint8_t buf[common::kMetaSize];
  m.StoreTo(buf);
  uint64_t s = seq_.load(std::memory_order_relaxed);
  seq_.store(s + 1, std::memory_order_relaxed);
  for (int i = 0; i < 8; i++) {
    uint64_t w;
    std::memcpy(&w, buf + 8 * i, 8);
    words_[i].store(w, std::memory_order_release);
  }
  seq_.store(s + 2, std::memory_order_release);
  txid_.store(m.txid, std::memory_order_seq_cst);
}

common::Meta MetaCache::Load() const {
  uint8_t buf[common::kMetaSize];
  for (;;) {
    uint64_t s1 = seq_.load(std::memory_order_acquire);
    if (s1 & 1) continue;
    for (int i = 0; i < 8; i++) {
      uint64_t w = words_[i].load(std::memory_order_acquire);
      std::memcpy(buf + 8 * i, &w, 8);
    }
    if (seq_.load(std::memory_order_relaxed) == s1) break;
  }
  return common::Meta::LoadFrom(buf);
}

ReaderTable::ReaderTable() = default;

ReaderTable::~ReaderTable() {
  Block* b = first_.next.load();
  while (b != nullptr) {
    Block* next = b->next.load();
    delete b;
    b = next;
  }
}

ReaderTable::Slot& ReaderTable::At(int index) const {
  const Block* b = &first_;
  for (int i = index / kBlock; i > 0; i--) b = b->next.load(std::memory_order_acquire);
  return const_cast<Slot&>(b->slots[index % kBlock]);
}

int ReaderTable::Claim() {
  // Each thread starts where it found a free slot last time, so readers on
  // different threads keep to different lines.
  thread_local int hint = -1;
  static std::atomic<int> next_hint{0};
  if (hint < 0) hint = next_hint.fetch_add(1, std::memory_order_relaxed) % kBlock;
  for (;;) {
    int total = blocks_.load(std::memory_order_acquire) * kBlock;
    for (int i = 0; i < total; i++) {
      int index = (hint + i) % total;
      uint64_t expected = 0;
      if (At(index).state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        hint = index;
        return index;
      }
    }
    MutexLock l(&grow_mu_);
    if (blocks_.load() * kBlock != total) continue;  // another thread grew it
    Block* last = &first_;
    while (last->next.load() != nullptr) last = last->next.load();
    last->next.store(new Block(), std::memory_order_release);
    blocks_.fetch_add(1, std::memory_order_release);
  }
}

int ReaderTable::Enter(const MetaCache& cache, common::Meta* meta) {
  // Fast path: claim the thread's usual slot and register in one step.
  thread_local int fast = -1;
  if (fast >= 0 && fast < blocks_.load(std::memory_order_relaxed) * kBlock) {
    Slot& slot = At(fast);
    *meta = cache.Load();
    uint64_t expected = 0;
    if (slot.state.compare_exchange_strong(expected, meta->txid + 2, std::memory_order_seq_cst)) {
      if (!exclusive_.load(std::memory_order_seq_cst) && cache.txid() == meta->txid) {
        slot.started.store(slot.started.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return fast;
      }
      slot.state.store(0, std::memory_order_seq_cst);
    }
  }
  int index = Claim();
  fast = index;
  Slot& slot = At(index);
  for (;;) {
    *meta = cache.Load();
    slot.state.store(meta->txid + 2, std::memory_order_seq_cst);
    if (exclusive_.load(std::memory_order_seq_cst)) {
      slot.state.store(1, std::memory_order_seq_cst);
      MutexLock l(&wait_mu_);
      while (exclusive_.load(std::memory_order_seq_cst)) wait_cv_.Wait(&wait_mu_);
      continue;
    }
    // A writer that scanned before this slot was set has published a newer
    // meta by now: take that one instead.
    if (cache.txid() != meta->txid) continue;
    break;
  }
  // Only the slot's holder counts into it, and a later holder is ordered
  // after this one by the state handover, so no locked add is needed.
  slot.started.store(slot.started.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return index;
}

// A late view of the exit only keeps a writer waiting a little longer.
void ReaderTable::Exit(int index) { At(index).state.store(0, std::memory_order_release); }

void ReaderTable::Lock() {
  {
    MutexLock l(&wait_mu_);
    while (exclusive_.load()) wait_cv_.Wait(&wait_mu_);
    exclusive_.store(true, std::memory_order_seq_cst);
  }
  for (int spins = 0;; spins++) {
    bool busy = false;
    int total = blocks_.load(std::memory_order_acquire) * kBlock;
    for (int i = 0; i < total && !busy; i++) busy = At(i).state.load(std::memory_order_seq_cst) >= 2;
    if (!busy) return;
    if (spins < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
}

void ReaderTable::Unlock() {
  MutexLock l(&wait_mu_);
  exclusive_.store(false, std::memory_order_seq_cst);
  wait_cv_.SignalAll();
}

std::vector<common::Txid> ReaderTable::Snapshot() const {
  std::vector<common::Txid> out;
  int total = blocks_.load(std::memory_order_acquire) * kBlock;
  for (int i = 0; i < total; i++) {
    uint64_t s = At(i).state.load(std::memory_order_seq_cst);
    if (s >= 2) out.push_back(s - 2);
  }
  return out;
}

int64_t ReaderTable::Open() const {
  int64_t n = 0;
  int total = blocks_.load(std::memory_order_acquire) * kBlock;
  for (int i = 0; i < total; i++) n += At(i).state.load() >= 2;
  return n;
}

int64_t ReaderTable::Started() const {
  int64_t n = 0;
  int total = blocks_.load(std::memory_order_acquire) * kBlock;
  for (int i = 0; i < total; i++) n += At(i).started.load(std::memory_order_relaxed);
  return n;
}

}  // namespace quarn::tarrow
