// Process-wide facts about the platform that callers branch on: whether the
// processor has fast AES, and whether the process runs in FIPS 140-3 mode.
// Both are fixed for the life of the process; tests may override them.
#ifndef QUARN_INTERNAL_SYS_CPU_H_
#define QUARN_INTERNAL_SYS_CPU_H_

#include <optional>

namespace quarn::sys {

// True when the processor has the AES instructions and carry-less
// multiplication (on x86-64: CPUID leaf 1, ECX bits 25 and 1).
bool SupportsAES();

// True when the cryptographic library runs in FIPS 140-3 mode.
bool FIPS140();

// Test overrides; std::nullopt restores the real answer.
void SetSupportsAESForTesting(std::optional<bool> v);
void SetFIPS140ForTesting(std::optional<bool> v);

}  // namespace quarn::sys

#endif  // QUARN_INTERNAL_SYS_CPU_H_
