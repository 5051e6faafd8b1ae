#include "internal/log/logger.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "internal/base/time.h"

namespace quarn::log {

namespace {

// Read sections that the calling thread is inside, of any logger: a writer
// inside one must not wait for readers, itself among them.
thread_local int t_read_depth = 0;

int ThreadShard(int shards) {
  // Unsigned, so that a long-lived process that has started more than 2^31
  // threads wraps around instead of picking a negative shard.
  static std::atomic<unsigned> next{0};
  thread_local unsigned shard = next.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(shard % static_cast<unsigned>(shards));
}

}  // namespace

struct MultiHandler::List : std::enable_shared_from_this<List> {
  std::vector<std::shared_ptr<Handler>> handlers;
};

class MultiHandler::ReadSection {
 public:
  explicit ReadSection(const MultiHandler& m) {
    Shard& shard = m.shards_[ThreadShard(kShards)];
    for (;;) {
      uint64_t e = m.epoch_.load(std::memory_order_seq_cst) & 1;
      counter_ = &shard.readers[e];
      counter_->fetch_add(1, std::memory_order_seq_cst);
      // Registered under the epoch that is still current: the writer that
      // ends it will wait for this reader.
      if ((m.epoch_.load(std::memory_order_seq_cst) & 1) == e) break;
      counter_->fetch_sub(1, std::memory_order_release);
    }
    ++t_read_depth;
    list_ = m.list_.load(std::memory_order_seq_cst);
  }
  ~ReadSection() {
    --t_read_depth;
    counter_->fetch_sub(1, std::memory_order_release);
  }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;

  const List* list() const { return list_; }
  // A reference that outlives the section; the list is alive while in it.
  std::shared_ptr<const List> Hold() const { return list_ ? list_->shared_from_this() : nullptr; }

 private:
  std::atomic<int64_t>* counter_;
  const List* list_;
};

MultiHandler::~MultiHandler() {
  MutexLock lock(&change_mu_);
  list_.store(nullptr);
  current_.reset();
  retired_.clear();
}

bool MultiHandler::AnyEnabled(const List* list, Level level) {
  if (list == nullptr) return false;
  return std::any_of(list->handlers.begin(), list->handlers.end(),
                     [&](const auto& h) { return h->Enabled(level); });
}

std::shared_ptr<const MultiHandler::List> MultiHandler::Acquire(Level level) const {
  ReadSection s(*this);
  if (!AnyEnabled(s.list(), level)) return nullptr;
  return s.Hold();
}

quarn::Error MultiHandler::HandleList(const List& list, const Record& record) {
  quarn::Error first;
  bool stored = false;
  for (const std::shared_ptr<Handler>& h : list.handlers) {
    if (!h->Enabled(record.level)) continue;
    if (!stored) {
      ring_.Append(record);
      stored = true;
    }
    quarn::Error err = h->Handle(record);
    if (err && !first) first = std::move(err);
  }
  return first;
}

bool MultiHandler::Enabled(Level level) const {
  ReadSection s(*this);
  return AnyEnabled(s.list(), level);
}

quarn::Error MultiHandler::Handle(const Record& record) {
  std::shared_ptr<const List> list = Acquire(record.level);
  return list != nullptr ? HandleList(*list, record) : quarn::Error();
}

void MultiHandler::WaitForReaders() {
  uint64_t old = epoch_.fetch_add(1, std::memory_order_seq_cst) & 1;
  for (int spins = 0;; ++spins) {
    int64_t active = 0;
    for (const Shard& shard : shards_) active += shard.readers[old].load(std::memory_order_seq_cst);
    if (active == 0) return;
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

void MultiHandler::Publish(std::shared_ptr<const List> list) {
  // Open the gate while the list changes: a gate below the true threshold
  // only costs a list walk, one above it would drop records.
  gate_.store(kLevelMin, std::memory_order_relaxed);
  Level gate = std::numeric_limits<Level>::max();
  for (const auto& h : list->handlers) gate = std::min(gate, h->LowestEnabled());
  std::shared_ptr<const List> old = std::move(current_);
  current_ = std::move(list);
  list_.store(current_.get(), std::memory_order_seq_cst);
  gate_.store(gate, std::memory_order_release);
  if (old == nullptr) return;
  if (t_read_depth > 0) {
    // Called from within a read section (a handler's Enabled): waiting
    // would wait for ourselves, so keep the old list for a later change.
    retired_.push_back(std::move(old));
    return;
  }
  WaitForReaders();
  if (!retired_.empty()) {
    // Readers of lists retired earlier may have begun under either epoch.
    WaitForReaders();
    retired_.clear();
  }
}

bool MultiHandler::Add(std::shared_ptr<Handler> h) {
  if (h == nullptr) return false;
  MutexLock lock(&change_mu_);
  auto list = std::make_shared<List>();
  list->handlers.reserve((current_ ? current_->handlers.size() : 0) + 1);
  list->handlers.push_back(std::move(h));
  if (current_ != nullptr) {
    for (const auto& x : current_->handlers) {
      if (x == list->handlers.front()) return false;
      list->handlers.push_back(x);
    }
  }
  Publish(std::move(list));
  return true;
}

bool MultiHandler::Remove(const Handler* h) {
  if (h == nullptr) return false;
  MutexLock lock(&change_mu_);
  if (current_ == nullptr) return false;
  auto list = std::make_shared<List>();
  for (const auto& x : current_->handlers) {
    if (x.get() != h) list->handlers.push_back(x);
  }
  if (list->handlers.size() == current_->handlers.size()) return false;
  Publish(std::move(list));
  return true;
}

namespace internal {

void Emit(MultiHandler& h, Level level, std::string_view message) {
  std::shared_ptr<const MultiHandler::List> list = h.Acquire(level);
  if (list == nullptr) return;
  // Skip 1 leaves out this function: the stack starts at the logging call.
  Record r = NewRecord(Time::Now(), level, std::string(message), 1);
  (void)h.HandleList(*list, r);
}

void EmitFormatted(MultiHandler& h, Level level, std::string_view format,
                   std::initializer_list<FormatArg> args) {
  std::shared_ptr<const MultiHandler::List> list = h.Acquire(level);
  if (list == nullptr) return;
  Record r = NewRecord(Time::Now(), level, FormatArgs(format, args), 1);
  (void)h.HandleList(*list, r);
}

Logger* NewDefault() { return new Logger(std::make_shared<MultiHandler>()); }

}  // namespace internal

Logger New(std::shared_ptr<Handler> h) {
  if (auto multi = std::dynamic_pointer_cast<MultiHandler>(h)) return Logger(std::move(multi));
  auto multi = std::make_shared<MultiHandler>();
  multi->Add(std::move(h));
  return Logger(std::move(multi));
}

}  // namespace quarn::log
