#include "internal/base/secret.h"

#include <string.h>

namespace quarn {

void SecureWipe(void* p, size_t n) {
  // explicit_bzero carries the same guarantee as OPENSSL_cleanse (the
  // stores are never elided) at a fraction of the cost on large plaintexts.
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

void SecretBuffer::Resize(size_t n) {
  if (n <= bytes_.capacity()) {
    if (n < bytes_.size()) SecureWipe(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
    return;
  }
  std::vector<uint8_t> grown;
  grown.reserve(n);
  grown.assign(bytes_.begin(), bytes_.end());
  grown.resize(n);
  Clear();
  bytes_ = std::move(grown);
}

}  // namespace quarn
