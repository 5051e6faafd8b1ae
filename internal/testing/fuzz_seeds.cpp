// The seeds of a target that defines none.
#include "internal/testing/fuzz.h"

__attribute__((weak)) std::vector<std::string> QuarnFuzzSeeds() { return {}; }
