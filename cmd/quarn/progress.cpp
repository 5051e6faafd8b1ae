/*
 * Formats byte counts and keeps a single progress line up to date on standard error. Add counts
 * the bytes and calls Draw at most once per redraw interval, and Done erases the line and switches
 * the object off.
 */
#include "cmd/quarn/progress.h"

#include <cstdio>

#include "cmd/quarn/term.h"

namespace quarn::cli {

namespace {
constexpr auto kRedraw = std::chrono::milliseconds(200);
}

std::string FormatBytes(double n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  // Stops at the last unit, so huge values stay in TiB. 1536 is divided once and gives "1.5 KiB";
  // 1023 stays "1023 B".
  size_t u = 0;
  while (n >= 1024 && u + 1 < std::size(kUnits)) n /= 1024, ++u;
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, kUnits[u]);
  return buf;
}

TransferProgress::TransferProgress(std::string label, int64_t total, bool enabled)
    : label_(std::move(label)), total_(total), enabled_(enabled) {
  start_ = std::chrono::steady_clock::now();
  last_ = start_ - kRedraw;  // the first bytes draw the line at once
}

void TransferProgress::Add(int64_t n) {
  if (!enabled_) return;
  // Counted before the interval check, so bytes from skipped redraws show up in the next one.
  bytes_ += n;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < kRedraw) return;
  last_ = now;
  Draw();
}

void TransferProgress::Draw() {
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = "\r\x1b[K" + label_ + " " + FormatBytes(static_cast<double>(bytes_));
  if (total_ >= 0) line += " / " + FormatBytes(static_cast<double>(total_));
  if (secs > 0) line += "  " + FormatBytes(static_cast<double>(bytes_) / secs) + "/s";
  (void)termErr().Write(line);
}

void TransferProgress::Done() {
  if (!enabled_) return;
  // Makes the destructor's Done a no-op after an explicit one.
  enabled_ = false;
  (void)termErr().Write("\r\x1b[K");
}

}  // namespace quarn::cli
