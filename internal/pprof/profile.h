// ProfileBuilder collects samples (call stacks with values) and encodes them
// as one profile in the pprof format: a gzip-compressed profile.proto
// message, symbolised here (functions, files and lines) so that the pprof
// tool reads it without the binary.
#ifndef QUARN_INTERNAL_PPROF_PROFILE_H_
#define QUARN_INTERNAL_PPROF_PROFILE_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace quarn::pprof {

struct ValueType {
  std::string type;  // "samples", "cpu", "alloc_space", ...
  std::string unit;  // "count", "nanoseconds", "bytes"
};

class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type, int64_t period);

  // Adds `values` (one per sample type) to the sample of this stack,
  // innermost first. Every entry is a return address except the first when
  // `first_is_pc` (the interrupted instruction of a CPU sample).
  void Add(std::span<const uintptr_t> stack, std::span<const int64_t> values, bool first_is_pc = false);

  void SetTime(int64_t time_nanos, int64_t duration_nanos) {
    time_nanos_ = time_nanos;
    duration_nanos_ = duration_nanos;
  }

  // The gzip-compressed profile.proto message.
  Result<std::string> Encode() const;

 private:
  struct Key {
    std::vector<uintptr_t> stack;
    bool first_is_pc;
    bool operator<(const Key& o) const {
      return first_is_pc != o.first_is_pc ? first_is_pc < o.first_is_pc : stack < o.stack;
    }
  };

  std::vector<ValueType> sample_types_;
  ValueType period_type_;
  int64_t period_;
  int64_t time_nanos_ = 0;
  int64_t duration_nanos_ = 0;
  std::map<Key, std::vector<int64_t>> samples_;
};

// gzip (RFC 1952) of `data` at `level`.
Result<std::string> Gzip(std::string_view data, int level);

}  // namespace quarn::pprof

#endif  // QUARN_INTERNAL_PPROF_PROFILE_H_
