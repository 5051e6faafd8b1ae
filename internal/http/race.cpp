/*
 * Settles the race with one atomic pointer: the first dial to swap its result in for null wins,
 * and a later one disposes of its own. Failures go through a mutex, which keeps the earliest
 * recorded.
 */
#include "internal/http/race.h"

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/mutex.h"

namespace quarn::http {

Result<RaceWinner> RaceDials(const Context& ctx, size_t n,
                             const std::function<Result<std::unique_ptr<Conn>>(const Context&, size_t)>& dial,
                             const std::function<std::string(size_t)>& name) {
  // Plain names, not a structured binding: lambdas below capture them.
  std::pair<Context, CancelFunc> race_ctx = Context::WithCancel(ctx);
  const Context& rctx = race_ctx.first;
  const CancelFunc& cancel = race_ctx.second;
  std::atomic<RaceWinner*> winner{nullptr};
  Mutex mu;
  Error first;  // GUARDED_BY(mu); a local, so the annotation cannot name it
  std::vector<std::thread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    tasks.emplace_back([&, i] {
      Result<std::unique_ptr<Conn>> c = dial(rctx, i);
      if (!c.ok()) {
        Error e = Errorf("%s: %w", name(i), c.error());
        MutexLock lock(&mu);
        if (!first) first = e;
        return;
      }
      auto* r = new RaceWinner{i, std::move(c).value()};
      RaceWinner* expected = nullptr;
      // Succeeds for one task at most, since the pointer never returns to null.
      if (winner.compare_exchange_strong(expected, r)) {
        cancel();
      } else {
        r->conn->Close();
        delete r;
      }
    });
  }
  // The tasks refer to locals of this frame, so none may outlive it.
  for (std::thread& t : tasks) t.join();
  // When every dial failed, nothing has cancelled the context yet.
  cancel();
  std::unique_ptr<RaceWinner> w(winner.load());
  if (w) return std::move(*w);
  MutexLock lock(&mu);
  // With n = 0 there is neither a winner nor an error.
  if (!first) first = Error::New("no endpoint");
  return first;
}

}  // namespace quarn::http
