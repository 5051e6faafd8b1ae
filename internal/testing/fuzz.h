// What a fuzz target defines. The entry point must accept any bytes: it
// returns 0, and a crash, sanitizer report or failed check is the finding.
// QuarnFuzzSeeds is optional: the valid inputs a run starts from (a replay
// run mutates them; `--write-seeds DIR` stores them as a libFuzzer corpus).
#ifndef QUARN_INTERNAL_TESTING_FUZZ_H_
#define QUARN_INTERNAL_TESTING_FUZZ_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
std::vector<std::string> QuarnFuzzSeeds();

// A check that holds for every input; a failure is a finding of the fuzzer.
#define QUARN_FUZZ_CHECK(cond)                                                  \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                      \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

#endif  // QUARN_INTERNAL_TESTING_FUZZ_H_
