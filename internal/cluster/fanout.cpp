/*
 * Spreads one blocking call over a list of addresses and gathers the outcome in a single error
 * slot behind a mutex; lists of zero or one address start no thread.
 */
#include "internal/cluster/fanout.h"

#include <thread>

#include "internal/base/mutex.h"

namespace quarn::cluster {

Error fanOut(const std::vector<Addr>& peers, const std::function<Error(const Addr&)>& call,
             const CancelFunc* cancel) {
  if (peers.empty()) return Error();
  if (peers.size() == 1) {
    Error err = call(peers.front());
    if (err && cancel) (*cancel)();
    return err;
  }
  Mutex mu;
  Error first;
  auto run = [&](const Addr& a) {
    Error err = call(a);
    if (!err) return;
    bool was_first = false;
    {
      MutexLock l(&mu);
      if (!first) {
        first = err;
        was_first = true;
      }
    }
    // Runs after the lock is released and on one thread at most: if A fails and then B, A's error
    // is kept and cancels, B's is discarded.
    if (was_first && cancel) (*cancel)();
  };
  // The caller's own thread makes the last call: one thread fewer to start.
  std::vector<std::thread> threads;
  threads.reserve(peers.size() - 1);
  for (size_t i = 0; i + 1 < peers.size(); ++i) threads.emplace_back(run, std::cref(peers[i]));
  run(peers.back());
  for (auto& t : threads) t.join();
  MutexLock l(&mu);
  return first;
}

}  // namespace quarn::cluster
