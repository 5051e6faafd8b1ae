// Log levels and level sources.
//
// A level is a signed number; larger is more severe. The named levels leave
// gaps so that finer levels (INFO+2, DEBUG-1) fit between them. A level
// source yields a threshold on request: either a fixed level or a LevelVar
// that can be changed while handlers use it.
#ifndef QUARN_INTERNAL_LOG_LEVEL_H_
#define QUARN_INTERNAL_LOG_LEVEL_H_

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace quarn::log {

using Level = int;

inline constexpr Level kLevelDebug = -4;
inline constexpr Level kLevelInfo = 0;
inline constexpr Level kLevelWarn = 4;
inline constexpr Level kLevelError = 8;

// The lowest level there is; every handler threshold is at or above it.
inline constexpr Level kLevelMin = std::numeric_limits<Level>::min();

// The text of a level: the name of its band ("DEBUG", "INFO", "WARN",
// "ERROR"), followed by the signed distance from the band's base when the
// level is not the base itself: -5 is "DEBUG-1", 9 is "ERROR+1".
std::string LevelText(Level level);

// A level that may be changed at any time, from any thread.
class LevelVar {
 public:
  explicit LevelVar(Level level = kLevelInfo) : level_(level) {}
  LevelVar(const LevelVar&) = delete;
  LevelVar& operator=(const LevelVar&) = delete;

  Level Get() const { return level_.load(std::memory_order_relaxed); }
  void Set(Level level) { level_.store(level, std::memory_order_relaxed); }

 private:
  std::atomic<Level> level_;
};

// A level source: absent, a fixed level, or a shared LevelVar. Cheap to copy.
class LevelSource {
 public:
  // Absent: users fall back to their own default.
  LevelSource() = default;
  LevelSource(Level level) : fixed_(level), present_(true) {}  // NOLINT: a fixed level is a source
  LevelSource(std::shared_ptr<const LevelVar> var)             // NOLINT: so is a variable
      : var_(std::move(var)), present_(var_ != nullptr) {}
  LevelSource(std::shared_ptr<LevelVar> var)  // NOLINT
      : LevelSource(std::shared_ptr<const LevelVar>(std::move(var))) {}

  bool present() const { return present_; }
  // True when the level can never change.
  bool fixed() const { return var_ == nullptr; }
  // The current level, or `fallback` when the source is absent.
  Level Get(Level fallback) const {
    if (!present_) return fallback;
    return var_ != nullptr ? var_->Get() : fixed_;
  }

 private:
  std::shared_ptr<const LevelVar> var_;
  Level fixed_ = 0;
  bool present_ = false;
};

}  // namespace quarn::log

#endif  // QUARN_INTERNAL_LOG_LEVEL_H_
