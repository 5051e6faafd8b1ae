// One reading of the process's own figures for the runtime gauges: CPU time
// and memory from /proc/self, threads and usable processors from the
// kernel, heap figures from the allocator.
#ifndef QUARN_INTERNAL_METRICS_PROCESS_H_
#define QUARN_INTERNAL_METRICS_PROCESS_H_

#include <cstdint>

namespace quarn::metrics {

struct ProcessStats {
  double cpu_total_seconds = 0;  // usable processors times the process's lifetime
  double cpu_user_seconds = 0;   // user and system time of the process
  double cpu_idle_seconds = 0;   // what the process left of the total
  // No garbage collector: these stay zero.
  double gc_total_seconds = 0;
  double gc_pause_seconds = 0;
  double gc_cycles = 0;
  double mem_total_bytes = 0;  // private writable memory (data, heap, stacks)
  double mem_heap_bytes = 0;   // the allocator's arenas and mapped chunks, used and free
  double mem_heap_objects = 0;  // not known to the allocator: zero
  double mem_stack_bytes = 0;   // the main stack plus the reserved stacks of the other threads
  double usable_cpus = 0;       // processors the process may run on at once
  double threads = 0;           // threads of the process
  double lock_wait_seconds = 0;  // not tracked: zero
};

// Reads the figures; a figure that cannot be read stays zero.
ProcessStats SampleProcess();

}  // namespace quarn::metrics

#endif  // QUARN_INTERNAL_METRICS_PROCESS_H_
