/*
 * Combines the generated QUARN_BUILD_ constants with compiler macros and the FIPS state into one
 * record. Load runs once; its info and error are kept as a pair, so later callers see the same
 * outcome as the first.
 */
#include "internal/sys/buildinfo.h"

#include "internal/base/format.h"
#include "internal/sys/buildinfo_gen.h"
#include "internal/sys/cpu.h"

namespace quarn::sys {

namespace {

struct Loaded {
  BinaryInfo info;
  Error err;
};

std::string RuntimeVersion() {
#if defined(__clang__)
  // Clang also defines __GNUC__, so it has to be tested first.
  return Format("clang%d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return Format("gcc%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "c++";
#endif
}

Loaded Load() {
  Loaded l;
  l.info.Runtime = RuntimeVersion();
  l.info.FIPS140 = FIPS140();
  std::string commit_time = QUARN_BUILD_COMMIT_TIME;
  std::string commit = QUARN_BUILD_COMMIT_ID;
  std::string compiler = QUARN_BUILD_COMPILER;
  // Either value alone is enough to go on; the missing one keeps its default.
  if (commit_time.empty() && commit.empty()) {
    l.err = Error::New("sys: binary does not contain build info");
    return l;
  }
  if (!compiler.empty()) l.info.Compiler = compiler;
  if (!commit.empty()) l.info.CommitID = commit;
  if (!commit_time.empty()) {
    for (char& c : commit_time) {
      if (c == ':') c = '-';
    }
    l.info.Version = commit_time;
  }
  return l;
}

}  // namespace

const BinaryInfo& ReadBinaryInfo(Error* err) {
  // Never freed, so returned references stay valid even during static destruction.
  static const Loaded* loaded = new Loaded(Load());
  if (err != nullptr) *err = loaded->err;
  return loaded->info;
}

bool BuildModified() { return std::string_view(QUARN_BUILD_MODIFIED) == "true"; }

const char* SourceRoot() { return QUARN_BUILD_SOURCE_ROOT; }

}  // namespace quarn::sys
