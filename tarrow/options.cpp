#include "tarrow/options.h"

#include "internal/base/format.h"

namespace quarn::tarrow {

void DefaultLogger::Write(std::string_view level, std::string_view m) {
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

TxStats& TxStats::operator=(const TxStats& o) {
  PageCount = o.PageCount.load();
  PageAlloc = o.PageAlloc.load();
  CursorCount = o.CursorCount.load();
  NodeCount = o.NodeCount.load();
  NodeDeref = o.NodeDeref.load();
  Rebalance = o.Rebalance.load();
  RebalanceTime = o.RebalanceTime.load();
  Split = o.Split.load();
  Spill = o.Spill.load();
  SpillTime = o.SpillTime.load();
  Write = o.Write.load();
  WriteTime = o.WriteTime.load();
  return *this;
}

void TxStats::add(const TxStats& o) {
  PageCount += o.PageCount.load();
  PageAlloc += o.PageAlloc.load();
  CursorCount += o.CursorCount.load();
  NodeCount += o.NodeCount.load();
  NodeDeref += o.NodeDeref.load();
  Rebalance += o.Rebalance.load();
  RebalanceTime += o.RebalanceTime.load();
  Split += o.Split.load();
  Spill += o.Spill.load();
  SpillTime += o.SpillTime.load();
  Write += o.Write.load();
  WriteTime += o.WriteTime.load();
}

}  // namespace quarn::tarrow
