// A transfer's progress on a terminal: one line on standard error, redrawn
// a few times a second, with the bytes moved so far (and of how many, when
// the total is known) and the rate. Off the terminal it prints nothing, so
// scripts and JSON output see none of it.
#ifndef QUARN_CMD_QUARN_PROGRESS_H_
#define QUARN_CMD_QUARN_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace quarn::cli {

class TransferProgress {
 public:
  // `total` is -1 when unknown. `enabled` false makes every call a no-op.
  TransferProgress(std::string label, int64_t total, bool enabled);
  ~TransferProgress() { Done(); }
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  void Add(int64_t n);
  // Clears the line; later calls print nothing.
  void Done();

 private:
  void Draw();

  std::string label_;
  int64_t total_;
  bool enabled_;
  int64_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_, last_;
};

// "1.5 MiB" and the like.
std::string FormatBytes(double n);

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_PROGRESS_H_
