// Changes carry key material in the clear, so the request messages that
// carry a copy of one are wiped before their memory goes back.
#ifndef QUARN_INTERNAL_CLUSTER_WIPE_H_
#define QUARN_INTERNAL_CLUSTER_WIPE_H_

#include <string>

#include "internal/base/secret.h"

namespace quarn::cluster {

// Wipes the string's bytes, up to its capacity, when it goes out of scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string* s) : s_(s) {}
  ~WipeOnExit() {
    s_->resize(s_->capacity());
    SecureWipe(s_->data(), s_->size());
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string* s_;
};

}  // namespace quarn::cluster

#endif  // QUARN_INTERNAL_CLUSTER_WIPE_H_
