// Checks of invariants that must never fail. A failed check writes a report
// (message, call stack, build and process information) to standard error in
// one write and ends the process at once with exit status 137, running no
// clean-up. Nothing a client or a peer sends may reach a failed check.
#ifndef QUARN_INTERNAL_ASSERT_ASSERT_H_
#define QUARN_INTERNAL_ASSERT_ASSERT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::assert {

// Aborts with "assertion violated: false" when `condition` is false.
[[gnu::noinline]] void Always(bool condition);
// Aborts with "assertion violated: true" when `condition` is true.
[[gnu::noinline]] void Never(bool condition);

// What the report's information block shows; filled from the build
// information and the running process.
struct ReportInfo {
  std::string version;    // "<unknown>" when not recorded
  std::string commit;     // full id or "<unknown>"
  bool modified = false;
  std::string runtime;
  std::string compiler;
  bool fips = false;
  int pid = 0;
  int threads = 1;
  int max_procs = 1;  // processors the process may run on at once
  int num_cpu = 1;
  std::string time;  // "2026-12-18 15:00:13 UTC"
};

ReportInfo CurrentReportInfo();

// The report for `message` over the captured program counters, innermost
// first; exposed so its format can be checked without ending the process.
std::string BuildReport(std::string_view message, const uintptr_t* pcs, int n, const ReportInfo& info);

}  // namespace quarn::assert

#endif  // QUARN_INTERNAL_ASSERT_ASSERT_H_
