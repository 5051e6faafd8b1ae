/*
 * Formats log lines and the text form of the options, and copies and sums transaction counters.
 * Copy and sum both loop over one table of member pointers, so they cannot cover different fields.
 */
#include "tarrow/options.h"

#include <iterator>

#include "internal/base/format.h"

namespace quarn::tarrow {

void DefaultLogger::Write(std::string_view level, std::string_view m) {
  // With an empty line function the message is dropped before any formatting is done.
  if (line_) line_(Format("%s: %s", level, m));
}

std::string Options::String() const {
  return Format(
      "{Timeout: %s, NoGrowSync: %t, NoFreelistSync: %t, PreLoadFreelist: %t, FreelistType: %s, ReadOnly: %t, "
      "MmapFlags: %x, InitialMmapSize: %d, PageSize: %d, MaxSize: %d, NoSync: %t, OpenFile: %v, Mlock: %t, "
      "Logger: %v, NoStatistics: %t}",
      Timeout.String(), NoGrowSync, NoFreelistSync, PreLoadFreelist, FreelistType, ReadOnly, MmapFlags,
      InitialMmapSize, PageSize, MaxSize, NoSync, static_cast<const void*>(OpenFile ? &OpenFile : nullptr), Mlock,
      static_cast<const void*>(Logger.get()), NoStatistics);
}

namespace {

// Every counter of TxStats: copies and sums treat them all alike.
constexpr std::atomic<int64_t> TxStats::*kTxCounters[] = {
    &TxStats::PageCount, &TxStats::PageAlloc, &TxStats::CursorCount,   &TxStats::NodeCount,
    &TxStats::NodeDeref, &TxStats::Rebalance, &TxStats::RebalanceTime, &TxStats::Split,
    &TxStats::Spill,     &TxStats::SpillTime, &TxStats::Write,         &TxStats::WriteTime,
};
// A counter added to the struct but left out of the table makes the sizes differ and stops the
// build.
static_assert(sizeof(TxStats) == std::size(kTxCounters) * sizeof(std::atomic<int64_t>),
              "every counter of TxStats is listed");

}  // namespace

// Each counter is loaded and stored on its own, so copying while another thread counts may mix
// older and newer values.
TxStats& TxStats::operator=(const TxStats& o) {
  for (auto counter : kTxCounters) this->*counter = (o.*counter).load();
  return *this;
}

void TxStats::add(const TxStats& o) {
  for (auto counter : kTxCounters) this->*counter += (o.*counter).load();
}

}  // namespace quarn::tarrow
