// Reading a body of declared length into a pooled buffer, shared by the
// request and the response side of the framework.
#ifndef QUARN_INTERNAL_API_BODY_H_
#define QUARN_INTERNAL_API_BODY_H_

#include <algorithm>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/pool/pool.h"
#include "kms/http_reply.h"

namespace quarn::api::body_internal {

// Up to this much of a declared length is taken from the pool at once;
// beyond it the buffer grows only as bytes arrive, so a length that the
// sender does not back with data allocates nothing.
inline constexpr int64_t kUpfront = int64_t{1} << 20;

// Fills `buf` with exactly `n` bytes from `read` (which returns 0 at the
// end); a body that ends early fails with kErrUnexpectedEOF.
template <typename ReadFn>
Error ReadExactly(ReadFn&& read, int64_t n, pool::Buffer* buf) {
  buf->clear();
  int64_t have = 0;
  while (have < n) {
    if (static_cast<int64_t>(buf->size()) == have) {
      const int64_t grow = std::min<int64_t>(n - have, std::max<int64_t>(have, kUpfront));
      const size_t want = static_cast<size_t>(have + grow);
      if (want > buf->capacity()) {
        // Moved by hand, so that the bytes read so far do not stay behind
        // in freed memory.
        pool::Buffer bigger;
        bigger.reserve(want);
        bigger.assign(buf->begin(), buf->end());
        SecureWipe(buf->data(), buf->size());
        buf->swap(bigger);
      }
      buf->resize(want);
    }
    const size_t want = buf->size() - static_cast<size_t>(have);
    Result<size_t> got = read(reinterpret_cast<char*>(buf->data()) + have, want);
    if (!got.ok()) return got.error();
    if (*got == 0) return kms::kErrUnexpectedEOF;
    have += static_cast<int64_t>(*got);
  }
  buf->resize(static_cast<size_t>(n));
  return Error();
}

// Gives a pooled buffer back wiped: bodies carry plaintexts and keys, and
// a pooled buffer outlives the request.
class WipedBuffer {
 public:
  explicit WipedBuffer(int64_t n) : buf_(std::max<int64_t>(0, std::min(n, kUpfront))) {}
  ~WipedBuffer() { SecureWipe(buf_->data(), buf_->size()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  pool::Buffer* get() { return buf_.get(); }
  std::span<const uint8_t> bytes() { return std::span<const uint8_t>(buf_->data(), buf_->size()); }

 private:
  pool::ScopedBuffer buf_;
};

}  // namespace quarn::api::body_internal

#endif  // QUARN_INTERNAL_API_BODY_H_
