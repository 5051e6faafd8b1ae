#include "internal/log/mutex_writer.h"

#include <unordered_map>

namespace quarn::log {

namespace {

// The locks of the sinks that handlers write to, one per sink object. An
// entry lives as long as some MutexWriter holds its lock; such a writer also
// holds the sink, so a sink address cannot be reused while its entry lives.
class SinkLocks {
 public:
  std::shared_ptr<Mutex> Get(const Writer* w) {
    MutexLock lock(&mu_);
    std::weak_ptr<Mutex>& weak = locks_[w];
    std::shared_ptr<Mutex> mu = weak.lock();
    if (mu == nullptr) {
      mu = std::make_shared<Mutex>();
      weak = mu;
    }
    return mu;
  }

  void Forget(const Writer* w) {
    MutexLock lock(&mu_);
    auto it = locks_.find(w);
    if (it != locks_.end() && it->second.expired()) locks_.erase(it);
  }

 private:
  Mutex mu_;
  std::unordered_map<const Writer*, std::weak_ptr<Mutex>> locks_ GUARDED_BY(mu_);
};

SinkLocks& Locks() {
  static auto* locks = new SinkLocks();
  return *locks;
}

}  // namespace

MutexWriter::MutexWriter(std::shared_ptr<Writer> w, bool async)
    : async_(async), mu_(Locks().Get(w.get())), sink_(std::move(w)), w_(sink_.get()) {}

MutexWriter::~MutexWriter() {
  const Writer* w = sink_.get();
  mu_.reset();
  Locks().Forget(w);
}

quarn::Error MutexWriter::Write(std::string_view data) {
  if (!mu_->TryLock()) {
    if (async_) return quarn::Error();  // dropped: the sink is busy
    mu_->Lock();
  }
  quarn::Error err = w_ == nullptr ? quarn::Error::New("log: no output") : w_->Write(data);
  mu_->Unlock();
  return err;
}

}  // namespace quarn::log
