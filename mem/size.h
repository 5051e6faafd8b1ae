// Byte counts with a human-readable text form in binary (KiB..PiB) or
// decimal (KB..PB) units.
#ifndef QUARN_MEM_SIZE_H_
#define QUARN_MEM_SIZE_H_

#include <cstdint>
#include <string>

namespace quarn::mem {

// A signed number of bytes.
class Size {
 public:
  constexpr Size() = default;
  constexpr explicit Size(int64_t bytes) : bytes_(bytes) {}
  constexpr int64_t bytes() const { return bytes_; }

  // FormatSize with 'D' and precision -1.
  std::string String() const;

 private:
  int64_t bytes_ = 0;
};

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = KiB * 1024;
constexpr int64_t GiB = MiB * 1024;
constexpr int64_t TiB = GiB * 1024;
constexpr int64_t PiB = TiB * 1024;
constexpr int64_t KB = 1000;
constexpr int64_t MB = KB * 1000;
constexpr int64_t GB = MB * 1000;
constexpr int64_t TB = GB * 1000;
constexpr int64_t PB = TB * 1000;

// Format letters: 'B' binary upper case, 'b' binary lower case, 'D' decimal
// upper case, 'd' decimal lower case; any other letter gives "%" and the
// letter. `precision` is the number of decimals; a negative one writes as
// many as the value needs to be exact and no more.
std::string FormatSize(Size size, char format, int precision);

}  // namespace quarn::mem

#endif  // QUARN_MEM_SIZE_H_
