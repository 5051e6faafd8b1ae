// Options of DB::Open, the store's logger interface, and its statistics.
#ifndef QUARN_TARROW_OPTIONS_H_
#define QUARN_TARROW_OPTIONS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/time.h"
#include "internal/sys/file.h"

namespace quarn::tarrow {

// Where the store logs. The store calls only these four, each with an
// already formatted message.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view message) = 0;
  virtual void Infof(std::string_view message) = 0;
  virtual void Warningf(std::string_view message) = 0;
  virtual void Errorf(std::string_view message) = 0;
};

// Writes "LEVEL: message" lines through a line function; Debugf only with
// `debug` on. The store's default is one whose line function is empty and
// so discards everything (and nothing is even formatted for it).
class DefaultLogger final : public Logger {
 public:
  explicit DefaultLogger(std::function<void(std::string_view)> line = nullptr, bool debug = false)
      : line_(std::move(line)), debug_(debug) {}
  void Debugf(std::string_view m) override {
    if (debug_) Write("DEBUG", m);
  }
  void Infof(std::string_view m) override { Write("INFO", m); }
  void Warningf(std::string_view m) override { Write("WARN", m); }
  void Errorf(std::string_view m) override { Write("ERROR", m); }
  bool discards() const { return !line_; }

 private:
  void Write(std::string_view level, std::string_view m);
  std::function<void(std::string_view)> line_;
  bool debug_;
};

// Opens the database file: the name, the sys::OpenFlags and the mode.
using OpenFileFunc =
    std::function<Result<std::unique_ptr<sys::File>>(const std::string& name, int flags, uint32_t mode)>;

struct Options {
  // How long Open waits for the file lock; 0 waits without end.
  Duration Timeout;
  // grow does not sync the file.
  bool NoGrowSync = false;
  // Commits store no free list; it is rebuilt by walking the tree.
  bool NoFreelistSync = false;
  // Load the free list at Open (always for a writable open).
  bool PreLoadFreelist = false;
  // "hashmap" selects the span free list, anything else the array one.
  std::string FreelistType = "array";
  // Open read-only under a shared lock.
  bool ReadOnly = false;
  int MmapFlags = 0;
  // Lower bound in bytes for the first mapping.
  int64_t InitialMmapSize = 0;
  // Page size of a new file; 0 takes the operating system's.
  int PageSize = 0;
  // Upper bound in bytes for the mapping and so the file; 0 or less: none.
  int64_t MaxSize = 0;
  // Commits do not sync the file.
  bool NoSync = false;
  // Opens the file; null takes sys::OpenFile.
  OpenFileFunc OpenFile;
  // Locking the mapping in memory is not offered: Open fails when set.
  bool Mlock = false;
  // Null takes the default logger, which discards everything.
  std::shared_ptr<tarrow::Logger> Logger;
  bool NoStatistics = false;

  // "{Timeout: %s, NoGrowSync: %t, ...}".
  std::string String() const;
};

// Counters of one transaction, or summed over ended ones.
struct TxStats {
  std::atomic<int64_t> PageCount{0};
  std::atomic<int64_t> PageAlloc{0};
  std::atomic<int64_t> CursorCount{0};
  std::atomic<int64_t> NodeCount{0};
  std::atomic<int64_t> NodeDeref{0};
  std::atomic<int64_t> Rebalance{0};
  std::atomic<int64_t> RebalanceTime{0};  // nanoseconds
  std::atomic<int64_t> Split{0};
  std::atomic<int64_t> Spill{0};
  std::atomic<int64_t> SpillTime{0};  // nanoseconds
  std::atomic<int64_t> Write{0};
  std::atomic<int64_t> WriteTime{0};  // nanoseconds

  TxStats() = default;
  TxStats(const TxStats& o) { *this = o; }
  TxStats& operator=(const TxStats& o);
  void add(const TxStats& o);
};

// Statistics of a DB.
struct Stats {
  tarrow::TxStats TxStats;
  int64_t FreePageN = 0;
  int64_t PendingPageN = 0;
  int64_t FreeAlloc = 0;
  int64_t FreelistInuse = 0;
  int64_t TxN = 0;
  int64_t OpenTxN = 0;
};

}  // namespace quarn::tarrow

#endif  // QUARN_TARROW_OPTIONS_H_
