// Call-stack capture and symbolisation. Capturing records raw program
// counters only (cheap, safe anywhere); turning them into source file, line
// and function happens later, on demand, and is cached.
#ifndef QUARN_INTERNAL_SYS_STACK_H_
#define QUARN_INTERNAL_SYS_STACK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::sys {

// Writes up to `max` return addresses of the calling thread into `pcs`,
// innermost first, leaving out CaptureStack itself and `skip` more frames.
// Returns how many were written.
int CaptureStack(uintptr_t* pcs, int max, int skip);

struct Frame {
  std::string file;      // source path as recorded in the debug information
  int line = 0;
  std::string function;  // short name: no namespace "quarn::", parameters or template arguments
  bool is_thread_start = false;  // the program's or a thread's entry: a stack walk ends here
};

// The frames of one program counter, innermost first (an inlined call gives
// several). Unknown code gives one frame with file "?" and function "?".
// Thread-safe; results are cached per program counter.
const std::vector<Frame>& Symbolize(uintptr_t pc);

// "quarn::db::DB::Apply(int) const" -> "db::DB::Apply"; template arguments
// and parameter lists are cut so that names stay short.
std::string ShortFunctionName(std::string_view demangled);

// A source path made short: the build's source root is cut, a system
// include prefix is cut down to what follows "include/".
std::string ShortSourcePath(std::string_view path);

}  // namespace quarn::sys

#endif  // QUARN_INTERNAL_SYS_STACK_H_
