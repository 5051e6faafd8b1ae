// Calls to several peers at once: one thread per peer, the caller waits for
// all of them and learns the first failure in the order the failures came.
#ifndef QUARN_INTERNAL_CLUSTER_FANOUT_H_
#define QUARN_INTERNAL_CLUSTER_FANOUT_H_

#include <functional>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cluster/addr.h"

namespace quarn::cluster {

// Runs `call` for every address, each on its own thread, and waits for all.
// When `cancel` is given, the first failure calls it, so that the calls
// still in flight end too.
Error fanOut(const std::vector<Addr>& peers, const std::function<Error(const Addr&)>& call,
             const CancelFunc* cancel = nullptr);

}  // namespace quarn::cluster

#endif  // QUARN_INTERNAL_CLUSTER_FANOUT_H_
