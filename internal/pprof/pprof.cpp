/*
 * Maps each snapshot profile's name to the encoder that builds it; "cpu" is refused because its
 * profile goes to the writer given to StartCPUProfile.
 */
#include "internal/pprof/pprof.h"

#include "internal/pprof/runtime.h"

namespace quarn::pprof {

bool IsProfile(std::string_view name) {
  // WriteProfile tests the same names separately, so a new profile must be added to both.
  return name == "heap" || name == "goroutine" || name == "threadcreate" || name == "block" || name == "mutex";
}

Result<std::string> WriteProfile(std::string_view name) {
  if (name == "heap") return internal::HeapProfile();
  if (name == "goroutine") return internal::TasksProfile();
  if (name == "threadcreate") return internal::ThreadCreateProfile();
  if (name == "block") return internal::BlockProfile();
  if (name == "mutex") return internal::MutexProfile();
  return Error::New("pprof: unknown profile '" + std::string(name) + "'");
}

}  // namespace quarn::pprof
