// RaceDials dials several targets at once and keeps the first connection
// that completes: the path a dial function makes (TCP, a proxy tunnel, a
// TLS handshake, as the caller composes it) decides, so a target that
// connects fast but fails later never beats a healthy one.
#ifndef QUARN_INTERNAL_HTTP_RACE_H_
#define QUARN_INTERNAL_HTTP_RACE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/http/conn.h"

namespace quarn::http {

struct RaceWinner {
  size_t index = 0;  // of the target that won
  std::unique_ptr<Conn> conn;
};

// Runs `dial(ctx, i)` for every i < n on a task of its own, all at once,
// with a context that the first success cancels (which aborts the others;
// a later success closes its own connection). Returns only after every
// task has ended: the winner, or else the first failure in order of
// completion as "%s: %w" (name(i) and the cause).
Result<RaceWinner> RaceDials(const Context& ctx, size_t n,
                             const std::function<Result<std::unique_ptr<Conn>>(const Context&, size_t)>& dial,
                             const std::function<std::string(size_t)>& name);

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_RACE_H_
