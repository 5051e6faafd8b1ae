/*
 * Answers each query from a test override when one is set, otherwise from a detection that runs
 * once and is cached. Overrides are read before the cache on each call, so a test can switch an
 * answer and later restore the detected one.
 */
#include "internal/sys/cpu.h"

#include <atomic>

#include "internal/base/openssl.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace quarn::sys {

namespace {

// -1: no override, 0: false, 1: true.
std::atomic<int> aes_override{-1};
std::atomic<int> fips_override{-1};

bool DetectAES() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  // Both bits are needed: AES without carry-less multiplication counts as unsupported.
  return (ecx & (1u << 25)) != 0 && (ecx & (1u << 1)) != 0;
#else
  return false;
#endif
}

bool DetectFIPS() {
  InitOpenSSL();
  // The null argument selects OpenSSL's default library context.
  return EVP_default_properties_is_fips_enabled(nullptr) == 1;
}

}  // namespace

bool SupportsAES() {
  int o = aes_override.load(std::memory_order_relaxed);
  if (o >= 0) return o == 1;
  static const bool detected = DetectAES();
  return detected;
}

bool FIPS140() {
  int o = fips_override.load(std::memory_order_relaxed);
  if (o >= 0) return o == 1;
  static const bool detected = DetectFIPS();
  return detected;
}

void SetSupportsAESForTesting(std::optional<bool> v) { aes_override.store(v ? (*v ? 1 : 0) : -1); }
void SetFIPS140ForTesting(std::optional<bool> v) { fips_override.store(v ? (*v ? 1 : 0) : -1); }

}  // namespace quarn::sys
