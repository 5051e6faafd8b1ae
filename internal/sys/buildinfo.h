// What the running program knows about its own build: version (the commit
// time of its source), commit, runtime, FIPS mode and compiler. Read once
// and shared by the version output, status replies, the start banner, the
// database's information record and the assertion report.
#ifndef QUARN_INTERNAL_SYS_BUILDINFO_H_
#define QUARN_INTERNAL_SYS_BUILDINFO_H_

#include <string>

#include "internal/base/error.h"

namespace quarn::sys {

struct BinaryInfo {
  // The commit time with every ":" replaced by "-", e.g. 2026-12-18T15-00-13Z.
  std::string Version = "<unknown>";
  std::string CommitID = "<unknown>";
  std::string Runtime;
  bool FIPS140 = false;
  std::string Compiler = "<unknown>";
};

// Computed on first use, from any thread, and the same for every later call.
// Without recorded build information the result holds the defaults (with
// Runtime and FIPS140 set) and the error "sys: binary does not contain
// build info".
const BinaryInfo& ReadBinaryInfo(Error* err = nullptr);

// Whether the build's source tree had uncommitted changes.
bool BuildModified();

// The absolute source root recorded at build time ("" when none).
const char* SourceRoot();

}  // namespace quarn::sys

#endif  // QUARN_INTERNAL_SYS_BUILDINFO_H_
