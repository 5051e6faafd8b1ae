// Buffers for key material: wiped when destroyed or
// cleared, and never converted to text implicitly. SecretBytes<N> is a fixed
// array (keys, seeds); SecretBuffer a growable one (plaintexts). The wipe
// is explicit_bzero, whose stores the compiler may not drop.
#ifndef QUARN_INTERNAL_BASE_SECRET_H_
#define QUARN_INTERNAL_BASE_SECRET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quarn {

// Overwrites memory so that the compiler cannot drop the stores.
void SecureWipe(void* p, size_t n);

template <size_t N>
class SecretBytes {
 public:
  SecretBytes() { bytes_.fill(0); }
  explicit SecretBytes(std::span<const uint8_t, N> b) { std::memcpy(bytes_.data(), b.data(), N); }
  SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
  SecretBytes& operator=(const SecretBytes& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~SecretBytes() { SecureWipe(bytes_.data(), N); }

  static constexpr size_t size() { return N; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }

  // Constant-time comparison.
  bool Equal(const SecretBytes& o) const {
    uint8_t d = 0;
    for (size_t i = 0; i < N; ++i) d |= bytes_[i] ^ o.bytes_[i];
    return d == 0;
  }

 private:
  std::array<uint8_t, N> bytes_;
};

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t n) : bytes_(n) {}
  explicit SecretBuffer(std::span<const uint8_t> b) : bytes_(b.begin(), b.end()) {}
  SecretBuffer(const SecretBuffer& o) : bytes_(o.bytes_) {}
  SecretBuffer(SecretBuffer&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBuffer& operator=(const SecretBuffer& o) {
    if (this != &o) {
      Clear();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
      Clear();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBuffer() { Clear(); }

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }

  // Resizing wipes the old storage when it would move.
  void Resize(size_t n);
  void Clear() {
    SecureWipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace quarn

#endif  // QUARN_INTERNAL_BASE_SECRET_H_
