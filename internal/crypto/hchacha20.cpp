/*
 * Runs the ChaCha20 rounds over a 4x4 matrix of 32-bit words and returns eight of the sixteen
 * words as a subkey.
 */
#include "internal/crypto/hchacha20.h"

#include "internal/base/secret.h"

namespace quarn::crypto {

namespace {

inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// n must lie in 1 to 31, since shifting a 32-bit value by 32 is undefined; the callers use 16, 12,
// 8 and 7.
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 7);
}

}  // namespace

void HChaCha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> input,
               std::span<uint8_t, 32> out) {
  uint32_t x[16];
  // "expand 32-byte k"
  x[0] = 0x61707865;
  x[1] = 0x3320646e;
  x[2] = 0x79622d32;
  x[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(input.data() + 4 * i);
  for (int round = 0; round < 10; ++round) {
    // Four quarter rounds on the columns, then four on the diagonals: ten passes make ChaCha20's
    // twenty rounds.
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  // The initial state is not added back, unlike in the ChaCha20 block function.
  for (int i = 0; i < 4; ++i) Store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out.data() + 16 + 4 * i, x[12 + i]);
  // The rounds can be run backwards, so the full state would give away the key.
  SecureWipe(x, sizeof x);
}

}  // namespace quarn::crypto
