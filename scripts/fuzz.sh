#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for QUARN_FUZZ_SECONDS seconds (default 10),
# starting from the seeds its replay binary in build/ writes. A finding
# stops the script with the crashing input in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${QUARN_FUZZ_SECONDS:-10}"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARN_FUZZ=ON -DQUARN_BENCH=OFF >/dev/null
mapfile -t fuzzers < <(ninja -C build-fuzz -t targets all | sed -n 's/^\([A-Za-z0-9_/]*_fuzzer\): CXX_EXECUTABLE.*/\1/p' | sort -u)
ninja -C build-fuzz "${fuzzers[@]}"
mkdir -p build-fuzz/findings
for f in "${fuzzers[@]}"; do
  bin="build-fuzz/$f"
  name=$(basename "${f%_fuzzer}")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  replay=$(find build -name "${name}_fuzz_replay" -type f -perm -u+x 2>/dev/null | head -n1)
  [ -n "$replay" ] && "$replay" --write-seeds "$corpus"
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=0 \
    -artifact_prefix="build-fuzz/findings/$name-" "$corpus" >"build-fuzz/findings/$name.log" 2>&1 || {
    tail -n 40 "build-fuzz/findings/$name.log"
    echo "fuzz: $name found a fault" >&2
    exit 1
  }
done
