// Runs a fuzz target without libFuzzer: every seed, every file named on the
// command line, then --runs mutations of them drawn from a fixed random
// seed, so a run is repeatable. `--write-seeds DIR` stores the seeds as files
// for a libFuzzer corpus instead. The last line reads "N passed, 0 failed"
// (a failure aborts before it).
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fuzz.h"

namespace {

std::string Mutate(std::string in, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    const uint64_t r = rng();
    const size_t pos = in.empty() ? 0 : (r >> 8) % in.size();
    switch (r % 6) {
      case 0:  // flip a bit
        if (!in.empty()) in[pos] = static_cast<char>(in[pos] ^ (1u << ((r >> 4) % 8)));
        break;
      case 1:  // set a byte to an edge value
        if (!in.empty()) {
          static const char kEdges[] = {0, 1, 0x7f, static_cast<char>(0x80), static_cast<char>(0xff)};
          in[pos] = kEdges[(r >> 3) % sizeof(kEdges)];
        }
        break;
      case 2:  // insert a random byte
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<char>(r >> 40));
        break;
      case 3:  // erase a run
        if (!in.empty()) in.erase(pos, 1 + (r >> 32) % 16);
        break;
      case 4:  // truncate
        in.resize(pos);
        break;
      default:  // duplicate a run
        if (!in.empty()) {
          const std::string run = in.substr(pos, 1 + (r >> 32) % 32);
          in.insert(pos, run);
        }
        break;
    }
  }
  return in;
}

// With QUARN_FUZZ_LAST set, each input is first stored in that file, so the
// input of a crash or a kill is there afterwards.
int Run(const std::string& input) {
  static const char* last = std::getenv("QUARN_FUZZ_LAST");
  if (last != nullptr) std::ofstream(last, std::ios::binary | std::ios::trunc) << input;
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  std::vector<std::string> inputs = QuarnFuzzSeeds();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--runs=")) {
      runs = std::stol(std::string(arg.substr(7)));
    } else if (arg == "--write-seeds" && i + 1 < argc) {
      const std::string dir = argv[++i];
      for (size_t n = 0; n < inputs.size(); ++n) {
        std::ofstream(dir + "/seed-" + std::to_string(n), std::ios::binary) << inputs[n];
      }
      return 0;
    } else {
      std::ifstream f{std::string(arg), std::ios::binary};
      inputs.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  if (inputs.empty()) inputs.emplace_back();
  long done = 0;
  for (const std::string& in : inputs) {
    Run(in);
    ++done;
  }
  std::mt19937_64 rng(0x71756172);  // fixed: a replay run is repeatable
  for (long i = 0; i < runs; ++i) {
    Run(Mutate(inputs[rng() % inputs.size()], rng));
    ++done;
  }
  std::cout << "fuzz replay: " << done << " passed, 0 failed\n";
  return 0;
}
